#include "updater/receipt.hpp"

#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <system_error>

#include "common/utf8_path.hpp"
#include "common/json.hpp"
#include "common/version.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/update_files.hpp"
#include "updater/download.hpp"
#include "updater/relay_system.hpp"

namespace quillmoor::updater {
namespace {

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

Result<void> create_and_flush(const std::filesystem::path& path, std::string_view bytes) {
    auto file = platform::create_new_file(path);
    if (!file) return with_context("Не удалось сохранить состояние обновления", file.error());
    Result<void> done = file->write_all(std::as_bytes(std::span(bytes.data(), bytes.size())));
    if (done) done = file->sync();
    Result<void> closed = file->close();
    if (done && !closed) done = closed;
    if (!done) return with_context("Не удалось завершить запись состояния обновления", done.error());
    return {};
}

}  // namespace

namespace {

struct CapturedReceipt {
    std::mutex mutex;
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

void write_startup_receipt() { write_startup_receipt_from(take_receipt_variable()); }

void write_startup_receipt_from(const std::optional<std::string>& value) {
    if (!value) return;
    // Test builds may stop here, as a new version killed before it confirms.
    system_relay().step_done("receipt-writing");
    (void)write_startup_receipt_at(path_from_utf8(*value));
}

Result<void> write_startup_receipt_at(const std::filesystem::path& receipt_path) {
    if (!receipt_path.has_parent_path()) return fail(std::string(kInvalidReceipt));
    QM_TRY(auto job, platform::canonical_path(receipt_path.parent_path()));
    if (receipt_path.filename() != kReceiptFileName) return fail(std::string(kOutsideFolder));
    QM_TRY(auto updates, updates_folder());
    // path equality compares component by component.
    if (job.parent_path() != updates) return fail(std::string(kOutsideFolder));
    QM_TRY(auto bytes, receipt_json());
    return create_and_flush(job / kReceiptFileName, bytes);
}

}  // namespace quillmoor::updater
