// The running app's side of an install: re-check the download, prove the app folder
// is writable, place the helper copy and the apply state in the job folder, start the
// helper and wait for its ready signal.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "common/result.hpp"
#include "updater/config.hpp"
#include "updater/download.hpp"
#include "updater/relay_system.hpp"

namespace quillmoor::updater {

inline constexpr auto kHandshakeLimit = std::chrono::seconds(8);
inline constexpr auto kHandshakePoll = std::chrono::milliseconds(50);

// File names inside a job folder (the executables carry the platform's suffix).
inline constexpr std::string_view kApplyStateName = "apply.json";
inline constexpr std::string_view kHelperReadyName = "helper-ready";
inline constexpr std::string_view kUpdateErrorName = "update-error.txt";
inline constexpr std::string_view kReleaseBaseName = "release";
inline constexpr std::string_view kHelperBaseName = "updater";

// Success: the helper runs, passed its own checks and waits for this process to end.
[[nodiscard]] Result<void> hand_off_to_apply_helper(const PreparedUpdate& prepared, const UpdaterConfig& config,
                                                    RelaySystem& system);
[[nodiscard]] Result<void> hand_off_to_apply_helper(const PreparedUpdate& prepared);

// Copies `from` into a runnable file at `to` in blocks of `block` bytes and flushes it
// to the disk. A file at `to` is replaced when `replace`, else it is an error. The
// failure is the system's description alone.
[[nodiscard]] Result<void> copy_to_runnable_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                                 bool replace, std::size_t block);

}  // namespace quillmoor::updater
