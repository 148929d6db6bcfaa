#include "platform/windows/global_keys_windows.hpp"

#include <algorithm>
#include <future>

#include "platform/threads.hpp"
#include "platform/windows/win32.hpp"

namespace quillmoor::platform {
namespace {

constexpr wchar_t kWindowClass[] = L"QuillmoorGlobalKeys";
// wParam unused, lParam: the std::vector<std::uint32_t> of codes to watch.
constexpr UINT kWatchMessage = WM_APP + 1;

// The keyboard on the generic desktop page (HID usage page 1, usage 6).
constexpr USHORT kGenericDesktop = 0x01;
constexpr USHORT kKeyboard = 0x06;

constexpr std::uint16_t kExtended = 0xE000;
constexpr std::uint16_t kOverrun = 0xFF;  // KEYBOARD_OVERRUN_MAKE_CODE
constexpr std::uint16_t kFakeKey = 0xFF;  // the virtual key of an escaped sequence's filler

// The virtual key GetAsyncKeyState knows the key at `code` by, in the current layout.
UINT virtual_key(std::uint32_t code) {
    // Raw Input, like the key table, gives Pause the code 0x45 and NumLock the code
    // 0xE045, the other way round from the layout's table.
    if (code == 0x45) return VK_PAUSE;
    if (code == (kExtended | 0x45)) return VK_NUMLOCK;
    return MapVirtualKeyW(code, MAPVK_VSC_TO_VK_EX);
}

}  // namespace

std::optional<RawKey> raw_key(std::uint16_t make_code, std::uint16_t flags, std::uint16_t virtual_key_code) {
    if (make_code == kOverrun || make_code == 0 || virtual_key_code == kFakeKey) return std::nullopt;
    const bool pressed = (flags & RI_KEY_BREAK) == 0;
    // Pause comes as E1 1D, then 45 (a fake key, dropped above on most systems).
    if ((flags & RI_KEY_E1) != 0) {
        if (virtual_key_code == VK_PAUSE) return RawKey{0x45, pressed};
        return std::nullopt;
    }
    if (virtual_key_code == VK_PAUSE) return RawKey{0x45, pressed};
    // NumLock shares Pause's make code and comes without the E0 flag.
    if (virtual_key_code == VK_NUMLOCK) return RawKey{kExtended | 0x45u, pressed};
    std::uint32_t code = make_code;
    if ((flags & RI_KEY_E0) != 0) code |= kExtended;
    return RawKey{code, pressed};
}

struct RawInputGlobalKeys::State {
    explicit State(app::EventSink& events) : sink(events) {}

    app::EventSink& sink;
    HWND window = nullptr;
    bool registered = false;
    std::vector<std::uint32_t> watched;
    std::vector<std::uint32_t> held;

    bool register_keyboard(bool on) {
        RAWINPUTDEVICE device{};
        device.usUsagePage = kGenericDesktop;
        device.usUsage = kKeyboard;
        device.dwFlags = on ? RIDEV_INPUTSINK : RIDEV_REMOVE;
        device.hwndTarget = on ? window : nullptr;
        return RegisterRawInputDevices(&device, 1, sizeof device) != FALSE;
    }

    void watch(std::vector<std::uint32_t> codes) {
        watched = std::move(codes);
        held.clear();
        if (watched.empty()) {
            // Nothing asked of the system any more; what is already queued is dropped
            // by the reader.
            if (registered && register_keyboard(false)) registered = false;
            return;
        }
        if (!registered) registered = register_keyboard(true);
        // Keys pressed before the registration (held in the window while it lost the
        // focus, or released meanwhile) are read after it, so no change falls between
        // the two: the state of every watched key, once.
        for (const std::uint32_t code : watched) {
            const UINT key = virtual_key(code);
            const bool pressed = key != 0 && (GetAsyncKeyState(static_cast<int>(key)) & 0x8000) != 0;
            if (pressed) held.push_back(code);
            (void)sink.post(app::GlobalKeyChanged{code, pressed});
        }
    }

    void input(HRAWINPUT handle) {
        RAWINPUT data{};
        UINT size = sizeof data;
        if (GetRawInputData(handle, RID_INPUT, &data, &size, sizeof(RAWINPUTHEADER)) == static_cast<UINT>(-1)) return;
        if (data.header.dwType != RIM_TYPEKEYBOARD) return;
        const RAWKEYBOARD& keyboard = data.data.keyboard;
        const auto key = raw_key(keyboard.MakeCode, keyboard.Flags, keyboard.VKey);
        if (!key || std::find(watched.begin(), watched.end(), key->code) == watched.end()) return;
        // Auto-repeat sends presses without releases: only changes count.
        const auto was_held = std::find(held.begin(), held.end(), key->code);
        if (key->pressed == (was_held != held.end())) return;
        if (key->pressed) {
            held.push_back(key->code);
        } else {
            held.erase(was_held);
        }
        (void)sink.post(app::GlobalKeyChanged{key->code, key->pressed});
    }

    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            auto* state = static_cast<State*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
        }
        auto* state = reinterpret_cast<State*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (state != nullptr) {
            switch (message) {
                case kWatchMessage:
                    state->watch(std::move(*reinterpret_cast<std::vector<std::uint32_t>*>(lparam)));
                    return 0;
                case WM_INPUT:
                    state->input(reinterpret_cast<HRAWINPUT>(lparam));
                    break;  // the system cleans up in DefWindowProc
                case WM_CLOSE:
                    DestroyWindow(window);
                    return 0;
                case WM_DESTROY:
                    if (state->registered) state->register_keyboard(false);
                    state->registered = false;
                    PostQuitMessage(0);
                    return 0;
                default:
                    break;
            }
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }
};

RawInputGlobalKeys::RawInputGlobalKeys(app::EventSink& sink) : state_(std::make_unique<State>(sink)) {
    std::promise<HWND> made;
    auto ready = made.get_future();
    // The thread owns the promise: it may still be inside set_value when this returns.
    thread_ = std::thread([this, made = std::move(made)]() mutable {
        name_current_thread("Quillmoor keys");
        const HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW type{};
        type.cbSize = sizeof type;
        type.lpfnWndProc = &State::procedure;
        type.hInstance = instance;
        type.lpszClassName = kWindowClass;
        // A second source in the same process finds the class already there.
        if (RegisterClassExW(&type) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            made.set_value(nullptr);
            return;
        }
        HWND window = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance,
                                      state_.get());
        state_->window = window;
        made.set_value(window);
        if (window == nullptr) return;
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    });
    window_ = ready.get();
    if (window_ == nullptr) thread_.join();
}

RawInputGlobalKeys::~RawInputGlobalKeys() {
    if (!thread_.joinable()) return;
    PostMessageW(window_, WM_CLOSE, 0, 0);
    thread_.join();
}

void RawInputGlobalKeys::watch(std::vector<std::uint32_t> native_codes) {
    if (window_ == nullptr) return;
    // Sent, not posted: the keys' thread never waits on the caller, and the state
    // report is on its way when this returns.
    SendMessageW(window_, kWatchMessage, 0, reinterpret_cast<LPARAM>(&native_codes));
}

}  // namespace quillmoor::platform
