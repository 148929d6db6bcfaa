// X11 (XCB) and Wayland both report XKB keycodes, that is the Linux evdev code
// plus 8, whatever the keyboard layout: the key left of the semicolon key is L on
// every layout's physical map.
#include "app/shell/qt/keys.hpp"

namespace quillmoor::shell {
namespace {

constexpr std::uint32_t kKeycodeRightAlt = 108;  // KEY_RIGHTALT (100) + 8

}  // namespace

app::PhysicalKey physical_key(std::uint32_t native_scan_code) {
    return app::physical_key_of(native_scan_code);
}

bool is_right_alt(std::uint32_t native_scan_code) {
    return native_scan_code == kKeycodeRightAlt;
}

}  // namespace quillmoor::shell
