/*
 * Carries events from the posting threads to one handler through a locked queue and a message-only
 * window. A post queues the event and sends at most one wake-up message; the window procedure
 * answers it by draining the queue into the handler. The mutex guards the queue and both flags,
 * and once the end is marked, queued events are dropped and posts are refused.
 */
#include "app/shell/webview2/event_proxy.hpp"

namespace quillmoor::shell {
namespace {

constexpr wchar_t kClassName[] = L"QuillmoorEventProxy";
constexpr UINT kWake = WM_APP + 1;

}  // namespace

Result<std::shared_ptr<EventProxy>> EventProxy::create() {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &EventProxy::window_procedure;
    window_class.hInstance = instance;
    window_class.lpszClassName = kClassName;
    // The class outlives each proxy, so a second proxy finds it registered, which is no failure.
    if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return platform::win32::last_error_failure();
    }
    std::shared_ptr<EventProxy> proxy(new EventProxy());
    proxy->window_ = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
    if (proxy->window_ == nullptr) return platform::win32::last_error_failure();
    SetWindowLongPtrW(proxy->window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(proxy.get()));
    return proxy;
}

EventProxy::~EventProxy() {
    end();
    if (window_ != nullptr) {
        // Cleared first, so messages sent during destruction find no object and get default
        // handling.
        SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
        DestroyWindow(window_);
    }
}

bool EventProxy::post(app::ShellEvent event) {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    queue_.push_back(std::move(event));
    // One wake-up message covers everything queued until the main thread takes it.
    if (!wake_pending_) {
        if (!PostMessageW(window_, kWake, 0, 0)) {
            // Taken back, so that false means the event will not be delivered.
            queue_.pop_back();
            return false;
        }
        wake_pending_ = true;
    }
    return true;
}

void EventProxy::set_handler(std::function<void(app::ShellEvent&)> handler) {
    handler_ = std::move(handler);
    // What was posted before there was a handler is delivered now.
    std::lock_guard lock(mutex_);
    if (!queue_.empty() && !wake_pending_ && !ended_ && PostMessageW(window_, kWake, 0, 0)) wake_pending_ = true;
}

void EventProxy::end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    queue_.clear();
}

// Takes one event at a time, so that an event posted while another is handled (also
// from the loop's own thread) comes after it.
void EventProxy::deliver() {
    for (;;) {
        app::ShellEvent event;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty() || ended_ || !handler_) {
                // Cleared under the lock that saw the empty queue: a later post sends a new
                // wake-up, an earlier one was seen here.
                wake_pending_ = false;
                return;
            }
            event = std::move(queue_.front());
            queue_.pop_front();
        }
        // Called without the lock, since a handler that posts would otherwise deadlock on the
        // mutex.
        handler_(event);
    }
}

LRESULT CALLBACK EventProxy::window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kWake) {
        if (auto* proxy = reinterpret_cast<EventProxy*>(GetWindowLongPtrW(window, GWLP_USERDATA))) proxy->deliver();
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace quillmoor::shell
