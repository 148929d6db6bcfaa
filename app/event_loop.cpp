#include "app/event_loop.hpp"

#include "common/json.hpp"
#include "desktop/local_host.hpp"
#include "desktop/settings_page.hpp"
#include "platform/keys.hpp"
#include "updater/leftovers.hpp"
#include "updater/receipt.hpp"

namespace quillmoor::app {
namespace {

constexpr std::string_view kCaptureDecisionsForgotten =
    "Разрешения для микрофона и камеры сброшены: Quillmoor спросит о них снова.";

template <class... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

// A page that asks the user about leaving its call answers within this time.
constexpr std::chrono::milliseconds kLeaveQuestionWait{1500};

// Asks the page to ask the user: the window event "quillmoor:leave-call" with what
// follows the leave ("settings" or "reload").
std::string leave_request_script(std::string_view then) {
    return "window.dispatchEvent(new CustomEvent(\"quillmoor:leave-call\",{detail:{\"then\":" +
           json::quote(then) + "}}));";
}

void navigate_from_shell(ShellState& state, std::string_view url) {
    // The next "desktop_ready" comes from the new document.
    state.update.page_left();
    state.web_view.navigate(url);
}

void on_connect(ShellState& state, const Connect& connect) {
    auto origin = settings::connect_to_server(connect.url, state.current_server_address);
    if (!origin) {
        state.web_view.run_script(desktop::status_script(origin.error()));
        return;
    }
    navigate_from_shell(state, desktop::kStartUrl);
}

std::optional<std::filesystem::path> write_receipt_and_sweep() {
    auto job = updater::write_startup_receipt();
    // This version has come up: what an interrupted or finished install left beside
    // it and in the updates folder, and no relay still needs, goes.
    updater::sweep_update_leftovers();
    return job;
}

void on_desktop_ready(ShellState& state) {
    if (!state.receipt_done) {
        const auto job = state.write_receipt ? state.write_receipt() : write_receipt_and_sweep();
        state.receipt_done = true;
        if (job && state.receipt_written) state.receipt_written(*job);
    }
    // The startup notice is shown once per process.
    std::optional<std::string> notice = std::move(state.startup_notice);
    state.startup_notice.reset();
    if (notice) {
        state.update.desktop_ready(settings::startup_notice_message(*notice));
    } else {
        state.update.desktop_ready(std::nullopt);
    }
}

// Hands the source the codes of the watched keys; none while the window has the
// focus, so that no key event is asked of the platform then.
void update_key_source(ShellState& state) {
    std::vector<std::uint32_t> codes;
    if (!state.window_focused) {
        for (const auto& position : state.global_keys.watched()) {
            if (auto code = platform::native_key_code(position)) codes.push_back(*code);
        }
    }
    if (codes == state.global_key_codes) return;
    state.global_key_codes = codes;
    if (state.global_key_source) state.global_key_source->watch(std::move(codes));
}

void answer_global_keys(ShellState& state) {
    const bool available = state.global_key_source && state.global_key_source->available();
    state.web_view.run_script(global_keys_state_script(available, state.global_keys.watched()));
}

void on_register_global_keys(ShellState& state, const RegisterGlobalKeys& request) {
    state.global_keys.request(request.positions, state.now());
    update_key_source(state);
    answer_global_keys(state);
}

void on_choose_global_keys(ShellState& state, const ChooseGlobalKeys& choice) {
    if (state.global_keys.choose(choice.positions, state.now())) {
        // Not kept on disk is not fatal: the choice holds for this run.
        if (state.save_chosen_keys) {
            state.save_chosen_keys(state.global_keys.chosen());
        } else {
            (void)save_chosen_keys(state.global_keys.chosen());
        }
    }
    update_key_source(state);
    answer_global_keys(state);
}

void on_global_key(ShellState& state, const GlobalKeyChanged& key) {
    // With the focus the page's own key events tell of presses. A release is always
    // passed on: the focus flag and the platform's key events travel on separate
    // paths, and a release lost between them would keep push-to-talk on the air.
    if (key.pressed && state.window_focused) return;
    for (const auto& position : state.global_keys.watched()) {
        if (platform::native_key_code(position) == key.native_code) {
            state.web_view.run_script(global_key_script(position, key.pressed));
            return;
        }
    }
}

// Whether a shortcut that would end the call may go ahead now; otherwise the page is
// asked (it shows its question and answers with "call_state").
bool leave_call_first(ShellState& state, const KeyPressed& key, std::string_view then) {
    if (!state.page_in_call) return true;
    if (key.repeat) return false;
    const auto now = state.now();
    if (state.leave_asked_at) {
        // The page did not answer: its script may be stuck; a second press goes ahead.
        return now - *state.leave_asked_at >= kLeaveQuestionWait;
    }
    state.leave_asked_at = now;
    state.web_view.run_script(leave_request_script(then));
    return false;
}

void on_key_pressed(ShellState& state, const KeyPressed& key) {
    if (!key.repeat) state.global_keys.window_key_pressed(key.native_code, key.typing, state.now());
    if (state.update.installing) return;
    if (!is_shell_shortcut(key.key, state.modifiers)) return;
    if (key.key == PhysicalKey::L) {
        if (leave_call_first(state, key, "settings")) navigate_from_shell(state, desktop::kSettingsUrl);
    } else if (key.key == PhysicalKey::F5) {
        if (!leave_call_first(state, key, "reload")) return;
        state.update.page_left();
        state.web_view.reload();
    }
}

}  // namespace

PhysicalKey physical_key_of(std::uint32_t native_code) {
    if (native_code == platform::native_key_code("KeyL")) return PhysicalKey::L;
    if (native_code == platform::native_key_code("F5")) return PhysicalKey::F5;
    return PhysicalKey::Other;
}

bool is_shell_shortcut(PhysicalKey key, const Modifiers& modifiers) {
    // On a layout with AltGr, Ctrl held with the right Alt types characters.
    if (key == PhysicalKey::L) return modifiers.control && !modifiers.altgr;
    return key == PhysicalKey::F5;
}

ControlFlow handle_shell_event(ShellState& state, const ShellEvent& event) {
    return std::visit(
        Overloaded{
            [&](const Connect& connect) {
                on_connect(state, connect);
                return ControlFlow::Wait;
            },
            [&](const OpenSettings&) {
                if (!state.update.installing) navigate_from_shell(state, desktop::kSettingsUrl);
                return ControlFlow::Wait;
            },
            [&](const DesktopReady&) {
                on_desktop_ready(state);
                return ControlFlow::Wait;
            },
            [&](const CheckUpdates& check) {
                state.update.check_updates(check.interactive, state.now());
                return ControlFlow::Wait;
            },
            [&](const InstallUpdate&) {
                state.update.install_update();
                return ControlFlow::Wait;
            },
            [&](const CancelUpdate&) {
                state.update.cancel_update();
                return ControlFlow::Wait;
            },
            [&](const CheckResult& result) {
                state.update.check_result(result.outcome, result.interactive);
                return ControlFlow::Wait;
            },
            [&](const DownloadProgress& progress) {
                state.update.download_progress(progress.downloaded, progress.total);
                return ControlFlow::Wait;
            },
            [&](const Installing&) {
                state.update.installing_started();
                return ControlFlow::Wait;
            },
            [&](const InstallFinished& finished) {
                return state.update.install_finished(finished.outcome) ? ControlFlow::Exit : ControlFlow::Wait;
            },
            [&](const RegisterGlobalKeys& request) {
                on_register_global_keys(state, request);
                return ControlFlow::Wait;
            },
            [&](const ChooseGlobalKeys& choice) {
                on_choose_global_keys(state, choice);
                return ControlFlow::Wait;
            },
            [&](const CallStateChanged& changed) {
                state.page_in_call = changed.in_call;
                state.leave_asked_at.reset();
                return ControlFlow::Wait;
            },
            [&](const ForgetCaptureDecisions&) {
                if (state.forget_capture_decisions) state.forget_capture_decisions();
                state.web_view.run_script(desktop::status_script(kCaptureDecisionsForgotten));
                return ControlFlow::Wait;
            },
            [&](const GlobalKeyChanged& key) {
                on_global_key(state, key);
                return ControlFlow::Wait;
            },
            [&](const PageLoadStarted&) {
                state.page_in_call = false;
                state.leave_asked_at.reset();
                state.global_keys.request({}, state.now());
                update_key_source(state);
                return ControlFlow::Wait;
            },
        },
        event);
}

ControlFlow handle_window_event(ShellState& state, const WindowEvent& event) {
    return std::visit(Overloaded{
                          [&](const CloseRequested&) { return ControlFlow::Exit; },
                          [&](const FocusGained&) {
                              // The shell may learn of one change twice (from the
                              // display and from the toolkit); only changes count.
                              if (state.window_focused) return ControlFlow::Wait;
                              state.window_focused = true;
                              update_key_source(state);
                              (void)state.proxy.post(CheckUpdates{false});
                              return ControlFlow::Wait;
                          },
                          [&](const FocusLost&) {
                              if (!state.window_focused) return ControlFlow::Wait;
                              state.window_focused = false;
                              const bool changed = state.global_keys.retry(state.now());
                              update_key_source(state);
                              if (changed) answer_global_keys(state);
                              return ControlFlow::Wait;
                          },
                          [&](const ModifiersChanged& changed) {
                              state.modifiers = changed.modifiers;
                              return ControlFlow::Wait;
                          },
                          [&](const KeyPressed& key) {
                              on_key_pressed(state, key);
                              return ControlFlow::Wait;
                          },
                          [&](const KeyReleased&) { return ControlFlow::Wait; },
                      },
                      event);
}

}  // namespace quillmoor::app
