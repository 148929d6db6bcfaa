#include "app/shell/qt/event_proxy.hpp"

#include <QCoreApplication>

namespace quillmoor::shell {

QEvent::Type ShellQEvent::type() {
    static const auto registered = static_cast<QEvent::Type>(QEvent::registerEventType());
    return registered;
}

EventProxy::EventProxy(QObject* receiver) : shared_(std::make_shared<Shared>()) {
    shared_->receiver = receiver;
}

bool EventProxy::post(app::ShellEvent event) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->ended) return false;
    // The lock also keeps the receiver alive: the loop ends (and marks it) before
    // the receiver is destroyed.
    QCoreApplication::postEvent(shared_->receiver, new ShellQEvent(std::move(event)));
    return true;
}

void EventProxy::end() {
    std::lock_guard lock(shared_->mutex);
    shared_->ended = true;
}

}  // namespace quillmoor::shell
