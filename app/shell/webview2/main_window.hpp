// The main window: an ordinary top-level window with logical sizes that follow the
// monitor's scale factor (the process is per-monitor DPI aware), no menu and no icon
// of its own. It reports what the shell needs and decides nothing.
#pragma once

#include <functional>
#include <memory>

#include "common/result.hpp"
#include "platform/windows/win32.hpp"

namespace quillmoor::shell {

class MainWindow {
public:
    struct Events {
        std::function<void()> close_requested;
        std::function<void(bool gained)> focus_changed;
        std::function<void(const RECT& client)> resized;
        std::function<void()> moved;
    };

    // Creates the window, shown and activated unless `hidden`.
    static Result<std::unique_ptr<MainWindow>> create(bool hidden);
    ~MainWindow();

    HWND handle() const { return window_; }
    void set_events(Events events) { events_ = std::move(events); }
    RECT client_rect() const;

private:
    MainWindow() = default;
    static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);

    HWND window_ = nullptr;
    Events events_;
};

// Per-monitor DPI awareness (v2) for a process whose manifest did not set it.
void make_process_dpi_aware();

}  // namespace quillmoor::shell
