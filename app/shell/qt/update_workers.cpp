#include "app/shell/qt/update_workers.hpp"

#include <system_error>
#include <thread>

#include "updater/check.hpp"
#include "updater/download.hpp"
#include "updater/handoff.hpp"

namespace quillmoor::shell {
namespace {

// A thread that cannot start leaves the loop's flag set, as if the worker never
// reported; nothing else is reported.
template <typename Body>
void run_detached(Body&& body) {
    try {
        std::thread(std::forward<Body>(body)).detach();
    } catch (const std::system_error&) {
    }
}

}  // namespace

void ThreadUpdateWorkers::start_check(bool interactive) {
    run_detached([proxy = proxy_, interactive]() mutable {
        auto outcome = updater::check_for_update();
        // A loop that has ended no longer wants the answer.
        (void)proxy.post(app::CheckResult{std::move(outcome), interactive});
    });
}

void ThreadUpdateWorkers::start_install(const updater::VerifiedUpdate& update) {
    cancel_ = std::make_shared<updater::CancelFlag>(false);
    run_detached([proxy = proxy_, update, cancel = cancel_]() mutable {
        auto prepared = updater::download_update(
            update,
            [&proxy](std::uint64_t downloaded, std::uint64_t total) {
                (void)proxy.post(app::DownloadProgress{downloaded, total});
            },
            *cancel);
        if (!prepared) {
            (void)proxy.post(app::InstallFinished{fail(prepared.error())});
            return;
        }
        // Cancelled just as the last bytes arrived: the finished download goes too.
        if (cancel->load()) {
            updater::remove_job_folder(prepared->job_folder);
            (void)proxy.post(app::InstallFinished{fail(std::string(updater::kDownloadCancelled))});
            return;
        }
        (void)proxy.post(app::Installing{});
        auto handed_off = updater::hand_off_to_apply_helper(*prepared);
        (void)proxy.post(app::InstallFinished{std::move(handed_off)});
    });
}

void ThreadUpdateWorkers::cancel_install() {
    if (cancel_) cancel_->store(true);
}

}  // namespace quillmoor::shell
