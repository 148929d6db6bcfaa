// Keys outside the window on Windows: Raw Input on a message-only window of a thread
// of its own, registered with RIDEV_INPUTSINK so that the keyboard's events arrive
// while another program has the focus. Raw Input hands out copies: nothing is hooked,
// nothing is grabbed, the focused program still gets every key. The keyboard is
// registered only while a key is watched (the loop watches none while the window has
// the focus) and removed otherwise. Only the watched codes leave the thread, as
// GlobalKeyChanged events; every other key is dropped where it is read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "app/global_keys.hpp"
#include "app/shell_event.hpp"

struct HWND__;

namespace quillmoor::platform {

// One keyboard event of Raw Input, numbered as platform/keys.hpp numbers keys.
struct RawKey {
    std::uint32_t code = 0;
    bool pressed = false;
    bool operator==(const RawKey&) const = default;
};

// A RAWKEYBOARD's make code, flags (RI_KEY_BREAK, RI_KEY_E0, RI_KEY_E1) and virtual
// key as a key position's code, or nothing for what is not a key of its own: the
// fake keys of an escaped sequence and a keyboard overrun.
std::optional<RawKey> raw_key(std::uint16_t make_code, std::uint16_t flags, std::uint16_t virtual_key);

class RawInputGlobalKeys final : public app::GlobalKeySource {
public:
    // Unavailable (and idle) when the message-only window cannot be made.
    explicit RawInputGlobalKeys(app::EventSink& sink);
    ~RawInputGlobalKeys() override;
    RawInputGlobalKeys(const RawInputGlobalKeys&) = delete;
    RawInputGlobalKeys& operator=(const RawInputGlobalKeys&) = delete;

    bool available() const override { return window_ != nullptr; }
    // Runs on the keys' thread (the call waits for it): registers or removes the
    // keyboard, then reports the state of every watched key once.
    void watch(std::vector<std::uint32_t> native_codes) override;

private:
    struct State;  // the keys' thread's own

    std::unique_ptr<State> state_;
    HWND__* window_ = nullptr;
    std::thread thread_;
};

}  // namespace quillmoor::platform
