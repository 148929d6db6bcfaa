#include "app/shell/qt/shell_loop.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QInputMethodQueryEvent>
#include <QKeyEvent>
#include <QWindow>
#include <xcb/xcb.h>

#include "app/shell/qt/keys.hpp"

namespace quillmoor::shell {
namespace {

app::Modifiers modifiers_from(Qt::KeyboardModifiers qt, bool altgr) {
    return app::Modifiers{
        .shift = qt.testFlag(Qt::ShiftModifier),
        .control = qt.testFlag(Qt::ControlModifier),
        .alt = qt.testFlag(Qt::AltModifier),
        .super = qt.testFlag(Qt::MetaModifier),
        .altgr = altgr,
    };
}

}  // namespace

ShellLoop::ShellLoop() : proxy_(this) {}

ShellLoop::~ShellLoop() {
    finish();
    if (qApp) {
        qApp->removeEventFilter(this);
        qApp->removeNativeEventFilter(this);
    }
}

void ShellLoop::attach(app::ShellState* state, QWidget* window) {
    state_ = state;
    window_ = window;
    qApp->installEventFilter(this);
    qApp->installNativeEventFilter(this);
}

bool ShellLoop::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
    if (type != "xcb_generic_event_t" || !state_ || ended_ || !window_) return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const std::uint8_t kind = event->response_type & 0x7f;
    if (kind != XCB_FOCUS_IN && kind != XCB_FOCUS_OUT) return false;
    // Focus-in and focus-out events share one layout.
    const auto* focus = reinterpret_cast<const xcb_focus_in_event_t*>(event);
    const WId own = window_->internalWinId();
    if (own == 0 || focus->event != own) return false;
    // Moves inside the window and the pointer's own focus changes are no change.
    if (focus->detail == XCB_NOTIFY_DETAIL_POINTER || focus->detail == XCB_NOTIFY_DETAIL_INFERIOR) return false;
    // A keyboard grab (a window switcher's, say) takes the keys away like a focus
    // change does; its end gives them back.
    if (kind == XCB_FOCUS_OUT) {
        handle(app::FocusLost{});
    } else {
        handle(app::FocusGained{});
    }
    return false;  // the toolkit handles it as usual
}

void ShellLoop::finish() {
    ended_ = true;
    proxy_.end();
}

bool ShellLoop::event(QEvent* event) {
    if (event->type() != ShellQEvent::type()) return QObject::event(event);
    if (state_ && !ended_) apply(app::handle_shell_event(*state_, static_cast<ShellQEvent*>(event)->shell_event));
    return true;
}

bool ShellLoop::eventFilter(QObject* watched, QEvent* event) {
    if (!state_ || ended_ || !window_) return false;
    if (watched == window_) {
        switch (event->type()) {
            case QEvent::Close:
                // No confirmation, also while a download or install runs.
                event->accept();
                handle(app::CloseRequested{});
                return true;
            case QEvent::WindowActivate:
                // Keys pressed or released while another window had the focus never
                // reached us: the state is read afresh from the display.
                refresh_modifiers();
                handle(app::FocusGained{});
                break;
            case QEvent::WindowDeactivate: handle(app::FocusLost{}); break;
            default: break;
        }
        return false;
    }
    // Every key event reaches the window's QWindow first, and only once; the focus
    // widget inside the web view gets it afterwards.
    if ((event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) &&
        watched == window_->windowHandle()) {
        track_keys(event);
    }
    return false;
}

void ShellLoop::track_keys(QEvent* event) {
    auto* key = static_cast<QKeyEvent*>(event);
    const bool press = event->type() == QEvent::KeyPress;
    const auto code = key->nativeScanCode();
    if (is_right_alt(code) && !key->isAutoRepeat()) {
        // The layout decides whether right Alt is AltGr (ISO_Level3_Shift).
        right_alt_is_altgr_ = press && key->key() == Qt::Key_AltGr;
    }
    const app::Modifiers modifiers = modifiers_from(key->modifiers(), right_alt_is_altgr_);
    if (!(modifiers == state_->modifiers)) handle(app::ModifiersChanged{modifiers});
    if (press) {
        handle(app::KeyPressed{physical_key(code), key->isAutoRepeat(), code, typing_into_text_field()});
    } else if (!key->isAutoRepeat()) {
        handle(app::KeyReleased{physical_key(code)});
    }
}

// Whether the page's focused element takes text: the web view then has the input
// method enabled (text inputs, text areas, editable content).
bool ShellLoop::typing_into_text_field() {
    QObject* focus = QGuiApplication::focusObject();
    if (!focus) return false;
    QInputMethodQueryEvent query(Qt::ImEnabled);
    QCoreApplication::sendEvent(focus, &query);
    return query.value(Qt::ImEnabled).toBool();
}

void ShellLoop::refresh_modifiers() {
    const auto qt = QGuiApplication::queryKeyboardModifiers();
    // AltGr (ISO_Level3_Shift) is the only modifier that Qt reports as group switch.
    right_alt_is_altgr_ = qt.testFlag(Qt::GroupSwitchModifier);
    const app::Modifiers modifiers = modifiers_from(qt, right_alt_is_altgr_);
    if (!(modifiers == state_->modifiers)) handle(app::ModifiersChanged{modifiers});
}

void ShellLoop::handle(const app::WindowEvent& event) {
    apply(app::handle_window_event(*state_, event));
}

void ShellLoop::apply(app::ControlFlow flow) {
    if (flow != app::ControlFlow::Exit || ended_) return;
    finish();
    QCoreApplication::exit(0);
}

}  // namespace quillmoor::shell
