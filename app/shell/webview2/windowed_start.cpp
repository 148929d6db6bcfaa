#include "app/shell/webview2/windowed_start.hpp"

#include <cstdio>

#include <ole2.h>

#include "app/update_workers.hpp"
#include "app/web_view_start.hpp"
#include "audio_guard/audio_guard.hpp"
#include "desktop/local_host.hpp"
#include "platform/files.hpp"
#include "updater/install_entry_windows.hpp"

namespace quillmoor::shell {

Shell::~Shell() {
    if (proxy_) proxy_->end();
    state_.reset();
    web_view_.reset();
    window_.reset();
    if (com_ready_) OleUninitialize();
}

Result<void> Shell::windowed_start() {
    // 1. Server address and startup notice (never fails). The receipt variable was
    // read at the top of main, while that was the only thread.
    auto loaded = settings::load_server_address();
    address_ = std::make_unique<settings::CurrentServerAddress>(loaded.origin);

    // 2. The audio guard; a thread that cannot start is not reported.
    (void)audio_guard::start_audio_guard(audio_guard::guard_status_path());

    // 3. The event loop on this (main) thread: a single-threaded apartment with OLE
    // (the web view's drag and drop needs it), per-monitor DPI awareness, and the
    // proxy's message-only window.
    if (const HRESULT hr = OleInitialize(nullptr); FAILED(hr)) {
        return fail(platform::win32::describe_error(static_cast<unsigned long>(hr)));
    }
    com_ready_ = true;
    make_process_dpi_aware();
    auto proxy = EventProxy::create();
    if (!proxy) return fail(proxy.error());
    proxy_ = std::move(*proxy);

    // 4. The main window: logical sizes, hidden in test runs.
    auto window = MainWindow::create(platform::get_env("QUILLMOOR_TEST_HIDDEN").has_value());
    if (!window) return fail(window.error());
    window_ = std::move(*window);

    // 5. The web view data folder.
    auto data_folder = app::make_web_view_data_folder("WebView2");
    if (!data_folder) return fail(data_folder.error());

    // 6. The web view, on the start page.
    auto web_view = WebView::create(window_->handle(), *data_folder, *proxy_, *address_);
    if (!web_view) return fail(web_view.error());
    web_view_ = std::move(*web_view);
    workers_ = std::make_unique<app::ThreadUpdateWorkers>(proxy_);
    state_ = std::make_unique<app::ShellState>(*proxy_, *web_view_, *address_, std::move(loaded.startup_notice),
                                               *workers_);
    state_->forget_capture_decisions = [view = web_view_.get()] { view->forget_capture_decisions(); };
    // A version the install relay started: the setup file's entry follows it once kept.
    state_->receipt_written = [](const std::filesystem::path& job) {
        (void)updater::start_following_setup_entry(job);
    };
    proxy_->set_handler([this](app::ShellEvent& event) {
        if (!ended_) apply(app::handle_shell_event(*state_, event));
    });
    window_->set_events({
        .close_requested = [this] { handle(app::CloseRequested{}); },
        .focus_changed =
            [this](bool gained) {
                if (gained) web_view_->focus();
                handle(gained ? app::WindowEvent{app::FocusGained{}} : app::WindowEvent{app::FocusLost{}});
            },
        .resized = [this](const RECT& client) { web_view_->resize(client); },
        .moved = [this] { web_view_->parent_moved(); },
    });
    web_view_->set_key_handler([this](const app::KeyPressed& key, const app::Modifiers& modifiers) {
        if (!(modifiers == state_->modifiers)) handle(app::ModifiersChanged{modifiers});
        handle(key);
        // The shell's shortcuts are the shell's alone (F5 would reload twice).
        return app::is_shell_shortcut(key.key, modifiers);
    });
    web_view_->navigate(desktop::kStartUrl);
    // The window got the focus before its handlers were set: the first focus counts.
    if (GetForegroundWindow() == window_->handle()) handle(app::FocusGained{});

    // 7. The update timer; a timer that cannot start only costs background checks.
    (void)app::start_update_timer(proxy_);

    // 8. The message loop, until the window closes or an install was handed off.
    MSG message;
    while (!ended_) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0 || got == -1) break;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    end_process();
}

void Shell::handle(const app::WindowEvent& event) {
    if (!ended_ && state_) apply(app::handle_window_event(*state_, event));
}

void Shell::apply(app::ControlFlow flow) {
    if (flow != app::ControlFlow::Exit || ended_) return;
    ended_ = true;
    proxy_->end();
    PostQuitMessage(0);
}

void Shell::end_process() {
    // Detached workers may still be inside WinHTTP; the library's and the runtime's
    // teardown would pull their state away under them. The web view is closed (its
    // browser processes write out what the page stored), then the process ends here
    // with exit code 0, without running the exit handlers.
    proxy_->end();
    if (web_view_) web_view_->close();
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), 0);
    ExitProcess(0);
}

}  // namespace quillmoor::shell
