#include "platform/windows/global_keys_windows.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/keys.hpp"
#include "platform/windows/win32.hpp"

namespace quillmoor::platform {
namespace {

using namespace std::chrono_literals;

// Keeps the key events the source posts, in order.
class KeyEvents : public app::EventSink {
public:
    bool post(app::ShellEvent event) override {
        if (const auto* key = std::get_if<app::GlobalKeyChanged>(&event)) {
            std::lock_guard lock(mutex_);
            keys_.push_back(RawKey{key->native_code, key->pressed});
            changed_.notify_all();
        }
        return true;
    }
    // The events so far once there are at least `count` (or after the wait).
    std::vector<RawKey> wait_for(std::size_t count, std::chrono::seconds limit = 20s) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return keys_.size() >= count; });
        return keys_;
    }
    std::vector<RawKey> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(keys_, {});
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RawKey> keys_;
};

std::uint32_t code_of(const char* position) { return *native_key_code(position); }

std::vector<RAWINPUTDEVICE> registered_devices() {
    UINT count = 0;
    GetRegisteredRawInputDevices(nullptr, &count, sizeof(RAWINPUTDEVICE));
    std::vector<RAWINPUTDEVICE> devices(count);
    if (count > 0 && GetRegisteredRawInputDevices(devices.data(), &count, sizeof(RAWINPUTDEVICE)) == UINT(-1)) {
        return {};
    }
    devices.resize(count);
    return devices;
}

// RAWKEYBOARD as the system fills it, for the keys whose reports are not plain.
TEST(RawInputKeys, TranslateToThePositionsCodes) {
    struct Case {
        const char* name;
        std::uint16_t make_code, flags, virtual_key;
        std::optional<RawKey> expected;
    } cases[] = {
        {"V down", 0x2F, RI_KEY_MAKE, 'V', RawKey{code_of("KeyV"), true}},
        {"V up", 0x2F, RI_KEY_BREAK, 'V', RawKey{code_of("KeyV"), false}},
        {"right Ctrl (E0)", 0x1D, RI_KEY_E0, VK_CONTROL, RawKey{code_of("ControlRight"), true}},
        {"left Ctrl", 0x1D, RI_KEY_MAKE, VK_CONTROL, RawKey{code_of("ControlLeft"), true}},
        {"keypad Enter up", 0x1C, RI_KEY_E0 | RI_KEY_BREAK, VK_RETURN, RawKey{code_of("NumpadEnter"), false}},
        {"arrow up", 0x48, RI_KEY_E0, VK_UP, RawKey{code_of("ArrowUp"), true}},
        {"keypad 8", 0x48, RI_KEY_MAKE, VK_NUMPAD8, RawKey{code_of("Numpad8"), true}},
        {"Pause (E1 1D)", 0x1D, RI_KEY_E1, VK_PAUSE, RawKey{code_of("Pause"), true}},
        {"Pause up", 0x1D, RI_KEY_E1 | RI_KEY_BREAK, VK_PAUSE, RawKey{code_of("Pause"), false}},
        {"NumLock, reported without E0", 0x45, RI_KEY_MAKE, VK_NUMLOCK, RawKey{code_of("NumLock"), true}},
        {"F24", 0x76, RI_KEY_MAKE, VK_F24, RawKey{code_of("F24"), true}},
        {"fake shift of an escaped sequence", 0x2A, RI_KEY_E0, 0xFF, std::nullopt},
        {"the 45 after E1 1D", 0x45, RI_KEY_MAKE, 0xFF, std::nullopt},
        {"keyboard overrun", 0xFF, RI_KEY_MAKE, 0, std::nullopt},
        {"no scan code", 0, RI_KEY_MAKE, VK_VOLUME_UP, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(raw_key(c.make_code, c.flags, c.virtual_key), c.expected) << c.name;
}

// The registration is real: the keyboard goes to a message-only window with
// RIDEV_INPUTSINK while keys are watched, and is removed when none is.
TEST(RawInputKeys, TheKeyboardIsRegisteredOnlyWhileKeysAreWatched) {
    KeyEvents events;
    RawInputGlobalKeys keys(events);
    ASSERT_TRUE(keys.available());
    EXPECT_TRUE(registered_devices().empty());

    keys.watch({code_of("KeyV"), code_of("F8")});
    const auto devices = registered_devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].usUsagePage, 0x01);
    EXPECT_EQ(devices[0].usUsage, 0x06);
    EXPECT_EQ(devices[0].dwFlags, DWORD(RIDEV_INPUTSINK));
    EXPECT_EQ(devices[0].hwndTarget, FindWindowExW(HWND_MESSAGE, nullptr, L"QuillmoorGlobalKeys", nullptr));
    EXPECT_NE(devices[0].hwndTarget, nullptr);
    // The state of each watched key, once, on every selection.
    EXPECT_EQ(events.wait_for(2), (std::vector<RawKey>{{code_of("KeyV"), false}, {code_of("F8"), false}}));
    events.take();
    keys.watch({code_of("F8")});
    EXPECT_EQ(events.wait_for(1), (std::vector<RawKey>{{code_of("F8"), false}}));
    EXPECT_EQ(registered_devices().size(), 1u);

    keys.watch({});
    EXPECT_TRUE(registered_devices().empty());
    keys.watch({code_of("KeyV")});
    EXPECT_EQ(registered_devices().size(), 1u);
}

