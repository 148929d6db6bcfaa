#include "app/event_loop.hpp"

#include "common/json.hpp"
#include "desktop/local_host.hpp"
#include "desktop/settings_page.hpp"
#include "updater/receipt.hpp"

namespace quillmoor::app {
namespace {

template <class... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};

void navigate_from_shell(ShellState& state, std::string_view url) {
    // The next "desktop_ready" comes from the new document.
    state.update_notice.page_ready = false;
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
        }
        state.receipt_done = true;
    }
    std::optional<std::string> notice = std::move(state.startup_notice);
    state.startup_notice.reset();
    if (notice) {
        (void)page_became_ready(state.update_notice, std::nullopt);
        state.status.phase = "error";
        state.status.message = settings::startup_notice_message(*notice);
        push_update_status(state, true);
        return;
    }
    std::optional<std::string> version;
    if (state.status.phase == "available") version = state.status.version;
    push_update_status(state, page_became_ready(state.update_notice, version));
}

void on_key_pressed(ShellState& state, const KeyPressed& key) {
    if (state.installing) return;
    const bool control = state.modifiers.control && !state.modifiers.altgr;
    if (control && key.key == PhysicalKey::L) {
        navigate_from_shell(state, desktop::kSettingsUrl);
    } else if (key.key == PhysicalKey::F5) {
        state.update_notice.page_ready = false;
        state.web_view.reload();
    }
}

}  // namespace

std::string update_status_json(const UpdateStatus& status) {
    json::Value value = json::Value::object();
    value["phase"] = status.phase;
    value["version"] = status.version;
    value["notes"] = status.notes;
    value["message"] = status.message;
    value["downloaded"] = status.downloaded;
    value["total"] = status.total;
    return json::write_compact(value);
}

std::string update_push_script(const UpdateStatus& status, bool show) {
    return "window.__quillmoorNativeUpdate?.(" + update_status_json(status) + "," + (show ? "true" : "false") + ");";
}

void push_update_status(ShellState& state, bool show) {
    state.web_view.run_script(update_push_script(state.status, show));
}

bool decide_show(UpdateNotice& notice, bool wanted, const std::optional<std::string>& version) {
    if (!notice.page_ready) {
        notice.show_pending = notice.show_pending || wanted;
        return false;
    }
    if (wanted) {
        if (version) notice.last_announced_version = version;
        return true;
    }
    if (!version) return false;
    if (notice.last_announced_version == version) return false;
    notice.last_announced_version = version;
    return true;
}

bool page_became_ready(UpdateNotice& notice, const std::optional<std::string>& version) {
    const bool wanted = notice.show_pending;
    notice.page_ready = true;
    notice.show_pending = false;
    return decide_show(notice, wanted, version);
}

ControlFlow handle_shell_event(ShellState& state, const ShellEvent& event) {
    std::visit(Overloaded{
                   [&](const Connect& connect) { on_connect(state, connect); },
                   [&](const OpenSettings&) {
                       if (!state.installing) navigate_from_shell(state, desktop::kSettingsUrl);
                   },
                   [&](const DesktopReady&) { on_desktop_ready(state); },
                   // The update flow (checks, download, install hand-off) is not wired
                   // into the loop yet: these requests are accepted and do nothing, and
                   // no status is pushed for them.
                   [&](const CheckUpdates&) {},
                   [&](const InstallUpdate&) {},
               },
               event);
    return ControlFlow::Wait;
}

ControlFlow handle_window_event(ShellState& state, const WindowEvent& event) {
    return std::visit(Overloaded{
                          [&](const CloseRequested&) { return ControlFlow::Exit; },
                          [&](const FocusGained&) {
                              (void)state.proxy.post(CheckUpdates{false});
                              return ControlFlow::Wait;
                          },
                          [&](const FocusLost&) { return ControlFlow::Wait; },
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
