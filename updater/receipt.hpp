// The start-up receipt: a freshly installed version confirms to the apply helper
// that it came up, by writing startup-ok.json into the helper's job folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quillmoor::updater {

inline constexpr const char* kReceiptVariable = "QUILLMOOR_UPDATE_RECEIPT";
inline constexpr std::string_view kReceiptFileName = "startup-ok.json";

// Reads QUILLMOOR_UPDATE_RECEIPT once, at the start of the process, before any
// thread exists. The environment is never changed afterwards (other threads read it);
// the processes this program starts get an environment without the variable.
void capture_receipt_variable();

// Writes the receipt that the captured variable names, at most once per process
// (the variable is taken at the first call when it was not captured before). Any
// failure is dropped: the helper's wait simply runs into its time limit. The job
// folder when this call wrote the receipt.
std::optional<std::filesystem::path> write_startup_receipt();

// The same with the variable's value given (none: nothing to do).
std::optional<std::filesystem::path> write_startup_receipt_from(const std::optional<std::string>& variable_value);

// The steps after the variable was read: checks that `receipt_path` is
// startup-ok.json in a job folder directly inside the updates folder, then creates
// it (never overwriting) with this process's version, id and executable. The job
// folder (canonical) once written.
[[nodiscard]] Result<std::filesystem::path> write_startup_receipt_at(const std::filesystem::path& receipt_path);

// After the receipt, the relay's outcome as the new version can know it: the helper
// stops a version it rolls back before it ends itself, so a version that sees its
// helper end while it still runs was kept. The helper decides within kReceiptLimit
// (confirm.hpp) of starting the new version, then tidies up and ends.
inline constexpr auto kRelayOutcomeLimit = std::chrono::seconds(60);
inline constexpr auto kRelayOutcomePoll = std::chrono::milliseconds(250);

// Whether a process runs the apply helper of `job` (its copy job/updater<suffix>),
// as canonical paths. When the system's list of processes cannot be trusted (it
// lacks this very process), the helper counts as running.
bool job_helper_runs(const std::filesystem::path& job);

// Asks `helper_runs` every `poll` until it says no (true: kept) or `limit` has passed
// (false: the outcome is not known, or the version was not kept and lives on only
// because the helper has not stopped it yet).
bool wait_until_kept(const std::function<bool()>& helper_runs, std::chrono::milliseconds limit,
                     std::chrono::milliseconds poll);

// The same for the helper of `job`, with the limits above.
bool wait_until_kept(const std::filesystem::path& job);

}  // namespace quillmoor::updater