// One key from the system's input queue, as a keyboard driver would queue it: the
// virtual key (Wine keeps the key state by it) and the scan code.
void send_key(const char* position, bool pressed) {
    const std::uint32_t code = code_of(position);
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wScan = static_cast<WORD>(code & 0xFF);
    input.ki.wVk = static_cast<WORD>(MapVirtualKeyW(code, MAPVK_VSC_TO_VK_EX));
    input.ki.dwFlags = ((code & 0xE000) != 0 ? KEYEVENTF_EXTENDEDKEY : 0) | (pressed ? 0 : KEYEVENTF_KEYUP);
    ASSERT_EQ(SendInput(1, &input, sizeof input), 1u) << position;
}

// Keys typed while this process has no window in the foreground arrive through the
// registration (the input sink): the watched ones only, changes only, and a key held
// before the selection is reported as held.
TEST(RawInputKeys, WatchedKeysArriveFromTheInputQueueOthersNever) {
    KeyEvents events;
    RawInputGlobalKeys keys(events);
    const auto v = code_of("KeyV");
    const auto f8 = code_of("F8");
    const auto right_control = code_of("ControlRight");

    send_key("KeyV", true);
    keys.watch({v, right_control});
    EXPECT_EQ(events.wait_for(2), (std::vector<RawKey>{{v, true}, {right_control, false}}));
    events.take();

    send_key("KeyB", true);
    send_key("KeyB", false);
    send_key("KeyV", true);  // auto-repeat: no change
    send_key("ControlRight", true);
    send_key("KeyV", false);
    send_key("ControlRight", false);
    EXPECT_EQ(events.wait_for(3), (std::vector<RawKey>{{right_control, true}, {v, false}, {right_control, false}}));
    events.take();

    // Not watched: nothing is registered, nothing arrives; then F8 alone.
    keys.watch({});
    send_key("KeyV", true);
    send_key("KeyV", false);
    keys.watch({f8});
    send_key("F8", true);
    send_key("F8", false);
    EXPECT_EQ(events.wait_for(3), (std::vector<RawKey>{{f8, false}, {f8, true}, {f8, false}}));
    keys.watch({});
}

TEST(RawInputKeys, GoingAwayRemovesTheKeyboard) {
    {
        KeyEvents events;
        RawInputGlobalKeys keys(events);
        keys.watch({code_of("KeyV")});
        ASSERT_EQ(registered_devices().size(), 1u);
    }
    EXPECT_TRUE(registered_devices().empty());
}

}  // namespace
}  // namespace quillmoor::platform
