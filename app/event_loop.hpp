// The shell's event loop, as decisions: what each page event and window event does
// to the shell state and to the web view. No windowing toolkit here; the Qt shell
// feeds events in and carries out the control flow.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/shell_event.hpp"
#include "settings/settings.hpp"

namespace quillmoor::app {

// The web view operations the loop uses. Failures are ignored by every caller, so
// none is reported.
class WebView {
public:
    virtual ~WebView() = default;
    virtual void navigate(std::string_view url) = 0;
    virtual void reload() = 0;
    // Runs a script in the top document; the result is not awaited.
    virtual void run_script(std::string_view script) = 0;
};

// What the page's update overlay shows; pushed as compact JSON.
struct UpdateStatus {
    std::string phase = "idle";
    std::string version;
    std::string notes;
    std::string message;
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
};

// {"phase":…,"version":…,"notes":…,"message":…,"downloaded":…,"total":…}
std::string update_status_json(const UpdateStatus& status);

// window.__quillmoorNativeUpdate?.(<status>,<show>);
std::string update_push_script(const UpdateStatus& status, bool show);

// When the update dialog opens.
struct UpdateNotice {
    std::optional<std::string> last_announced_version;
    std::optional<std::chrono::steady_clock::time_point> last_check_started;
    bool page_ready = false;    // "desktop_ready" seen since the shell last navigated or reloaded
    bool show_pending = false;  // a push wanted the dialog while the page was not ready
};

bool decide_show(UpdateNotice& notice, bool wanted, const std::optional<std::string>& version);
bool page_became_ready(UpdateNotice& notice, const std::optional<std::string>& version);

// Physical key positions the shell reacts to; the platform layer maps its scan
// codes onto these, so shortcuts do not move with the keyboard layout.
enum class PhysicalKey { L, F5, Other };

struct Modifiers {
    bool shift = false;
    bool control = false;
    bool alt = false;
    bool super = false;
    // The right Alt key is down on a layout where it is AltGr. On such layouts Ctrl
    // held with AltGr types characters and is no shortcut.
    bool altgr = false;

    bool operator==(const Modifiers&) const = default;
};

struct CloseRequested {};
struct FocusGained {};
struct FocusLost {};
struct ModifiersChanged {
    Modifiers modifiers;
};
struct KeyPressed {
    PhysicalKey key = PhysicalKey::Other;
    bool repeat = false;  // auto-repeated presses count like fresh ones
};
struct KeyReleased {
    PhysicalKey key = PhysicalKey::Other;
};

using WindowEvent = std::variant<CloseRequested, FocusGained, FocusLost, ModifiersChanged, KeyPressed, KeyReleased>;

enum class ControlFlow { Wait, Exit };

// Owned by the loop; created just before it starts.
struct ShellState {
    ShellState(EventSink& proxy_, WebView& web_view_, settings::CurrentServerAddress& address, std::string notice)
        : proxy(proxy_), web_view(web_view_), current_server_address(address) {
        if (!notice.empty()) startup_notice = std::move(notice);
    }

    EventSink& proxy;
    WebView& web_view;
    settings::CurrentServerAddress& current_server_address;

    UpdateStatus status;
    std::optional<std::string> startup_notice;  // shown once, at the first DesktopReady
    UpdateNotice update_notice;
    Modifiers modifiers;
    bool receipt_done = false;
    bool installing = false;
    bool check_running = false;
    bool check_requested = false;

    // The start-up receipt step; the real one unless a test replaces it.
    std::function<void()> write_receipt;
};

// Handles one event to completion. Exit means: end the loop with code 0.
ControlFlow handle_shell_event(ShellState& state, const ShellEvent& event);
ControlFlow handle_window_event(ShellState& state, const WindowEvent& event);

// Runs the update hook script with the status record.
void push_update_status(ShellState& state, bool show);

}  // namespace quillmoor::app
