#include "app/update_flow.hpp"

#include "common/json.hpp"

namespace quillmoor::app {
namespace {

constexpr std::string_view kChecking = "Связываемся с сервером обновлений…";
constexpr std::string_view kAvailable = "Новая версия готова к установке.";
constexpr std::string_view kDownloading = "Скачиваем и проверяем новую версию…";
constexpr std::string_view kInstalling = "Файл проверен. Подготавливаем перезапуск…";

std::string current_message() {
    return std::string("У тебя Quillmoor ") + QM_VERSION + ". Новых обновлений пока нет.";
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

std::string update_delivery_script(const UpdateStatus& status, bool show) {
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
    status_.phase = "checking";
    status_.message = kChecking;
    if (!notice_.page_ready) notice_.show_pending = true;
    push(notice_.page_ready);
}

void UpdateFlow::check_updates(bool interactive, MonotonicTime now) {
    // 1. Never during an install.
    if (installing_) return;
    // 2. One worker at a time; an interactive request makes the running result visible.
    if (check_running_) {
        if (!interactive) return;
        check_requested_ = true;
        show_checking();
        return;
    }
    // 3. Interactive checks are never throttled.
    if (interactive) {
        notice_.last_check_started = now;
        check_running_ = true;
        show_checking();
        effects_.start_check_worker(true);
        return;
    }
    // 4. Background: at most one start per 60 whole seconds, and silent.
    if (notice_.last_check_started &&
        std::chrono::duration_cast<std::chrono::seconds>(now - *notice_.last_check_started) < kBackgroundThrottle)
        return;
    notice_.last_check_started = now;
    check_running_ = true;
    effects_.start_check_worker(false);
}

void UpdateFlow::check_result(const CheckOutcome& outcome, bool interactive) {
    // 1.
    check_running_ = false;
    bool wanted = check_requested_;
    check_requested_ = false;
    // 2. A failure shows only when someone asked for it.
    if (!outcome) {
        if (interactive || wanted) {
            status_.phase = "error";
            status_.message = outcome.error();
            if (!notice_.page_ready) notice_.show_pending = true;
            push(notice_.page_ready);
        }
        return;
    }
    // 3.
    wanted = wanted || interactive;
    const auto& found = *outcome;
    // 4. Nothing newer.
    if (!found) {
        available_.reset();
        status_ = UpdateStatus{"current", "", "", current_message(), 0, 0};
        bool show = false;
        if (!notice_.page_ready) {
            notice_.show_pending = notice_.show_pending || wanted;
        } else {
            show = wanted;
        }
        push(show);
        return;
    }
    // 5. A newer version.
    status_ = UpdateStatus{"available", found->payload.version, found->payload.notes, std::string(kAvailable), 0,
                           found->payload.size};
    available_ = *found;
    push(decide_show(notice_, wanted, found->payload.version));
}

void UpdateFlow::install_update() {
    if (installing_ || check_running_ || !available_) return;
    installing_ = true;
    status_.phase = "downloading";
    status_.downloaded = 0;
    status_.message = kDownloading;
    push(true);
    effects_.start_install_worker(*available_);
}

void UpdateFlow::download_progress(std::uint64_t downloaded, std::uint64_t total) {
    status_.downloaded = downloaded;
    status_.total = total;
    status_.message = "Скачано " + std::to_string(downloaded / 1000000) + " из " + std::to_string(total / 1000000) + " МБ";
    push(true);
}

void UpdateFlow::installing_started() {
    status_.phase = "installing";
    status_.message = kInstalling;
    push(true);
}

void UpdateFlow::install_finished(const Result<void>& outcome) {
    if (outcome) {
        effects_.exit_loop();
        return;
    }
    installing_ = false;
    status_.phase = "error";
    status_.message = outcome.error();
    push(true);
}

void UpdateFlow::desktop_ready(std::optional<std::string> startup_notice_message) {
    if (startup_notice_message) {
        (void)page_became_ready(notice_, std::nullopt);
        status_.phase = "error";
        status_.message = std::move(*startup_notice_message);
        push(true);
        return;
    }
    std::optional<std::string> version;
    if (status_.phase == "available") version = status_.version;
    push(page_became_ready(notice_, version));
}

}  // namespace quillmoor::app
