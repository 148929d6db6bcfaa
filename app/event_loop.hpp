// The shell's event loop, as decisions: what each page event and window event does
// to the shell state and to the web view. No windowing toolkit here; the Qt shell
// feeds events in and carries out the control flow.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/global_keys.hpp"
#include "app/shell_event.hpp"
#include "app/update_flow.hpp"
#include "updater/package_managed.hpp"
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

// The position of a platform key code (platform/keys.hpp): L, F5 or another key.
PhysicalKey physical_key_of(std::uint32_t native_code);

// Whether a key press is one of the shell's own shortcuts (Ctrl+L, F5 with any
// modifiers), which the web view must not also act on.
bool is_shell_shortcut(PhysicalKey key, const Modifiers& modifiers);

struct CloseRequested {};
struct FocusGained {};
struct FocusLost {};
struct ModifiersChanged {
    Modifiers modifiers;
};
struct KeyPressed {
    PhysicalKey key = PhysicalKey::Other;
    bool repeat = false;  // auto-repeated presses count like fresh ones
    std::uint32_t native_code = 0;  // the platform's key code (platform/keys.hpp)
    bool typing = false;            // the keyboard focus is in a text field of the page
};
struct KeyReleased {
    PhysicalKey key = PhysicalKey::Other;
};

using WindowEvent = std::variant<CloseRequested, FocusGained, FocusLost, ModifiersChanged, KeyPressed, KeyReleased>;

enum class ControlFlow { Wait, Exit };

// The update workers: each runs on its own detached thread and reports only by
// posting events (CheckResult; DownloadProgress, Installing, InstallFinished).
class UpdateWorkers {
public:
    virtual ~UpdateWorkers() = default;
    virtual void start_check(bool interactive) = 0;
    virtual void start_install(const updater::VerifiedUpdate& update) = 0;
    // Asks the running install to stop its download; it still reports InstallFinished.
    virtual void cancel_install() = 0;
};

// Owned by the loop; created just before it starts.
struct ShellState : private UpdateEffects {
    ShellState(EventSink& proxy_, WebView& web_view_, settings::CurrentServerAddress& address, std::string notice,
               UpdateWorkers& workers_)
        : proxy(proxy_), web_view(web_view_), current_server_address(address), workers(workers_), update(*this) {
        if (!notice.empty()) startup_notice = std::move(notice);
        update.package_managed = updater::running_copy_is_package_managed();
    }
    ShellState(const ShellState&) = delete;
    ShellState& operator=(const ShellState&) = delete;

    EventSink& proxy;
    WebView& web_view;
    settings::CurrentServerAddress& current_server_address;
    UpdateWorkers& workers;

    // Keys outside the window: where they come from (none until the shell sets it),
    // which keys the user chose and which of them the current page wants watched,
    // the platform codes handed to the source (none while the window has the focus:
    // then the page sees its own key events), and whether the window has the focus.
    GlobalKeySource* global_key_source = nullptr;
    GlobalKeyPolicy global_keys;
    std::vector<std::uint32_t> global_key_codes;
    bool window_focused = false;
    // The page is in a call: Ctrl+L and F5 ask it first (the page shows the question);
    // when the page has not answered by then, a second press goes ahead.
    bool page_in_call = false;
    std::optional<MonotonicTime> leave_asked_at;
    // Forgets the kept microphone and camera decisions (set by the shell).
    std::function<void()> forget_capture_decisions;
    // Keeps the chosen keys for later runs; the real file unless a test replaces it.
    std::function<void(const std::vector<std::string>&)> save_chosen_keys;

    std::optional<std::string> startup_notice;  // shown once, at the first DesktopReady
    UpdateFlow update;                          // status, notice, available update, flags
    Modifiers modifiers;
    bool receipt_done = false;
    // The loop's clock for the background throttle; tests set their own.
    std::function<MonotonicTime()> now = [] { return std::chrono::steady_clock::now(); };

    // The start-up receipt step (the receipt, then the sweep of what updates left): the
    // job folder when this version wrote its receipt. The real one unless a test
    // replaces it.
    std::function<std::optional<std::filesystem::path>()> write_receipt;
    // The shell's own step once this version wrote its receipt (the install relay
    // started it), with the job folder: the Windows shell has the setup file's entry
    // follow the new version once the relay keeps it. None elsewhere.
    std::function<void(const std::filesystem::path& job)> receipt_written;

private:
    void push_update_status(const UpdateStatus& status, bool show) override {
        web_view.run_script(update_push_script(status, show));
    }
    void start_check_worker(bool interactive) override { workers.start_check(interactive); }
    void start_install_worker(const updater::VerifiedUpdate& update_) override { workers.start_install(update_); }
    void cancel_install_worker() override { workers.cancel_install(); }
};

// Handles one event to completion. Exit means: end the loop with code 0.
ControlFlow handle_shell_event(ShellState& state, const ShellEvent& event);
ControlFlow handle_window_event(ShellState& state, const WindowEvent& event);

}  // namespace quillmoor::app
