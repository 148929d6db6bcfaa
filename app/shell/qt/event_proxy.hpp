// The event-loop proxy on top of Qt's event queue: any thread posts a ShellEvent as
// a custom QEvent (QCoreApplication::postEvent is thread safe and keeps each
// poster's order); once the loop has ended, posting fails.
#pragma once

#include <memory>
#include <mutex>

#include <QEvent>
#include <QObject>

#include "app/shell_event.hpp"

namespace quillmoor::shell {

class ShellQEvent final : public QEvent {
public:
    explicit ShellQEvent(app::ShellEvent event) : QEvent(type()), shell_event(std::move(event)) {}
    static QEvent::Type type();

    app::ShellEvent shell_event;
};

// Copies share one queue end; hand a copy to every thread that posts.
class EventProxy final : public app::EventSink {
public:
    explicit EventProxy(QObject* receiver);
    bool post(app::ShellEvent event) override;
    // Called when the loop stops; every later post fails.
    void end();

private:
    struct Shared {
        std::mutex mutex;
        QObject* receiver = nullptr;
        bool ended = false;
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace quillmoor::shell
