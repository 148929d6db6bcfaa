// Key positions to XKB keycodes: X11 and Wayland both number keys as the Linux
// evdev code plus 8.
#include "platform/keys.hpp"

#include <linux/input-event-codes.h>

#include <array>
#include <utility>

namespace quillmoor::platform {
namespace {

// Added once, in native_key_code; the table itself holds plain evdev codes.
constexpr std::uint32_t kXkbOffset = 8;

// Names describe where a key sits, not what it types: "KeyA" is the same physical key under every
// layout. The size must match the number of rows. Too small does not compile, but too large fills
// the rest with pairs of an empty name and code 0, which an empty position would then match.
// Change 117 together with the rows.
constexpr std::array<std::pair<std::string_view, std::uint32_t>, 117> kPositions = {{
    {"KeyA", KEY_A}, {"KeyB", KEY_B}, {"KeyC", KEY_C}, {"KeyD", KEY_D}, {"KeyE", KEY_E},
    {"KeyF", KEY_F}, {"KeyG", KEY_G}, {"KeyH", KEY_H}, {"KeyI", KEY_I}, {"KeyJ", KEY_J},
    {"KeyK", KEY_K}, {"KeyL", KEY_L}, {"KeyM", KEY_M}, {"KeyN", KEY_N}, {"KeyO", KEY_O},
    {"KeyP", KEY_P}, {"KeyQ", KEY_Q}, {"KeyR", KEY_R}, {"KeyS", KEY_S}, {"KeyT", KEY_T},
    {"KeyU", KEY_U}, {"KeyV", KEY_V}, {"KeyW", KEY_W}, {"KeyX", KEY_X}, {"KeyY", KEY_Y},
    {"KeyZ", KEY_Z},
    {"Digit0", KEY_0}, {"Digit1", KEY_1}, {"Digit2", KEY_2}, {"Digit3", KEY_3}, {"Digit4", KEY_4},
    {"Digit5", KEY_5}, {"Digit6", KEY_6}, {"Digit7", KEY_7}, {"Digit8", KEY_8}, {"Digit9", KEY_9},
    {"Backquote", KEY_GRAVE}, {"Minus", KEY_MINUS}, {"Equal", KEY_EQUAL},
    {"BracketLeft", KEY_LEFTBRACE}, {"BracketRight", KEY_RIGHTBRACE}, {"Backslash", KEY_BACKSLASH},
    {"Semicolon", KEY_SEMICOLON}, {"Quote", KEY_APOSTROPHE}, {"Comma", KEY_COMMA},
    {"Period", KEY_DOT}, {"Slash", KEY_SLASH}, {"IntlBackslash", KEY_102ND},
    {"Space", KEY_SPACE}, {"Tab", KEY_TAB}, {"CapsLock", KEY_CAPSLOCK}, {"Escape", KEY_ESC},
    {"Backspace", KEY_BACKSPACE}, {"Enter", KEY_ENTER},
    {"F1", KEY_F1}, {"F2", KEY_F2}, {"F3", KEY_F3}, {"F4", KEY_F4}, {"F5", KEY_F5},
    {"F6", KEY_F6}, {"F7", KEY_F7}, {"F8", KEY_F8}, {"F9", KEY_F9}, {"F10", KEY_F10},
    {"F11", KEY_F11}, {"F12", KEY_F12}, {"F13", KEY_F13}, {"F14", KEY_F14}, {"F15", KEY_F15},
    {"F16", KEY_F16}, {"F17", KEY_F17}, {"F18", KEY_F18}, {"F19", KEY_F19}, {"F20", KEY_F20},
    {"F21", KEY_F21}, {"F22", KEY_F22}, {"F23", KEY_F23}, {"F24", KEY_F24},
    {"PrintScreen", KEY_SYSRQ}, {"ScrollLock", KEY_SCROLLLOCK}, {"Pause", KEY_PAUSE},
    {"Insert", KEY_INSERT}, {"Delete", KEY_DELETE}, {"Home", KEY_HOME}, {"End", KEY_END},
    {"PageUp", KEY_PAGEUP}, {"PageDown", KEY_PAGEDOWN},
    {"ArrowUp", KEY_UP}, {"ArrowDown", KEY_DOWN}, {"ArrowLeft", KEY_LEFT}, {"ArrowRight", KEY_RIGHT},
    {"NumLock", KEY_NUMLOCK}, {"Numpad0", KEY_KP0}, {"Numpad1", KEY_KP1}, {"Numpad2", KEY_KP2},
    {"Numpad3", KEY_KP3}, {"Numpad4", KEY_KP4}, {"Numpad5", KEY_KP5}, {"Numpad6", KEY_KP6},
    {"Numpad7", KEY_KP7}, {"Numpad8", KEY_KP8}, {"Numpad9", KEY_KP9},
    {"NumpadDecimal", KEY_KPDOT}, {"NumpadEnter", KEY_KPENTER}, {"NumpadAdd", KEY_KPPLUS},
    {"NumpadSubtract", KEY_KPMINUS}, {"NumpadMultiply", KEY_KPASTERISK}, {"NumpadDivide", KEY_KPSLASH},
    {"ShiftLeft", KEY_LEFTSHIFT}, {"ShiftRight", KEY_RIGHTSHIFT}, {"ControlLeft", KEY_LEFTCTRL},
    {"ControlRight", KEY_RIGHTCTRL}, {"AltLeft", KEY_LEFTALT}, {"AltRight", KEY_RIGHTALT},
    {"MetaLeft", KEY_LEFTMETA}, {"MetaRight", KEY_RIGHTMETA}, {"ContextMenu", KEY_COMPOSE},
}};

}  // namespace

// Searches the table from the front and returns the first row whose name is equal, case included,
// so "keya" finds nothing. For "KeyA" the evdev code is 30 and the result 38; for "Escape" it is 1
// and the result 9.
std::optional<std::uint32_t> native_key_code(std::string_view position) {
    for (const auto& [name, evdev] : kPositions) {
        // The result already includes the offset, so a caller must not add it again, and has to
        // subtract it where plain evdev codes are wanted.
        if (name == position) return evdev + kXkbOffset;
    }
    // Unknown names give nullopt and not 0, so a caller cannot mistake a missing key for a code.
    return std::nullopt;
}

}  // namespace quillmoor::platform
