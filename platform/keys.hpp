// Keyboard keys by position, named as the web's KeyboardEvent.code names them
// ("KeyV", "F8", "ControlRight"), so that a key the page learnt from a key event
// can be watched by the shell.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmoor::platform {

// The platform's code for the key at `position` (on Linux the XKB keycode, that is
// the evdev code plus 8), or nothing for a name outside the supported set: letters,
// digits, punctuation, F1..F24, editing and arrow keys, the keypad and the
// modifiers. Layout-independent: a position is the same key on every layout.
std::optional<std::uint32_t> native_key_code(std::string_view position);

}  // namespace quillmoor::platform
