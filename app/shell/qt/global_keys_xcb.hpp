// Keys outside the window on X11: XInput 2 raw key events on the root window, read
// on a thread of its own over a connection of its own. Raw events are copies: the
// key still goes to the focused program (nothing is grabbed). They are selected only
// while a key is watched (the loop watches none while the window has the focus).
// Only the watched keycodes leave the thread, as GlobalKeyChanged events; every other
// key is dropped where it is read.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/global_keys.hpp"
#include "app/shell_event.hpp"

struct xcb_connection_t;

namespace quillmoor::shell {

class XcbGlobalKeys final : public app::GlobalKeySource {
public:
    // Unavailable (and idle) unless the shell runs on X11 with XInput 2.2 or later;
    // on Wayland keys outside the window are out of a client's reach.
    explicit XcbGlobalKeys(app::EventSink& sink);
    ~XcbGlobalKeys() override;
    XcbGlobalKeys(const XcbGlobalKeys&) = delete;
    XcbGlobalKeys& operator=(const XcbGlobalKeys&) = delete;

    bool available() const override { return connection_ != nullptr; }
    void watch(std::vector<std::uint32_t> native_codes) override;

private:
    void run();
    void select(bool raw_keys);

    app::EventSink& sink_;
    xcb_connection_t* connection_ = nullptr;
    std::uint32_t root_ = 0;
    std::uint8_t xinput_opcode_ = 0;
    int wake_[2] = {-1, -1};
    std::mutex mutex_;
    std::vector<std::uint32_t> watched_;
    std::vector<std::uint32_t> held_;
    std::thread thread_;
};

}  // namespace quillmoor::shell
