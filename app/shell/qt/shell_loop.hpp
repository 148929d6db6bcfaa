// Adapts Qt's event loop to the shell's handlers: posted ShellEvents, and the main
// window's close, focus and keyboard events.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include "app/event_loop.hpp"
#include "app/shell/qt/event_proxy.hpp"

namespace quillmoor::shell {

class ShellLoop final : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    ShellLoop();
    ~ShellLoop() override;

    EventProxy proxy() const { return proxy_; }

    // Starts handling: from now on posted events and the window's events reach the
    // state. The window's events are read through an application event filter so
    // that keys are seen before the web view consumes them.
    void attach(app::ShellState* state, QWidget* window);

    // Marks the proxy ended: posting fails from here on.
    void finish();

    // The display's own focus events of the main window (X11). The toolkit reports
    // a focus loss only after a short wait (in case the focus moves to another of
    // its windows); keys watched outside the window must not wait for that.
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void handle(const app::WindowEvent& event);
    void apply(app::ControlFlow flow);
    void track_keys(QEvent* event);
    void refresh_modifiers();
    static bool typing_into_text_field();

    EventProxy proxy_;
    app::ShellState* state_ = nullptr;
    QPointer<QWidget> window_;
    bool right_alt_is_altgr_ = false;
    bool ended_ = false;
};

}  // namespace quillmoor::shell
