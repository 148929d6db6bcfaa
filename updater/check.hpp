// The update check: fetch the signed description from the update server, verify it
// and tell whether it offers a newer release. Blocking; runs on a worker thread or
// directly for the "--check-updates" role.
#pragma once

#include <optional>
#include <string>

#include "common/result.hpp"
#include "updater/config.hpp"
#include "updater/description.hpp"

namespace quillmoor::updater {

// The description fetch limit.
inline constexpr std::size_t kMaxDescriptionBytes = 98304;

// Nothing when no newer release is offered; a failure text when the check failed.
using CheckResult = Result<std::optional<VerifiedUpdate>>;

[[nodiscard]] CheckResult check_for_update(const UpdaterConfig& config);
[[nodiscard]] CheckResult check_for_update();

// The "--check-updates" line without its line feed: {"available":<payload or null>,
// "version":"<running version>"}, members sorted by name; or the check's failure. A
// package-managed copy asks nothing and answers {"available":null,"managed":<why>,
// "version":...}.
[[nodiscard]] Result<std::string> run_check_updates_query(const UpdaterConfig& config);
[[nodiscard]] Result<std::string> run_check_updates_query();

}  // namespace quillmoor::updater
