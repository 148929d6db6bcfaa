#include "app/update_workers.hpp"

#include <system_error>
#include <thread>

#include "platform/threads.hpp"
#include "updater/check.hpp"
#include "updater/handoff.hpp"

namespace quillmoor::app {
namespace {

// A thread that cannot start leaves the loop's flag set, as if the worker never
// reported; nothing else is reported.
template <typename Body>
bool run_detached(Body&& body) {
    try {
        std::thread(std::forward<Body>(body)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace

void ThreadUpdateWorkers::start_check(bool interactive) {
    (void)run_detached([proxy = proxy_, interactive] {
        auto outcome = updater::check_for_update();
        // A loop that has ended no longer wants the answer.
        (void)proxy->post(CheckResult{std::move(outcome), interactive});
    });
}

void ThreadUpdateWorkers::start_install(const updater::VerifiedUpdate& update) {
    cancel_ = std::make_shared<updater::CancelFlag>(false);
    (void)run_detached([proxy = proxy_, update, cancel = cancel_] {
        auto prepared = updater::download_update(
            update,
            [&proxy](std::uint64_t downloaded, std::uint64_t total) {
                (void)proxy->post(DownloadProgress{downloaded, total});
            },
            *cancel);
        if (!prepared) {
            (void)proxy->post(InstallFinished{fail(prepared.error())});
            return;
        }
        // Cancelled just as the last bytes arrived: the finished download goes too.
        if (cancel->load()) {
            updater::remove_job_folder(prepared->job_folder);
            (void)proxy->post(InstallFinished{fail(std::string(updater::kDownloadCancelled))});
            return;
        }
        (void)proxy->post(Installing{});
        auto handed_off = updater::hand_off_to_apply_helper(*prepared);
        (void)proxy->post(InstallFinished{std::move(handed_off)});
    });
}

void ThreadUpdateWorkers::cancel_install() {
    if (cancel_) cancel_->store(true);
}

bool start_update_timer(std::shared_ptr<EventSink> proxy) {
    return run_detached([proxy = std::move(proxy)] {
        platform::name_current_thread("qm-update-timer");
        std::this_thread::sleep_for(kFirstTimerCheck);
        while (proxy->post(CheckUpdates{false})) std::this_thread::sleep_for(kTimerPeriod);
    });
}

}  // namespace quillmoor::app
