// The windowed start on Qt: settings, audio guard, event loop, main window, web view data
// folder, web view, update timer, then the loop until the window closes.
#pragma once

#include <memory>
#include <string_view>

#include <QApplication>
#include <QWidget>

#include "app/event_loop.hpp"
#include "app/shell/qt/browser.hpp"
#include "app/shell/qt/global_keys_xcb.hpp"
#include "app/shell/qt/shell_loop.hpp"
#include "common/result.hpp"
#include "settings/settings.hpp"

namespace quillmoor::shell {

class Shell {
public:
    Shell(int argc, char** argv);
    ~Shell();

    // Returns only with a start-up failure; what was built stays alive until the
    // Shell goes, so the failure box can appear while the window still exists. Once
    // the loop has ended, the process ends here with exit code 0.
    [[nodiscard]] Result<void> windowed_start();

    // The modal error box, when a display can be reached.
    void show_failure_box(std::string_view text);

private:
    void make_application(bool with_engine_arguments);
    [[noreturn]] void end_process();

    int argc_;
    char** argv_;
    std::unique_ptr<settings::CurrentServerAddress> address_;
    std::unique_ptr<QApplication> application_;
    std::unique_ptr<ShellLoop> loop_;
    std::unique_ptr<QWidget> window_;
    std::unique_ptr<Browser> browser_;
    std::shared_ptr<EventProxy> proxy_;
    std::unique_ptr<app::UpdateWorkers> workers_;
    std::unique_ptr<app::ShellState> state_;
    std::unique_ptr<XcbGlobalKeys> global_keys_;
};

}  // namespace quillmoor::shell
