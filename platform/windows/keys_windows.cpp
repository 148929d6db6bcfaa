// Key positions to Windows scan codes (set 1), as Raw Input reports them: the make
// code, with 0xE000 added for the keys that come with the E0 prefix. The same
// numbers as the web engine's own KeyboardEvent.code table on Windows.
#include "platform/keys.hpp"

#include <array>
#include <utility>

namespace quillmoor::platform {
namespace {

// The array's declared size must match the rows: one too many does not compile, and one too few
// leaves an empty name with code 0 at the end, which would make an empty position look known.
// Pause and NumLock share the low byte 0x45, so only the 0xE000 part tells them apart. Raw Input
// delivers these two differently, Pause as 1D after E1 and NumLock as a bare 45, and the Raw Input
// test expects both to be translated to the values listed here.
constexpr std::array<std::pair<std::string_view, std::uint32_t>, 117> kPositions = {{
    {"KeyA", 0x1E}, {"KeyB", 0x30}, {"KeyC", 0x2E}, {"KeyD", 0x20}, {"KeyE", 0x12},
    {"KeyF", 0x21}, {"KeyG", 0x22}, {"KeyH", 0x23}, {"KeyI", 0x17}, {"KeyJ", 0x24},
    {"KeyK", 0x25}, {"KeyL", 0x26}, {"KeyM", 0x32}, {"KeyN", 0x31}, {"KeyO", 0x18},
    {"KeyP", 0x19}, {"KeyQ", 0x10}, {"KeyR", 0x13}, {"KeyS", 0x1F}, {"KeyT", 0x14},
    {"KeyU", 0x16}, {"KeyV", 0x2F}, {"KeyW", 0x11}, {"KeyX", 0x2D}, {"KeyY", 0x15},
    {"KeyZ", 0x2C},
    {"Digit0", 0x0B}, {"Digit1", 0x02}, {"Digit2", 0x03}, {"Digit3", 0x04}, {"Digit4", 0x05},
    {"Digit5", 0x06}, {"Digit6", 0x07}, {"Digit7", 0x08}, {"Digit8", 0x09}, {"Digit9", 0x0A},
    {"Backquote", 0x29}, {"Minus", 0x0C}, {"Equal", 0x0D},
    {"BracketLeft", 0x1A}, {"BracketRight", 0x1B}, {"Backslash", 0x2B},
    {"Semicolon", 0x27}, {"Quote", 0x28}, {"Comma", 0x33},
    {"Period", 0x34}, {"Slash", 0x35}, {"IntlBackslash", 0x56},
    {"Space", 0x39}, {"Tab", 0x0F}, {"CapsLock", 0x3A}, {"Escape", 0x01},
    {"Backspace", 0x0E}, {"Enter", 0x1C},
    {"F1", 0x3B}, {"F2", 0x3C}, {"F3", 0x3D}, {"F4", 0x3E}, {"F5", 0x3F},
    {"F6", 0x40}, {"F7", 0x41}, {"F8", 0x42}, {"F9", 0x43}, {"F10", 0x44},
    {"F11", 0x57}, {"F12", 0x58}, {"F13", 0x64}, {"F14", 0x65}, {"F15", 0x66},
    {"F16", 0x67}, {"F17", 0x68}, {"F18", 0x69}, {"F19", 0x6A}, {"F20", 0x6B},
    {"F21", 0x6C}, {"F22", 0x6D}, {"F23", 0x6E}, {"F24", 0x76},
    {"PrintScreen", 0xE037}, {"ScrollLock", 0x46}, {"Pause", 0x45},
    {"Insert", 0xE052}, {"Delete", 0xE053}, {"Home", 0xE047}, {"End", 0xE04F},
    {"PageUp", 0xE049}, {"PageDown", 0xE051},
    {"ArrowUp", 0xE048}, {"ArrowDown", 0xE050}, {"ArrowLeft", 0xE04B}, {"ArrowRight", 0xE04D},
    {"NumLock", 0xE045}, {"Numpad0", 0x52}, {"Numpad1", 0x4F}, {"Numpad2", 0x50},
    {"Numpad3", 0x51}, {"Numpad4", 0x4B}, {"Numpad5", 0x4C}, {"Numpad6", 0x4D},
    {"Numpad7", 0x47}, {"Numpad8", 0x48}, {"Numpad9", 0x49},
    {"NumpadDecimal", 0x53}, {"NumpadEnter", 0xE01C}, {"NumpadAdd", 0x4E},
    {"NumpadSubtract", 0x4A}, {"NumpadMultiply", 0x37}, {"NumpadDivide", 0xE035},
    {"ShiftLeft", 0x2A}, {"ShiftRight", 0x36}, {"ControlLeft", 0x1D},
    {"ControlRight", 0xE01D}, {"AltLeft", 0x38}, {"AltRight", 0xE038},
    {"MetaLeft", 0xE05B}, {"MetaRight", 0xE05C}, {"ContextMenu", 0xE05D},
}};

}  // namespace

// Scans the table from the top and returns the first match, so a repeated name would hide its
// later row. "Enter" gives 0x1C, while "NumpadEnter" gives 0xE01C, the same make code with the E0
// mark.
std::optional<std::uint32_t> native_key_code(std::string_view position) {
    for (const auto& [name, code] : kPositions) {
        // The comparison covers the whole name and its case: neither "f8" nor "KeyV " with a
        // trailing space finds a row.
        if (name == position) return code;
    }
    // An unknown position is an empty optional, not a code of 0, so callers must check it before
    // dereferencing.
    return std::nullopt;
}

}  // namespace quillmoor::platform
