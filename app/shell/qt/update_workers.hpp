// The update workers on detached threads: a check runs check_for_update once, an
// install downloads and verifies the release; both report only through the proxy.
#pragma once

#include "app/event_loop.hpp"
#include "app/shell/qt/event_proxy.hpp"
#include "updater/download.hpp"

#include <memory>

namespace quillmoor::shell {

class ThreadUpdateWorkers final : public app::UpdateWorkers {
public:
    explicit ThreadUpdateWorkers(EventProxy proxy) : proxy_(std::move(proxy)) {}

    void start_check(bool interactive) override;
    void start_install(const updater::VerifiedUpdate& update) override;
    void cancel_install() override;

private:
    EventProxy proxy_;
    // The running install's stop request, shared with its thread.
    std::shared_ptr<updater::CancelFlag> cancel_;
};

}  // namespace quillmoor::shell
