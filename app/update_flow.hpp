// The update flow as the event loop drives it: when checks start and how they are
// throttled, the status record the page's overlay shows, and when a push opens the
// update dialog. Pure decisions: the caller supplies the clock and carries out the
// effects (running scripts, starting worker threads, ending the loop).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "updater/description.hpp"

namespace quillmoor::app {

using MonotonicTime = std::chrono::steady_clock::time_point;

inline constexpr auto kFirstTimerCheck = std::chrono::seconds(5);
inline constexpr auto kTimerPeriod = std::chrono::seconds(900);
inline constexpr auto kBackgroundThrottle = std::chrono::seconds(60);

// The phase of a check that did not get through (no answer, a refused or broken
// description); "error" is what failed while updating. The overlay titles the two
// differently.
inline constexpr std::string_view kCheckFailedPhase = "check_failed";
// The phase of the startup notice (the saved server address could not be used):
// nothing failed to update, so the overlay titles it apart from "error".
inline constexpr std::string_view kStartupNoticePhase = "notice";

struct UpdateStatus {
    std::string phase = "idle";
    std::string version;
    std::string notes;
    std::string message;
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
};

// Compact JSON, members in the order phase, version, notes, message, downloaded, total.
std::string update_status_json(const UpdateStatus& status);

// window.__quillmoorNativeUpdate?.(<status>,<show>);
std::string update_push_script(const UpdateStatus& status, bool show);

struct UpdateNotice {
    std::optional<std::string> last_announced_version;
    std::optional<MonotonicTime> last_check_started;
    bool page_ready = false;
    bool show_pending = false;
};

bool decide_show(UpdateNotice& notice, bool wanted, const std::optional<std::string>& version);
bool page_became_ready(UpdateNotice& notice, const std::optional<std::string>& version);

// What the flow asks of the shell.
class UpdateEffects {
public:
    virtual ~UpdateEffects() = default;
    virtual void push_update_status(const UpdateStatus& status, bool show) = 0;
    virtual void start_check_worker(bool interactive) = 0;
    virtual void start_install_worker(const updater::VerifiedUpdate& update) = 0;
    virtual void cancel_install_worker() = 0;
};

using CheckOutcome = Result<std::optional<updater::VerifiedUpdate>>;

class UpdateFlow {
public:
    explicit UpdateFlow(UpdateEffects& effects) : effects_(effects) {}

    void check_updates(bool interactive, MonotonicTime now);
    void check_result(const CheckOutcome& outcome, bool interactive);
    void install_update();
    // «Отменить» during the download: the worker stops, removes what it downloaded
    // and reports a failure, on which the dialog returns to the offer.
    void cancel_update();
    void download_progress(std::uint64_t downloaded, std::uint64_t total);
    void installing_started();
    // True when the install was handed off and the loop must end.
    [[nodiscard]] bool install_finished(const Result<void>& outcome);

    // The page reported "desktop_ready": shows the startup notice once, or what a
    // result that arrived while the page was not ready wanted to show.
    void desktop_ready(std::optional<std::string> startup_notice_message);
    // The shell navigated or reloaded the page.
    void page_left() { notice.page_ready = false; }

    // The loop's update state; only the loop's thread touches it.
    UpdateStatus status;
    UpdateNotice notice;
    std::optional<updater::VerifiedUpdate> available;
    bool installing = false;
    bool cancelling = false;
    bool check_running = false;
    bool check_requested = false;
    // A system package installed this copy: checks start no worker, and one that
    // someone asked for says that the package manager brings the updates.
    bool package_managed = false;

private:
    void push(bool show) { effects_.push_update_status(status, show); }
    void show_checking();

    UpdateEffects& effects_;
};

}  // namespace quillmoor::app
