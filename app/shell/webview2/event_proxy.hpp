// The event-loop proxy on top of the Win32 message loop: any thread posts a
// ShellEvent into one queue and wakes the main thread through a message-only
// window (PostMessageW); the main thread takes the events out in the order they were
// posted, so each poster's order is kept. Once the loop has ended, posting fails.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "app/shell_event.hpp"
#include "common/result.hpp"
#include "platform/windows/win32.hpp"

namespace quillmoor::shell {

class EventProxy final : public app::EventSink {
public:
    // Makes the message-only window on the calling (main) thread.
    static Result<std::shared_ptr<EventProxy>> create();
    ~EventProxy() override;

    bool post(app::ShellEvent event) override;

    // The main thread's handler of each event, in posting order.
    void set_handler(std::function<void(app::ShellEvent&)> handler);
    // Called when the loop stops; every later post fails.
    void end();

private:
    EventProxy() = default;
    static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    void deliver();

    HWND window_ = nullptr;
    std::mutex mutex_;
    std::deque<app::ShellEvent> queue_;
    bool wake_pending_ = false;
    bool ended_ = false;
    std::function<void(app::ShellEvent&)> handler_;
};

}  // namespace quillmoor::shell
