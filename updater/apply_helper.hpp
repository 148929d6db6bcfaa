// The apply helper: a copy of the program in a job folder that checks everything it
// is given, signals readiness, waits for the app to end, swaps the executable while
// keeping the previous one, then has the new version confirm its start.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "common/result.hpp"
#include "updater/config.hpp"
#include "updater/relay_system.hpp"

namespace quillmoor::updater {

inline constexpr auto kAppExitLimit = std::chrono::milliseconds(30000);
inline constexpr std::size_t kStagingCopyBlock = 8192;

// What the process entry needs to know about a failed run.
struct ApplyRun {
    // The ready signal is written: the app takes the hand-off as done and no longer
    // reads update-error.txt, so from here on a failure is this process's to show,
    // whether or not the app has ended yet.
    bool owns_report = false;
    // The app has ended (or was gone).
    bool app_gone = false;
};

[[nodiscard]] Result<void> run_apply_helper(const std::string& apply_state_path, const UpdaterConfig& config,
                                            RelaySystem& system, ApplyRun& run);
[[nodiscard]] Result<void> run_apply_helper(const std::string& apply_state_path, ApplyRun& run);

// When the backup cannot be linked: the swap of an install refuses (nothing changed),
// a rollback puts the files back by renames, since any restore beats none.
enum class OnLinkFailure { refuse, rename };

// Puts `replacement` at `target` and keeps the file that was there as `backup`.
// Where the file system makes no hard links it does so by two renames, so the
// target's name is missing for the time of one rename only. `step` names the stage
// for RelaySystem::step_done ("<step>-backup-linked" or "<step>-backup-renamed",
// then "<step>-swapped").
[[nodiscard]] Result<void> replace_with_backup(RelaySystem& system, const std::filesystem::path& target,
                                               const std::filesystem::path& replacement,
                                               const std::filesystem::path& backup, std::string_view step,
                                               OnLinkFailure on_link_failure = OnLinkFailure::refuse);

}  // namespace quillmoor::updater
