// Process entry: the role chosen by the first argument, and the start-up failure
// report.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace quillmoor::app {

inline constexpr std::string_view kProductName = "Quillmoor";

// "Quillmoor 0.2.12"
std::string window_title();

// What the process entry needs from the platform and the shell. Tests supply
// their own; the executable wires stdout, stderr, the windowed start and the
// message box.
struct ProcessHooks {
    std::function<void(std::string_view)> write_stdout;
    std::function<void(std::string_view)> write_stderr;
    // Runs the windowed start; returns only on failure (or with success when the
    // event loop ends).
    std::function<Result<void>()> windowed_start;
    // The update query: its one JSON line, or the check's failure text.
    std::function<Result<std::string>()> check_updates;
    // The apply helper with the path of its apply-state file.
    std::function<Result<void>(const std::string& apply_state_path)> apply_update;
    // Shows the modal error box (caption "Quillmoor") with the full text, e.g.
    // "Не удалось запустить Quillmoor: ...", when a display exists.
    std::function<void(std::string_view text)> show_failure_box;
};

// Role dispatch; `args` is the whole command line, the program path first. A hook
// that is not set is a role this build does not have: it fails with a clear text.
[[nodiscard]] Result<void> run_app(const std::vector<std::string>& args, const ProcessHooks& hooks);

// Runs run_app and, on failure, the start-up failure report. Returns the exit code.
int run_process(const std::vector<std::string>& args, const ProcessHooks& hooks);

}  // namespace quillmoor::app
