#include "app/event_loop.hpp"

#include "common/json.hpp"
#include "desktop/local_host.hpp"
#include "desktop/settings_page.hpp"
#include "platform/keys.hpp"
#include "updater/leftovers.hpp"
#include "updater/receipt.hpp"

namespace quillmoor::app {
namespace {

template <class... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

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

void on_desktop_ready(ShellState& state) {
    if (!state.receipt_done) {
        if (state.write_receipt) {
            state.write_receipt();
        } else {
            updater::write_startup_receipt();
            // This version has come up: what an interrupted or finished install left
            // beside it and in the updates folder, and no relay still needs, goes.
            updater::sweep_update_leftovers();
        }
        state.receipt_done = true;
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

void set_global_keys(ShellState& state, std::vector<std::string> positions) {
    state.global_key_codes.clear();
    for (const auto& position : positions) {
        if (auto code = platform::native_key_code(position)) state.global_key_codes.push_back(*code);
    }
    state.global_keys = std::move(positions);
    if (state.global_key_source) state.global_key_source->watch(state.global_key_codes);
}

void on_register_global_keys(ShellState& state, const RegisterGlobalKeys& request) {
    set_global_keys(state, request.positions);
    const bool available = state.global_key_source && state.global_key_source->available();
    state.web_view.run_script(global_keys_state_script(available, state.global_keys));
}

void on_global_key(ShellState& state, const GlobalKeyChanged& key) {
    // With the focus, the page's own key events tell it already.
    if (state.window_focused) return;
    for (std::size_t i = 0; i < state.global_key_codes.size(); ++i) {
        if (state.global_key_codes[i] == key.native_code) {
            state.web_view.run_script(global_key_script(state.global_keys[i], key.pressed));
            return;
        }
    }
}

void on_key_pressed(ShellState& state, const KeyPressed& key) {
    if (state.update.installing) return;
    const bool control = state.modifiers.control && !state.modifiers.altgr;
    if (control && key.key == PhysicalKey::L) {
        navigate_from_shell(state, desktop::kSettingsUrl);
    } else if (key.key == PhysicalKey::F5) {
        state.update.page_left();
        state.web_view.reload();
    }
}

}  // namespace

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
            [&](const GlobalKeyChanged& key) {
                on_global_key(state, key);
                return ControlFlow::Wait;
            },
            [&](const PageLoadStarted&) {
                if (!state.global_keys.empty()) set_global_keys(state, {});
                return ControlFlow::Wait;
            },
        },
        event);
}

ControlFlow handle_window_event(ShellState& state, const WindowEvent& event) {
    return std::visit(Overloaded{
                          [&](const CloseRequested&) { return ControlFlow::Exit; },
                          [&](const FocusGained&) {
                              state.window_focused = true;
                              (void)state.proxy.post(CheckUpdates{false});
                              return ControlFlow::Wait;
                          },
                          [&](const FocusLost&) {
                              state.window_focused = false;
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
