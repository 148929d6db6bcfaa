#include "updater/receipt.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "common/json.hpp"
#include "platform/files.hpp"
#include "updater/download.hpp"

namespace quillmoor::updater {
namespace {

constexpr std::string_view kInvalidReceipt = "Некорректное подтверждение обновления.";
constexpr std::string_view kOutsideFolder = "Подтверждение обновления находится вне папки Quillmoor.";

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
    std::error_code error;
    auto resolved = std::filesystem::canonical(path, error);
    if (error) return fail(error.message());
    return resolved;
}

Result<std::string> receipt_json() {
    QM_TRY(auto executable, canonical_path("/proc/self/exe"));
    json::Value receipt = json::Value::object();
    receipt["version"] = QM_VERSION;
    receipt["processId"] = platform::current_process_id();
    receipt["executable"] = executable.string();
    try {
        // Strict: a path that is not valid UTF-8 fails instead of being altered.
        return receipt.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception& error) {
        return fail(error.what());
    }
}

Result<void> create_and_flush(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return with_context("Не удалось сохранить состояние обновления", std::strerror(errno));
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    int error = 0;
    while (left > 0 && error == 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno != EINTR) error = errno;
            continue;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) return with_context("Не удалось завершить запись состояния обновления", std::strerror(error));
    return {};
}

}  // namespace

std::optional<std::filesystem::path> take_receipt_request() {
    const char* value = std::getenv(kReceiptVariable);
    if (value == nullptr) return std::nullopt;
    std::filesystem::path receipt_path(value);
    ::unsetenv(kReceiptVariable);
    return receipt_path;
}

void write_startup_receipt(const std::optional<std::filesystem::path>& request) {
    if (request) (void)write_startup_receipt_at(*request);
}

Result<void> write_startup_receipt_at(const std::filesystem::path& receipt_path) {
    if (!receipt_path.has_parent_path()) return fail(std::string(kInvalidReceipt));
    QM_TRY(auto job, canonical_path(receipt_path.parent_path()));
    if (receipt_path.filename() != kReceiptFileName) return fail(std::string(kOutsideFolder));
    QM_TRY(auto updates, updates_folder());
    // path equality compares component by component.
    if (job.parent_path() != updates) return fail(std::string(kOutsideFolder));
    QM_TRY(auto bytes, receipt_json());
    return create_and_flush(job / kReceiptFileName, bytes);
}

}  // namespace quillmoor::updater
