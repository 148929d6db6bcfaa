// The Quillmoor executable on Windows, a GUI program: role dispatch with the
// arguments in UTF-8, the windowed start on WebView2, and MessageBoxW for the
// start-up failure. It has no console of its own; the roles that print write to the
// standard handles the parent passed (a pipe or a file), or else to the console of
// the parent process, which it attaches to for that.
#include <string>
#include <vector>

#include "app/roles.hpp"
#include "app/shell/webview2/windowed_start.hpp"
#include "platform/files.hpp"
#include "platform/windows/win32.hpp"
#include "updater/apply_helper.hpp"
#include "updater/check.hpp"
#include "updater/install_entry_windows.hpp"
#include "updater/receipt.hpp"
#include "updater/update_build_config.hpp"

namespace {

namespace win32 = quillmoor::platform::win32;

bool usable(HANDLE handle) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

// The parent's console, attached once, for a start from a command prompt (which
// passes no standard handles to a GUI program).
HANDLE parent_console() {
    static const HANDLE console = [] {
        if (!AttachConsole(ATTACH_PARENT_PROCESS)) return INVALID_HANDLE_VALUE;
        return CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    }();
    return console;
}

void write_to(DWORD which, std::string_view text) {
    HANDLE stream = GetStdHandle(which);
    if (!usable(stream)) stream = parent_console();
    if (stream == nullptr || stream == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    if (GetConsoleMode(stream, &mode)) {
        // A console shows UTF-16 whatever its code page.
        const std::wstring wide = win32::to_utf16(text);
        DWORD written = 0;
        WriteConsoleW(stream, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    while (!text.empty()) {
        DWORD written = 0;
        if (!WriteFile(stream, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written == 0) return;
        text.remove_prefix(written);
    }
}

void show_failure_box(std::string_view text) {
    // A hidden test run has nobody to press the button.
    if constexpr (quillmoor::updater::build_config::kTestBuild) {
        if (quillmoor::platform::get_env("QUILLMOOR_TEST_HIDDEN")) return;
    }
    const std::wstring wide = win32::to_utf16(text);
    MessageBoxW(nullptr, wide.c_str(), L"Quillmoor", MB_OK | MB_ICONERROR);
}

}  // namespace

int main() {
    // Before any thread exists; the environment is not changed afterwards.
    quillmoor::updater::capture_receipt_variable();
    quillmoor::shell::Shell shell;
    // The apply helper's failure reaches the user through the app while the app still
    // runs (it reads update-error.txt); the helper's own box appears only once the app
    // has gone, so an unattended helper never waits on a box nobody sees.
    bool failure_box_wanted = true;
    quillmoor::app::ProcessHooks hooks;
    hooks.write_stdout = [](std::string_view text) { write_to(STD_OUTPUT_HANDLE, text); };
    hooks.write_stderr = [](std::string_view text) { write_to(STD_ERROR_HANDLE, text); };
    hooks.show_failure_box = [&failure_box_wanted](std::string_view text) {
        if (failure_box_wanted) show_failure_box(text);
    };
    hooks.check_updates = [] { return quillmoor::updater::run_check_updates_query(); };
    hooks.windowed_start = [&shell] { return shell.windowed_start(); };
    // Test builds only: a stand-in for the window that confirms the start as the page
    // would once loaded, so that the update tests see a new version that confirms
    // (there is no web view runtime under Wine).
    if constexpr (quillmoor::updater::build_config::kTestBuild) {
        if (quillmoor::platform::get_env("QUILLMOOR_TEST_CONFIRM_WITHOUT_WINDOW")) {
            hooks.windowed_start = [] {
                // The page's step as the window takes it: the receipt, then the setup
                // file's entry once the relay keeps this version.
                if (auto job = quillmoor::updater::write_startup_receipt()) {
                    (void)quillmoor::updater::start_following_setup_entry(*job);
                }
                // Running on for a moment, as a window would, while the helper reads it.
                Sleep(3000);
                return quillmoor::Result<void>{};
            };
        }
    }
    hooks.apply_update = [&failure_box_wanted](const std::string& apply_state_path) {
        quillmoor::updater::ApplyRun run;
        auto outcome = quillmoor::updater::run_apply_helper(apply_state_path, run);
        failure_box_wanted = run.app_gone;
        return outcome;
    };
    return quillmoor::app::run_process(win32::command_line_arguments(), hooks);
}
