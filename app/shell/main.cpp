// The Quillmoor executable: role dispatch, the windowed start on Qt, and the
// start-up failure box.
#include <cstdio>
#include <string>
#include <vector>

#include "app/roles.hpp"
#include "app/shell/windowed_start.hpp"
#include "updater/check.hpp"

namespace {

void write_to(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    quillmoor::shell::Shell shell(argc, argv);
    quillmoor::app::ProcessHooks hooks;
    hooks.write_stdout = [](std::string_view text) { write_to(stdout, text); };
    hooks.write_stderr = [](std::string_view text) { write_to(stderr, text); };
    hooks.windowed_start = [&shell] { return shell.windowed_start(); };
    hooks.show_failure_box = [&shell](std::string_view text) { shell.show_failure_box(text); };
    hooks.check_updates = [] { return quillmoor::updater::run_check_updates_query(); };
    // The apply helper is not part of this build; the process entry reports that.
    return quillmoor::app::run_process(args, hooks);
}
