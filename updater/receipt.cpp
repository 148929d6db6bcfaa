/*
 * Confirms a new version's start to the apply helper and then finds out whether that helper has
 * ended. The receipt path comes from an environment variable held in one mutex-guarded capture;
 * taking it out lets a single call use it, and the path is checked against the updates folder
 * before a file is created. The returned job folder is what wait_until_kept needs: it polls
 * job_helper_runs, which looks for the helper's executable among the running processes.
 */
#include "updater/receipt.hpp"

#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <system_error>
#include <thread>

#include "common/utf8_path.hpp"
#include "common/json.hpp"
#include "common/version.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/update_files.hpp"
#include "updater/confirm.hpp"
#include "updater/download.hpp"
#include "updater/handoff.hpp"
#include "updater/relay_system.hpp"
#include "updater/update_platform.hpp"

namespace quillmoor::updater {
namespace {

static_assert(kRelayOutcomeLimit > kReceiptLimit, "the new version waits longer than the helper decides");

constexpr std::string_view kInvalidReceipt = "Некорректное подтверждение обновления.";
constexpr std::string_view kOutsideFolder = "Подтверждение обновления находится вне папки Quillmoor.";

Result<std::string> receipt_json() {
    QM_TRY(auto executable, platform::current_executable());
    json::Value receipt = json::Value::object();
    receipt["version"] = std::string(running_version());
    receipt["processId"] = platform::current_process_id();
    receipt["executable"] = utf8_of(executable);
    try {
        // Strict: a path that is not valid UTF-8 fails instead of being altered.
        return receipt.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception& error) {
        return fail(error.what());
    }
}

std::string lower_ascii(std::string text) {
    for (char& c : text) {
        // Bytes outside A to Z stay as they are, so multi-byte UTF-8 characters are not damaged.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

Result<void> create_and_flush(const std::filesystem::path& path, std::string_view bytes) {
    auto file = platform::create_new_file(path);
    if (!file) return with_context("Не удалось сохранить состояние обновления", file.error());
    Result<void> done = file->write_all(std::as_bytes(std::span(bytes.data(), bytes.size())));
    if (done) done = file->sync();
    // The file is closed even when writing or flushing failed, and a close failure is reported
    // only if there was no earlier error.
    Result<void> closed = file->close();
    if (done && !closed) done = closed;
    if (!done) return with_context("Не удалось завершить запись состояния обновления", done.error());
    return {};
}

}  // namespace

namespace {

struct CapturedReceipt {
    std::mutex mutex;
    // Tells a variable not read yet from one that was absent or already taken; value is empty in
    // all three cases.
    bool captured = false;
    std::optional<std::string> value;
};

CapturedReceipt& captured_receipt() {
    static CapturedReceipt captured;
    return captured;
}

// The variable's value, taken out of the capture so that it is used once.
std::optional<std::string> take_receipt_variable() {
    auto& captured = captured_receipt();
    std::lock_guard lock(captured.mutex);
    if (!captured.captured) {
        captured.value = platform::get_env(kReceiptVariable);
        captured.captured = true;
    }
    // captured stays true, so a second call finds nothing and does not read the environment again.
    return std::exchange(captured.value, std::nullopt);
}

}  // namespace

void capture_receipt_variable() {
    auto& captured = captured_receipt();
    std::lock_guard lock(captured.mutex);
    if (captured.captured) return;
    captured.value = platform::get_env(kReceiptVariable);
    captured.captured = true;
}

std::optional<std::filesystem::path> write_startup_receipt() {
    return write_startup_receipt_from(take_receipt_variable());
}

std::optional<std::filesystem::path> write_startup_receipt_from(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    // Test builds may stop here, as a new version killed before it confirms.
    system_relay().step_done("receipt-writing");
    auto job = write_startup_receipt_at(path_from_utf8(*value));
    if (!job) return std::nullopt;
    return std::move(job).value();
}

Result<std::filesystem::path> write_startup_receipt_at(const std::filesystem::path& receipt_path) {
    if (!receipt_path.has_parent_path()) return fail(std::string(kInvalidReceipt));
    // The folder is resolved rather than the receipt itself, which normally does not exist yet.
    QM_TRY(auto job, platform::canonical_path(receipt_path.parent_path()));
    if (receipt_path.filename() != kReceiptFileName) return fail(std::string(kOutsideFolder));
    // For updates/job-1/startup-ok.json the folder's parent is updates and passes; a receipt
    // directly in updates or two levels down is refused.
    QM_TRY(auto updates, updates_folder());
    // path equality compares component by component.
    if (job.parent_path() != updates) return fail(std::string(kOutsideFolder));
    QM_TRY(auto bytes, receipt_json());
    if (auto written = create_and_flush(job / kReceiptFileName, bytes); !written) return fail(written.error());
    return job;
}

bool job_helper_runs(const std::filesystem::path& job) {
    const std::string suffix(kDefaultUpdatePlatform.executable_suffix);
    const std::filesystem::path helper = job / (std::string(kHelperBaseName) + suffix);
    auto own = platform::current_executable();
    // Without its own path the function cannot check the process list, so it gives the answer that
    // keeps the caller waiting.
    if (!own) return true;
    // Only names that may be one of the two are made canonical (Windows spells a file
    // name in any case).
    const std::string helper_name = lower_ascii(utf8_of(helper.filename()));
    const std::string own_name = lower_ascii(utf8_of(own->filename()));
    bool saw_own = false;
    for (const std::filesystem::path& running : platform::running_executables()) {
        const std::string name = lower_ascii(utf8_of(running.filename()));
        if (name != helper_name && name != own_name) continue;
        auto canonical = platform::canonical_path(running);
        const std::filesystem::path& file = canonical ? *canonical : running;
        // helper is compared as built, so job has to be canonical already, as
        // write_startup_receipt_at returns it.
        if (file == helper) return true;
        if (file == *own) saw_own = true;
    }
    return !saw_own;
}

bool wait_until_kept(const std::function<bool()>& helper_runs, std::chrono::milliseconds limit,
                     std::chrono::milliseconds poll) {
    // A steady clock keeps the limit independent of changes to the system time.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The question comes before the deadline check, so even a limit of zero asks once. With a
        // limit of 1000 ms, a poll of 250 ms and quick answers, it asks at about 0, 250, 500, 750
        // and 1000 ms.
        if (!helper_runs()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(poll);
    }
}

bool wait_until_kept(const std::filesystem::path& job) {
    return wait_until_kept([&job] { return job_helper_runs(job); }, kRelayOutcomeLimit, kRelayOutcomePoll);
}

}  // namespace quillmoor::updater
