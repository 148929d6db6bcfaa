// Keys the room page asks the shell to report while the window is in the
// background (push-to-talk, the mute shortcut). The page names at most
// kMaxGlobalKeys key positions; the shell watches exactly those and reports only
// them, only to the local page, and forgets them when the page goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoor::app {

inline constexpr std::size_t kMaxGlobalKeys = 4;

// At most kMaxGlobalKeys distinct positions the platform knows (platform/keys.hpp).
bool valid_global_keys(const std::vector<std::string>& positions);

// Where the shell learns of key presses outside its window. Implementations post
// GlobalKeyChanged events, for the watched codes only.
class GlobalKeySource {
public:
    virtual ~GlobalKeySource() = default;
    // Whether keys outside the window can be seen at all on this desktop.
    virtual bool available() const = 0;
    // Replaces the watched set (platform key codes); empty stops reporting.
    virtual void watch(std::vector<std::uint32_t> native_codes) = 0;
};

// Script that tells the page which keys are watched and whether the desktop lets
// the shell see them: the window event "quillmoor:global-keys".
std::string global_keys_state_script(bool available, const std::vector<std::string>& positions);

// Script that reports one watched key: the window event "quillmoor:global-key".
std::string global_key_script(std::string_view position, bool pressed);

}  // namespace quillmoor::app
