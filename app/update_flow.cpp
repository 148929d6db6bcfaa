#include "app/update_flow.hpp"

#include "common/json.hpp"
#include "common/version.hpp"
#include "updater/package_managed.hpp"

namespace quillmoor::app {
namespace {

constexpr std::string_view kChecking = "Связываемся с сервером обновлений…";
constexpr std::string_view kAvailable = "Новая версия готова к установке.";
constexpr std::string_view kDownloading = "Скачиваем и проверяем новую версию…";
constexpr std::string_view kInstalling = "Файл проверен. Подготавливаем перезапуск…";
constexpr std::string_view kCancelling = "Отменяем загрузку…";

std::string current_message() {
    return std::string("У тебя Quillmoor ") + std::string(running_version()) + ". Новых обновлений пока нет.";
}

}  // namespace

std::string update_status_json(const UpdateStatus& status) {
    json::Value record = json::Value::object();
    record["phase"] = status.phase;
    record["version"] = status.version;
    record["notes"] = status.notes;
    record["message"] = status.message;
    record["downloaded"] = status.downloaded;
    record["total"] = status.total;
    return json::write_compact(record);
}

std::string update_push_script(const UpdateStatus& status, bool show) {
    return "window.__quillmoorNativeUpdate?.(" + update_status_json(status) + "," + (show ? "true" : "false") + ");";
}

bool decide_show(UpdateNotice& notice, bool wanted, const std::optional<std::string>& version) {
    // 1. Not ready: remember the wish for the next "desktop_ready".
    if (!notice.page_ready) {
        notice.show_pending = notice.show_pending || wanted;
        return false;
    }
    // 2. Wanted.
    if (wanted) {
        if (version) notice.last_announced_version = version;
        return true;
    }
    // 3. Only a version not announced before opens the dialog by itself.
    if (!version) return false;
    if (notice.last_announced_version == version) return false;
    notice.last_announced_version = version;
    return true;
}

bool page_became_ready(UpdateNotice& notice, const std::optional<std::string>& version) {
    bool wanted = notice.show_pending;
    notice.page_ready = true;
    notice.show_pending = false;
    return decide_show(notice, wanted, version);
}

void UpdateFlow::show_checking() {
    status.phase = "checking";
    status.message = kChecking;
    if (!notice.page_ready) notice.show_pending = true;
    push(notice.page_ready);
}

void UpdateFlow::check_updates(bool interactive, MonotonicTime now) {
    // 1. Never during an install.
    if (installing) return;
    // The package manager updates this copy: nothing to fetch, and nothing to say
    // unless someone asked.
    if (package_managed) {
        if (!interactive) return;
        status = UpdateStatus{"idle", "", "", std::string(updater::kPackageManagedMessage), 0, 0};
        if (!notice.page_ready) notice.show_pending = true;
        push(notice.page_ready);
        return;
    }
    // 2. One worker at a time; an interactive request makes the running result visible.
    if (check_running) {
        if (!interactive) return;
        check_requested = true;
        show_checking();
        return;
    }
    // 3. Interactive checks are never throttled.
    if (interactive) {
        notice.last_check_started = now;
        check_running = true;
        show_checking();
        effects_.start_check_worker(true);
        return;
    }
    // 4. Background: at most one start per 60 whole seconds, and silent.
    if (notice.last_check_started &&
        std::chrono::duration_cast<std::chrono::seconds>(now - *notice.last_check_started) < kBackgroundThrottle)
        return;
    notice.last_check_started = now;
    check_running = true;
    effects_.start_check_worker(false);
}

void UpdateFlow::check_result(const CheckOutcome& outcome, bool interactive) {
    // 1.
    check_running = false;
    bool wanted = check_requested;
    check_requested = false;
    // 2. A failure shows only when someone asked for it, as a failed check: nothing
    // was being installed, and the dialog says so.
    if (!outcome) {
        if (interactive || wanted) {
            status.phase = std::string(kCheckFailedPhase);
            status.message = outcome.error();
            if (!notice.page_ready) notice.show_pending = true;
            push(notice.page_ready);
        }
        return;
    }
    // 3.
    wanted = wanted || interactive;
    const auto& found = *outcome;
    // 4. Nothing newer.
    if (!found) {
        available.reset();
        status = UpdateStatus{"current", "", "", current_message(), 0, 0};
        bool show = false;
        if (!notice.page_ready) {
            notice.show_pending = notice.show_pending || wanted;
        } else {
            show = wanted;
        }
        push(show);
        return;
    }
    // 5. A newer version.
    status = UpdateStatus{"available", found->payload.version, found->payload.notes, std::string(kAvailable), 0,
                           found->payload.size};
    available = *found;
    push(decide_show(notice, wanted, found->payload.version));
}

void UpdateFlow::install_update() {
    if (installing || check_running || !available) return;
    installing = true;
    status.phase = "downloading";
    status.downloaded = 0;
    status.message = kDownloading;
    push(true);
    effects_.start_install_worker(*available);
}

void UpdateFlow::cancel_update() {
    // Only the download can be stopped; once the file is checked the hand-off runs on.
    if (!installing || cancelling || status.phase != "downloading") return;
    cancelling = true;
    status.message = kCancelling;
    push(true);
    effects_.cancel_install_worker();
}

void UpdateFlow::download_progress(std::uint64_t downloaded, std::uint64_t total) {
    if (cancelling) return;  // late progress of a download that is being stopped
    status.downloaded = downloaded;
    status.total = total;
    status.message = "Скачано " + std::to_string(downloaded / 1000000) + " из " + std::to_string(total / 1000000) + " МБ";
    push(true);
}

void UpdateFlow::installing_started() {
    // The download had already finished when the cancel came: the install goes on.
    cancelling = false;
    status.phase = "installing";
    status.message = kInstalling;
    push(true);
}

bool UpdateFlow::install_finished(const Result<void>& outcome) {
    // Handed off: the apply helper waits for this process to end.
    if (outcome) return true;
    installing = false;
    if (cancelling && available) {
        // Stopped on request: back to the offer, as before «Обновить сейчас».
        cancelling = false;
        status = UpdateStatus{"available", available->payload.version, available->payload.notes, std::string(kAvailable),
                              0, available->payload.size};
        push(true);
        return false;
    }
    cancelling = false;
    status.phase = "error";
    status.message = outcome.error();
    push(true);
    return false;
}

void UpdateFlow::desktop_ready(std::optional<std::string> startup_notice_message) {
    if (startup_notice_message) {
        (void)page_became_ready(notice, std::nullopt);
        status.phase = std::string(kStartupNoticePhase);
        status.message = std::move(*startup_notice_message);
        push(true);
        return;
    }
    std::optional<std::string> version;
    if (status.phase == "available") version = status.version;
    push(page_became_ready(notice, version));
}

}  // namespace quillmoor::app
