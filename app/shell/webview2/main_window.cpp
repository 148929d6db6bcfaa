/*
 * Creates the application's top-level window and turns its Win32 messages into the callbacks held
 * in events_. Sizes are given as logical client pixels and converted to outer window sizes for a
 * DPI, both at creation and when the system asks for the minimum. The window carries a pointer to
 * its MainWindow, stored during creation, by which the static procedure finds the object. A close
 * request is only reported; the window goes when its MainWindow is destroyed.
 */
#include "app/shell/webview2/main_window.hpp"

#include "app/roles.hpp"

namespace quillmoor::shell {
namespace {

namespace win32 = platform::win32;

constexpr wchar_t kClassName[] = L"QuillmoorMainWindow";
// Client-area sizes in logical pixels, where 96 DPI is a scale of one.
constexpr int kInitialWidth = 1180;
constexpr int kInitialHeight = 760;
constexpr int kMinimumWidth = 760;
constexpr int kMinimumHeight = 520;
// Both styles serve creation and the frame calculation; if the two differed, the client area would
// come out the wrong size.
constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW;
constexpr DWORD kExtendedStyle = WS_EX_APPWINDOW;

// MulDiv rounds to nearest and keeps a 64-bit intermediate: 1180 at 144 DPI gives 1180 * 144 / 96
// = 1770.
int scaled(int logical, UINT dpi) {
    return MulDiv(logical, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
}

// The outer size of a client area of `width` x `height` logical pixels at `dpi`.
SIZE window_size_for(int width, int height, UINT dpi) {
    RECT rect{0, 0, scaled(width, dpi), scaled(height, dpi)};
    if (!AdjustWindowRectExForDpi(&rect, kStyle, FALSE, kExtendedStyle, dpi)) {
        // Fallback with frame widths that ignore the given DPI; the client part stays scaled.
        AdjustWindowRectEx(&rect, kStyle, FALSE, kExtendedStyle);
    }
    // The frame pushes left and top below zero, so the size is the difference, not right and
    // bottom alone.
    return {rect.right - rect.left, rect.bottom - rect.top};
}

// The primary monitor's DPI: the window starts there (CW_USEDEFAULT).
UINT primary_monitor_dpi() {
    const HDC screen = GetDC(nullptr);
    if (screen == nullptr) return USER_DEFAULT_SCREEN_DPI;
    const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

UINT window_dpi(HWND window) {
    const UINT dpi = GetDpiForWindow(window);
    return dpi != 0 ? dpi : USER_DEFAULT_SCREEN_DPI;
}

}  // namespace

// Has to run before the process creates a window, as the awareness can't be set this way
// afterwards.
void make_process_dpi_aware() {
    // The manifest asks for it already; this covers a start without the manifest. A
    // refusal because the awareness is set is no failure.
    (void)SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
}

Result<std::unique_ptr<MainWindow>> MainWindow::create(bool hidden) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.style = CS_HREDRAW | CS_VREDRAW;
    window_class.lpfnWndProc = &MainWindow::window_procedure;
    window_class.hInstance = instance;
    window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    // Win32 takes a system colour index plus one as a brush, which keeps index zero distinct from
    // no brush.
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    window_class.lpszClassName = kClassName;
    if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return win32::last_error_failure();
    }
    // Made before the window, because messages sent inside CreateWindowExW already need the
    // object.
    std::unique_ptr<MainWindow> main_window(new MainWindow());
    const SIZE size = window_size_for(kInitialWidth, kInitialHeight, primary_monitor_dpi());
    const std::wstring title = win32::to_utf16(app::window_title());
    const HWND window = CreateWindowExW(kExtendedStyle, kClassName, title.c_str(), kStyle, CW_USEDEFAULT,
                                        CW_USEDEFAULT, size.cx, size.cy, nullptr, nullptr, instance,
                                        main_window.get());
    if (window == nullptr) {
        // Without a display (Wine without X) the system may give no error code at all.
        const DWORD code = GetLastError();
        if (code == ERROR_SUCCESS) return fail("Не удалось создать окно Quillmoor.");
        return with_context("Не удалось создать окно Quillmoor", win32::describe_error(code));
    }
    if (!hidden) {
        ShowWindow(window, SW_SHOWNORMAL);
        UpdateWindow(window);
        SetForegroundWindow(window);
    }
    return main_window;
}

MainWindow::~MainWindow() {
    if (window_ != nullptr) {
        // Detached first, so messages sent by DestroyWindow no longer reach the callbacks of an
        // object being destroyed.
        SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
        DestroyWindow(window_);
    }
}

RECT MainWindow::client_rect() const {
    RECT rect{};
    GetClientRect(window_, &rect);
    return rect;
}

LRESULT CALLBACK MainWindow::window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* created = reinterpret_cast<CREATESTRUCTW*>(lparam);
        auto* self = static_cast<MainWindow*>(created->lpCreateParams);
        // Stored here because handle() uses window_ for messages that arrive before
        // CreateWindowExW has returned.
        self->window_ = window;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // Covers messages before WM_NCCREATE, such as the first WM_GETMINMAXINFO, and those after the
    // destructor has detached the object.
    if (self == nullptr) return DefWindowProcW(window, message, wparam, lparam);
    return self->handle(message, wparam, lparam);
}

LRESULT MainWindow::handle(UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_GETMINMAXINFO: {
            // The minimum client area, in logical pixels at the window's own DPI.
            auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
            // At 120 DPI, 760 x 520 becomes a client area of 950 x 650, and the frame is added to
            // that. Recomputed on each request, so it follows the window to another monitor.
            const SIZE minimum = window_size_for(kMinimumWidth, kMinimumHeight, window_dpi(window_));
            limits->ptMinTrackSize.x = minimum.cx;
            limits->ptMinTrackSize.y = minimum.cy;
            return 0;
        }
        case WM_DPICHANGED: {
            // The suggested rectangle keeps the logical size on the new monitor.
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            // A changed size comes back as WM_SIZE, so the resized callback needs no call here.
            SetWindowPos(window_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                         suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_SIZE:
            // The callbacks may be unset, as they are while the window is being created. A
            // minimised window reports an empty client area.
            if (events_.resized) events_.resized(client_rect());
            return 0;
        case WM_MOVE:
            if (events_.moved) events_.moved();
            break;
        case WM_ACTIVATE:
            // Only the low word holds the activation state; the high word tells whether the window
            // is minimised. Default handling still follows, as it sets the keyboard focus.
            if (events_.focus_changed) events_.focus_changed(LOWORD(wparam) != WA_INACTIVE);
            break;
        case WM_CLOSE:
            // The shell decides; the window is never destroyed by the frame itself.
            if (events_.close_requested) events_.close_requested();
            // Returning here keeps the message from DefWindowProcW, which would destroy the
            // window. Without a callback, closing does nothing.
            return 0;
        default: break;
    }
    return DefWindowProcW(window_, message, wparam, lparam);
}

}  // namespace quillmoor::shell
