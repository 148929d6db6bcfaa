#include "app/global_keys.hpp"

#include <algorithm>

#include "common/json.hpp"
#include "platform/keys.hpp"

namespace quillmoor::app {

bool valid_global_keys(const std::vector<std::string>& positions) {
    if (positions.size() > kMaxGlobalKeys) return false;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        if (!platform::native_key_code(positions[i])) return false;
        if (std::find(positions.begin(), positions.begin() + static_cast<std::ptrdiff_t>(i), positions[i]) !=
            positions.begin() + static_cast<std::ptrdiff_t>(i)) {
            return false;
        }
    }
    return true;
}

std::string global_keys_state_script(bool available, const std::vector<std::string>& positions) {
    json::Value detail = json::Value::object();
    detail["available"] = available;
    detail["keys"] = json::Value::array();
    for (const auto& position : positions) detail["keys"].push_back(position);
    return "window.dispatchEvent(new CustomEvent(\"quillmoor:global-keys\",{detail:" + json::write_compact(detail) +
           "}));";
}

std::string global_key_script(std::string_view position, bool pressed) {
    json::Value detail = json::Value::object();
    detail["key"] = std::string(position);
    detail["pressed"] = pressed;
    return "window.dispatchEvent(new CustomEvent(\"quillmoor:global-key\",{detail:" + json::write_compact(detail) +
           "}));";
}

}  // namespace quillmoor::app
