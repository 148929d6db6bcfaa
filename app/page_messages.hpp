// The host's receiving end of page messages (window.ipc.postMessage).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell_event.hpp"

namespace quillmoor::app {

inline constexpr std::size_t kMaxPageMessageBytes = 4096;

struct IpcMessage {
    std::string action;
    std::optional<std::string> url;
    std::optional<std::vector<std::string>> keys;
    std::optional<bool> in_call;
};

// An object {"action","url","keys","in_call"} (unknown members ignored; "keys" an
// array of strings, "in_call" a boolean) or the pair [action, url].
std::optional<IpcMessage> parse_ipc_message(std::string_view text);

// Drops anything not from the local origin, over the size limit, invalid or unknown;
// otherwise posts the action's event. Never answers the page.
void handle_page_message(std::string_view source_url, std::string_view text, EventSink& sink);

}  // namespace quillmoor::app
