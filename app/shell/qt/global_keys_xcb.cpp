/*
 * Follows key changes over a second X connection that a reader thread polls. The constructor
 * prepares connection, wake pipe and thread, or leaves the object idle; watch() then swaps the key
 * set, switches the raw events on or off and posts each key's present state, and run() posts the
 * changes after that. Both sides share the watched and held lists under one mutex.
 */
#include "app/shell/qt/global_keys_xcb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <QGuiApplication>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

namespace quillmoor::shell {
namespace {

struct FreeDeleter {
    void operator()(void* pointer) const { std::free(pointer); }
};

}  // namespace

XcbGlobalKeys::XcbGlobalKeys(app::EventSink& sink) : sink_(sink) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return;
    }
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_input_id);
    std::unique_ptr<xcb_input_xi_query_version_reply_t, FreeDeleter> version;
    if (extension && extension->present) {
        // The query also announces this client's XInput version, which the server expects before
        // events are selected on the connection.
        version.reset(xcb_input_xi_query_version_reply(connection, xcb_input_xi_query_version(connection, 2, 2),
                                                       nullptr));
    }
    const bool xi22 = version && (version->major_version > 2 ||
                                  (version->major_version == 2 && version->minor_version >= 2));
    const xcb_setup_t* setup = xcb_get_setup(connection);
    const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    // The pipe is made last, so a refusal by the earlier tests leaves both wake_ descriptors at
    // -1.
    if (!xi22 || screens.rem == 0 || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        xcb_disconnect(connection);
        return;
    }
    // These fields are filled before the thread starts, because run() reads them without the lock.
    connection_ = connection;
    root_ = screens.data->root;
    xinput_opcode_ = extension->major_opcode;
    thread_ = std::thread([this] { run(); });
}

XcbGlobalKeys::~XcbGlobalKeys() {
    // The thread still uses the connection and the pipe, so it is woken and joined before either
    // is closed.
    if (thread_.joinable()) {
        const char byte = 0;
        (void)!::write(wake_[1], &byte, 1);
        thread_.join();
    }
    if (connection_) xcb_disconnect(connection_);
    for (int descriptor : wake_) {
        if (descriptor >= 0) ::close(descriptor);
    }
}

void XcbGlobalKeys::select(bool raw_keys) {
    // The request reads its mask words directly behind the head, whose 1 counts them; a zero word
    // ends the selection.
    struct {
        xcb_input_event_mask_t head;
        std::uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
           raw_keys ? XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE : 0u};
    xcb_input_xi_select_events(connection_, root_, 1, &mask.head);
    xcb_flush(connection_);
}

void XcbGlobalKeys::watch(std::vector<std::uint32_t> native_codes) {
    if (!connection_) return;
    // Held across the keyboard query too, so the reader tests no event against half-updated lists.
    std::lock_guard lock(mutex_);
    watched_ = std::move(native_codes);
    if (watched_.empty()) {
        // Nothing asked of the X server any more; what is already on its way is
        // dropped by the reader.
        select(false);
        held_.clear();
        return;
    }
    select(true);
    // Keys pressed before the selection (held in the window while it lost the focus,
    // or released meanwhile) are read from the keyboard's state, after the selection,
    // so no change falls between the two: the state of every watched key, once.
    std::unique_ptr<xcb_query_keymap_reply_t, FreeDeleter> keymap(
        xcb_query_keymap_reply(connection_, xcb_query_keymap(connection_), nullptr));
    held_.clear();
    for (const std::uint32_t code : watched_) {
        // Each keycode is one bit of the keymap: 108 is bit 4 of byte 13. Without a reply, or from
        // 256 up, a key counts as released.
        const bool pressed = keymap && code < 256 && (keymap->keys[code / 8] & (1u << (code % 8))) != 0;
        if (pressed) held_.push_back(code);
        (void)sink_.post(app::GlobalKeyChanged{code, pressed});
    }
}

void XcbGlobalKeys::run() {
    pollfd descriptors[2] = {{xcb_get_file_descriptor(connection_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
        // Events already read off the socket come first.
        while (xcb_generic_event_t* raw = xcb_poll_for_event(connection_)) {
            std::unique_ptr<xcb_generic_event_t, FreeDeleter> event(raw);
            // The mask strips the top bit, which marks events sent by another client.
            if ((event->response_type & 0x7f) != XCB_GE_GENERIC) continue;
            const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event.get());
            if (generic->extension != xinput_opcode_) continue;
            if (generic->event_type != XCB_INPUT_RAW_KEY_PRESS && generic->event_type != XCB_INPUT_RAW_KEY_RELEASE) {
                continue;
            }
            const auto* key = reinterpret_cast<const xcb_input_raw_key_press_event_t*>(event.get());
            const std::uint32_t code = key->detail;
            const bool pressed = generic->event_type == XCB_INPUT_RAW_KEY_PRESS;
            {
                std::lock_guard lock(mutex_);
                if (std::find(watched_.begin(), watched_.end(), code) == watched_.end()) continue;
                // Auto-repeat sends presses without releases: only changes count.
                const auto held = std::find(held_.begin(), held_.end(), code);
                // A repeated press finds its code in held_ (true == true) and a release of a key
                // not held finds none (false == false); both are skipped.
                if (pressed == (held != held_.end())) continue;
                if (pressed) {
                    held_.push_back(code);
                } else {
                    held_.erase(held);
                }
            }
            (void)sink_.post(app::GlobalKeyChanged{code, pressed});
        }
        // A broken connection never recovers, so the thread ends here instead of polling it again.
        if (xcb_connection_has_error(connection_)) return;
        if (::poll(descriptors, 2, -1) < 0 && errno != EINTR) return;
        // The byte is left unread, since the first wake-up ends the thread.
        if (descriptors[1].revents != 0) return;
    }
}

}  // namespace quillmoor::shell
