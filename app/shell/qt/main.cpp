// The Quillmoor executable: role dispatch, the windowed start on Qt, and the
// start-up failure box.
#include <cstdio>
#include <string>
#include <vector>

#include "app/roles.hpp"
#include "app/shell/qt/windowed_start.hpp"
#include "updater/apply_helper.hpp"
#include "updater/check.hpp"
#include "updater/receipt.hpp"

namespace {

void write_to(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists; the environment is not changed afterwards.
    quillmoor::updater::capture_receipt_variable();
    std::vector<std::string> args(argv, argv + argc);
    quillmoor::shell::Shell shell(argc, argv);
    // The apply helper's failure reaches the user through the app while the app still
    // reads update-error.txt, that is until the helper has said it is ready; from then
    // on the helper shows its own box, even when the app has not ended.
    bool failure_box_wanted = true;
    quillmoor::app::ProcessHooks hooks;
    hooks.write_stdout = [](std::string_view text) { write_to(stdout, text); };
    hooks.write_stderr = [](std::string_view text) { write_to(stderr, text); };
    hooks.windowed_start = [&shell] { return shell.windowed_start(); };
    hooks.show_failure_box = [&shell, &failure_box_wanted](std::string_view text) {
        if (failure_box_wanted) shell.show_failure_box(text);
    };
    hooks.check_updates = [] { return quillmoor::updater::run_check_updates_query(); };
    hooks.apply_update = [&failure_box_wanted](const std::string& apply_state_path) {
        quillmoor::updater::ApplyRun run;
        auto outcome = quillmoor::updater::run_apply_helper(apply_state_path, run);
        failure_box_wanted = run.owns_report;
        return outcome;
    };
    return quillmoor::app::run_process(args, hooks);
}
