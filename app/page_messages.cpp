/*
 * Turns the text a page sends into at most one shell event. handle_page_message checks the
 * sender's address and the size before it parses; parse_ipc_message then settles the shape and the
 * member types, and the action table tests what each action needs beyond that. No state is kept
 * between messages, and a refusal at any step is a plain return. The event is handed to the sink,
 * so nothing here acts on the shell itself.
 */
#include "app/page_messages.hpp"

#include "app/global_keys.hpp"
#include "common/json.hpp"
#include "common/url.hpp"
#include "desktop/local_host.hpp"

namespace quillmoor::app {
namespace {

// Shared by the object and the pair form. A null pointer means the member was absent, and a JSON
// null counts the same; any other non-string url refuses the whole message, even for an action
// that ignores it.
std::optional<IpcMessage> from_members(const json::Value& action, const json::Value* url) {
    if (!action.is_string()) return std::nullopt;
    IpcMessage message{action.get<std::string>(), std::nullopt};
    if (url != nullptr && !url->is_null()) {
        if (!url->is_string()) return std::nullopt;
        message.url = url->get<std::string>();
    }
    return message;
}

// The path of the sending document: after the host, before any query or fragment.
std::string document_path(std::string_view source_url) {
    // An address that does not parse gives an empty path, which cannot equal "/settings", so the
    // actions bound to that page are refused.
    auto parsed = url::parse(source_url);
    if (!parsed) return {};
    std::string path = parsed->pathname();
    return path.empty() ? "/" : path;
}

}  // namespace

std::optional<IpcMessage> parse_ipc_message(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return std::nullopt;
    const json::Value& value = *parsed;
    if (value.is_object()) {
        auto action = value.find("action");
        if (action == value.end()) return std::nullopt;
        auto url = value.find("url");
        auto message = from_members(*action, url == value.end() ? nullptr : &*url);
        // An empty array still sets message->keys, which keeps "watch nothing" apart from "no keys
        // given": {"action":"global_keys","keys":[]} is posted, {"action":"global_keys"} is
        // dropped.
        if (auto keys = value.find("keys"); message && keys != value.end()) {
            if (!keys->is_array() || keys->size() > kMaxGlobalKeys) return std::nullopt;
            message->keys.emplace();
            for (const auto& key : *keys) {
                if (!key.is_string()) return std::nullopt;
                message->keys->push_back(key.get<std::string>());
            }
        }
        if (auto in_call = value.find("in_call"); message && in_call != value.end()) {
            if (!in_call->is_boolean()) return std::nullopt;
            message->in_call = in_call->get<bool>();
        }
        return message;
    }
    // The pair has no place for keys or in_call, so ["global_keys",null] parses but fails the keys
    // test in the action table.
    if (value.is_array() && value.size() == 2) return from_members(value[0], &value[1]);
    return std::nullopt;
}

void handle_page_message(std::string_view source_url, std::string_view text, EventSink& sink) {
    // 1. Only documents of the local origin may speak to the host.
    if (!desktop::is_local_origin_url(source_url)) return;
    // 2. Oversized messages are dropped unread.
    if (text.size() > kMaxPageMessageBytes) return;
    // 3. Parse.
    auto message = parse_ipc_message(text);
    if (!message) return;
    // 4. The action table.
    const std::string& action = message->action;
    std::optional<ShellEvent> event;
    if (action == "connect") {
        // The whole path is compared: "/settings?x=1#f" passes as "/settings", while "/settings/"
        // does not.
        if (message->url && document_path(source_url) == "/settings") event = Connect{*message->url};
    } else if (action == "forget_permissions") {
        if (document_path(source_url) == "/settings") event = ForgetCaptureDecisions{};
    } else if (action == "settings") {
        event = OpenSettings{};
    } else if (action == "desktop_ready") {
        event = DesktopReady{};
    } else if (action == "check_updates") {
        event = CheckUpdates{true};
    } else if (action == "check_updates_background") {
        event = CheckUpdates{false};
    } else if (action == "install_update") {
        event = InstallUpdate{};
    } else if (action == "cancel_update") {
        event = CancelUpdate{};
    } else if (action == "global_keys") {
        if (message->keys && valid_global_keys(*message->keys)) event = RegisterGlobalKeys{*message->keys};
    } else if (action == "call_state") {
        // Tests that the member was given, not its value; false is a valid report that the call
        // ended.
        if (message->in_call) event = CallStateChanged{*message->in_call};
    } else if (action == "global_keys_chosen") {
        if (message->keys && valid_global_keys(*message->keys)) event = ChooseGlobalKeys{*message->keys};
    }
    // 5. Post, even on the loop's own thread, so the event runs after this callback.
    if (event) (void)sink.post(std::move(*event));
}

}  // namespace quillmoor::app
