// The windowed start on Win32 and WebView2: settings, audio guard, event loop, main
// window, web view data folder, web view, update timer, then the message loop until
// the window closes or an install has been handed off.
#pragma once

#include <memory>

#include "app/event_loop.hpp"
#include "app/shell/webview2/event_proxy.hpp"
#include "app/shell/webview2/main_window.hpp"
#include "app/shell/webview2/web_view.hpp"
#include "common/result.hpp"
#include "settings/settings.hpp"

namespace quillmoor::shell {

class Shell {
public:
    Shell() = default;
    ~Shell();

    // Returns only with a start-up failure; what was built stays alive until the
    // Shell goes, so the failure box appears while the window still exists. Once the
    // loop has ended, the process ends here with exit code 0.
    [[nodiscard]] Result<void> windowed_start();

private:
    void handle(const app::WindowEvent& event);
    void apply(app::ControlFlow flow);
    [[noreturn]] void end_process();

    bool com_ready_ = false;
    bool ended_ = false;
    std::unique_ptr<settings::CurrentServerAddress> address_;
    std::shared_ptr<EventProxy> proxy_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<WebView> web_view_;
    std::unique_ptr<app::UpdateWorkers> workers_;
    std::unique_ptr<app::ShellState> state_;
};

}  // namespace quillmoor::shell
