// The update workers and the update timer on detached threads, for every shell: a
// check runs check_for_update once, an install downloads, verifies and hands off;
// the timer asks for a background check 5 seconds after start, then every 900
// seconds. All of them report only by posting to the event-loop proxy.
#pragma once

#include <memory>

#include "app/event_loop.hpp"
#include "updater/download.hpp"

namespace quillmoor::app {

class ThreadUpdateWorkers final : public UpdateWorkers {
public:
    // `proxy` is shared with every thread started here; it must stay usable (posting
    // fails once the loop has ended) for as long as any of them runs.
    explicit ThreadUpdateWorkers(std::shared_ptr<EventSink> proxy) : proxy_(std::move(proxy)) {}

    void start_check(bool interactive) override;
    void start_install(const updater::VerifiedUpdate& update) override;
    void cancel_install() override;

private:
    std::shared_ptr<EventSink> proxy_;
    // The running install's stop request, shared with its thread.
    std::shared_ptr<updater::CancelFlag> cancel_;
};

// Starts the detached timer thread; it ends when posting fails. False when the
// thread could not be started (which only costs the background checks).
bool start_update_timer(std::shared_ptr<EventSink> proxy);

}  // namespace quillmoor::app
