#include "updater/download.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "platform/sha256.hpp"
#include "platform/update_files.hpp"
#include "updater/download_pace.hpp"
#include "updater/package_managed.hpp"
#include "updater/semver.hpp"
#include "updater/update_client.hpp"

namespace quillmoor::updater {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kMismatch = "Размер или контрольная сумма обновления не совпали. Установка отменена.";
constexpr auto kProgressInterval = std::chrono::milliseconds(150);

// Streams the release body into download.part through one 64 KiB buffer.
class ReleaseSink final : public ResponseSink {
public:
    ReleaseSink(fs::path part_path, std::uint64_t size, ProgressReporter& progress, const PaceLimits& pace,
                const CancelFlag* cancel)
        : part_path_(std::move(part_path)), size_(size), progress_(progress), pace_limits_(pace), cancel_(cancel) {
        buffer_.reserve(kDownloadBlockBytes);
    }

    ~ReleaseSink() override {
        if (created_ && !kept_) platform::remove_file_quietly(part_path_);
    }

    Result<void> on_response(long, std::optional<std::uint64_t> content_length) override {
        if (content_length && *content_length != size_) return fail("Сервер вернул неверный размер обновления.");
        auto file = platform::create_new_file(part_path_);
        if (!file) return with_context("Не удалось сохранить обновление", file.error());
        file_ = std::move(file).value();
        created_ = true;
        progress_.report(0, size_);
        timer_ = Clock::now();
        pace_.emplace(pace_limits_, size_, timer_);
        return {};
    }

    // A server that trickles bytes ends here rather than keeping the dialog busy for days.
    Result<void> on_tick() override {
        if (cancelled()) return fail(std::string(kDownloadCancelled));
        if (!pace_) return {};
        if (auto going = pace_->check(Clock::now(), total_); !going) {
            return with_context("Загрузка обновления прервалась", going.error());
        }
        return {};
    }

    Result<void> on_body(std::span<const std::byte> bytes) override {
        if (cancelled()) return fail(std::string(kDownloadCancelled));
        total_ += bytes.size();
        if (total_ > size_) return fail("Обновление превысило заявленный размер.");
        while (!bytes.empty()) {
            const std::size_t take = std::min(kDownloadBlockBytes - buffer_.size(), bytes.size());
            buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
            bytes = bytes.subspan(take);
            if (buffer_.size() == kDownloadBlockBytes) {
                if (auto written = write_buffer(); !written) return written;
            }
        }
        if (const auto now = Clock::now(); now - timer_ >= kProgressInterval) {
            progress_.report(total_, size_);
            timer_ = now;
        }
        return {};
    }

    // After the body ended: the last bytes, then the flush to disk and the close.
    Result<void> finish() {
        if (!created_) {
            // A response that never reached on_response cannot happen after a
            // successful transfer; keep the order of checks anyway.
            if (auto started = on_response(200, std::nullopt); !started) return started;
        }
        if (auto written = write_buffer(); !written) return written;
        if (auto synced = file_.sync(); !synced) return with_context("Не удалось завершить сохранение обновления", synced.error());
        if (auto closed = file_.close(); !closed) return with_context("Не удалось завершить сохранение обновления", closed.error());
        return {};
    }

    void keep() { kept_ = true; }
    bool cancelled() const { return cancel_ != nullptr && cancel_->load(); }
    std::uint64_t total() const { return total_; }

private:
    Result<void> write_buffer() {
        if (buffer_.empty()) return {};
        auto written = file_.write_all(buffer_);
        buffer_.clear();
        if (!written) return with_context("Не удалось записать обновление", written.error());
        return {};
    }

    fs::path part_path_;
    std::uint64_t size_;
    ProgressReporter& progress_;
    PaceLimits pace_limits_;
    std::optional<DownloadPace> pace_;
    const CancelFlag* cancel_;
    platform::UpdateFile file_;
    std::vector<std::byte> buffer_;
    std::uint64_t total_ = 0;
    Clock::time_point timer_{};
    bool created_ = false;
    bool kept_ = false;
};

// Reads a file from its current position to the end on a second thread, one block
// ahead of the caller: copying out of the page cache overlaps the caller's work on the
// block before. Two blocks in all; a block handed out stays valid until the next call.
class ReadAhead {
public:
    explicit ReadAhead(platform::UpdateFile& file) : file_(file) {
        try {
            reader_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // No second thread to be had: read in turn on the caller's.
        }
    }

    ~ReadAhead() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (reader_.joinable()) reader_.join();
    }

    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The next block; empty at the end of the file.
    Result<std::span<const std::byte>> next() {
        if (!reader_.joinable()) {
            auto count = file_.read_some(slots_[0].bytes);
            if (!count) return fail(count.error());
            return std::span<const std::byte>(slots_[0].bytes.data(), *count);
        }
        std::unique_lock lock(mutex_);
        if (ended_) return std::span<const std::byte>();
        if (handed_out_) {
            ++taken_;
            handed_out_ = false;
            changed_.notify_all();
        }
        changed_.wait(lock, [&] { return filled_ > taken_; });
        const Slot& slot = slots_[taken_ % 2];
        if (slot.error) {
            ended_ = true;
            return fail(*slot.error);
        }
        ended_ = slot.count == 0;
        handed_out_ = true;
        return std::span<const std::byte>(slot.bytes.data(), slot.count);
    }

private:
    struct Slot {
        std::vector<std::byte> bytes = std::vector<std::byte>(kHashBlockBytes);
        std::size_t count = 0;
        std::optional<std::string> error;
    };

    void run() {
        for (std::uint64_t n = 0;; ++n) {
            Slot& slot = slots_[n % 2];
            {
                std::unique_lock lock(mutex_);
                // The slot is free once the caller has moved past it.
                changed_.wait(lock, [&] { return stopping_ || filled_ - taken_ < 2; });
                if (stopping_) return;
            }
            auto count = file_.read_some(slot.bytes);
            {
                std::lock_guard lock(mutex_);
                if (count) slot.count = *count;
                else slot.error = count.error();
                ++filled_;
            }
            changed_.notify_all();
            if (!count || *count == 0) return;
        }
    }

    platform::UpdateFile& file_;
    Slot slots_[2];
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t filled_ = 0;  // blocks read so far
    std::uint64_t taken_ = 0;   // blocks the caller is done with
    bool handed_out_ = false;
    bool ended_ = false;  // the end or an error was handed out: nothing more comes
    bool stopping_ = false;
    std::thread reader_;
};

// Hashes an open file from its current position to the end.
Result<std::string> sha256_of(platform::UpdateFile& file) {
    auto digest = platform::Sha256::start();
    if (!digest) return with_context("Не удалось проверить файл обновления", digest.error());
    {
        ReadAhead blocks(file);
        for (;;) {
            auto block = blocks.next();
            if (!block) return with_context("Не удалось проверить файл обновления", block.error());
            if (block->empty()) break;
            if (auto added = digest->update(*block); !added) {
                return with_context("Не удалось проверить файл обновления", added.error());
            }
        }
    }
    auto value = digest->finish();
    if (!value) return with_context("Не удалось проверить файл обновления", value.error());
    constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (const std::uint8_t byte : *value) {
        text += kHex[byte >> 4];
        text += kHex[byte & 15];
    }
    return text;
}

}  // namespace

Result<PreparedUpdate> download_update(const VerifiedUpdate& update, const ProgressSink& progress,
                                       const UpdaterConfig& config, const CancelFlag* cancel) {
    // The package manager updates this copy; nothing is downloaded for it.
    if (config.package_managed) return fail(std::string(kPackageManagedMessage));
    // 1. Verify again; from here on only the payload just verified is used.
    QM_TRY(const VerificationKey key, load_verification_key(config.verification_key_text));
    QM_TRY(Payload payload, verify_update_description(update.envelope, key, config.platform, config.server_origin));
    // 2. Only a newer version.
    QM_TRY(const Version offered, parse_version(payload.version));
    QM_TRY(const Version running, parse_version(config.running_version));
    if (!is_newer(offered, running)) return fail("Предложенная версия уже установлена или устарела.");
    // 3-4. A fresh job folder.
    QM_TRY(const fs::path updates, updates_folder());
    auto nanos = platform::nanoseconds_since_epoch();
    if (!nanos) return with_context("Не удалось подготовить загрузку обновления", nanos.error());
    QM_TRY(const fs::path job, allocate_job_folder(updates, platform::current_process_id(), *nanos));
    // 5-6. Client and address.
    QM_TRY(UpdateClient client,
           UpdateClient::create(config.client, config.running_version, "Не удалось подготовить проверку обновлений"));
    QM_TRY([[maybe_unused]] const url::Url address, check_update_url(payload.url, config.platform, config.server_origin));

    // 7-12. Fetch into download.part (created once the response's length checked out).
    const fs::path part = job / "download.part";
    const fs::path release = job / ("release" + std::string(config.platform.executable_suffix));
    ProgressReporter reporter(progress);
    auto sink = std::make_unique<ReleaseSink>(part, payload.size, reporter, config.download_pace, cancel);
    auto fetched = client.get(payload.url, RequestTimeout::request, *sink,
                              {"Не удалось скачать обновление", "Загрузка обновления прервалась"});
    if (!fetched) {
        if (sink->cancelled()) {
            // Stopped on request: the partial file and the job folder both go.
            sink.reset();
            remove_job_folder(job);
            return fail(std::string(kDownloadCancelled));
        }
        return fail(fetched.error());
    }
    if (auto finished = sink->finish(); !finished) return fail(finished.error());
    // 13. What is on the disk is what gets checked.
    if (auto verified = verify_release_file(part, payload); !verified) return fail(verified.error());
    // 14. Final name.
    if (auto renamed = platform::rename_replacing(part, release); !renamed) {
        return with_context("Не удалось подготовить установку обновления", renamed.error());
    }
    sink->keep();
    // 15.
    reporter.report(sink->total(), payload.size);
    return PreparedUpdate{VerifiedUpdate{std::move(payload), update.envelope}, job, release};
}

Result<PreparedUpdate> download_update(const VerifiedUpdate& update, const ProgressSink& progress,
                                       const CancelFlag& cancel) {
    return download_update(update, progress, default_updater_config(), &cancel);
}

void remove_job_folder(const fs::path& job) noexcept {
    std::error_code ignored;
    fs::remove_all(job, ignored);
}

Result<fs::path> updates_folder() {
    const auto local = platform::local_data_folder();
    if (!local) return fail("Windows не сообщил путь к LocalAppData.");
    const fs::path folder = *local / "Quillmoor" / "updates";
    if (auto created = platform::create_directories(folder); !created) {
        return with_context("Не удалось создать папку обновлений", created.error());
    }
    auto canonical = platform::canonical_path(folder);
    if (!canonical) return with_context("Не удалось открыть папку обновлений", canonical.error());
    return std::move(canonical).value();
}

Result<fs::path> allocate_job_folder(const fs::path& updates, std::uint64_t pid, std::uint64_t nanos) {
    for (unsigned n = 0; n < kJobFolderAttempts; ++n) {
        const fs::path job = updates / ("job-" + std::to_string(pid) + "-" + std::to_string(nanos) + "-" + std::to_string(n));
        auto created = platform::create_directory_new(job);
        if (!created) return with_context("Не удалось подготовить загрузку обновления", created.error());
        if (*created) return job;
    }
    return fail("Не удалось выделить папку для обновления.");
}

Result<void> verify_release_file(const fs::path& path, const Payload& payload) {
    // 1. The path's own metadata; a link is not followed.
    auto info = platform::link_info(path);
    if (!info) return with_context("Файл обновления недоступен", info.error());
    // 2. A plain file of the exact size.
    if (info->kind != platform::FileKind::regular || info->size != payload.size) return fail(std::string(kMismatch));
    // 3. Hash what was checked: open without following a link and make sure the open
    // file is the one just examined, so a swap in between cannot slip through.
    auto opened = platform::open_for_reading_no_follow(path);
    if (!opened) return with_context("Не удалось прочитать файл обновления", opened.error());
    if (opened->was_symlink) return fail(std::string(kMismatch));
    auto open_info = platform::file_info(opened->file);
    if (!open_info) return with_context("Не удалось прочитать файл обновления", open_info.error());
    if (open_info->kind != platform::FileKind::regular || open_info->device != info->device ||
        open_info->inode != info->inode || open_info->size != payload.size) {
        return fail(std::string(kMismatch));
    }
    QM_TRY(const std::string digest, sha256_of(opened->file));
    // 4. Byte for byte.
    if (digest != payload.sha256) return fail(std::string(kMismatch));
    return {};
}

Result<std::string> sha256_file(const fs::path& path) {
    auto file = platform::open_for_reading(path);
    if (!file) return with_context("Не удалось прочитать файл обновления", file.error());
    return sha256_of(*file);
}

std::uint64_t ProgressReporter::percentage(std::uint64_t downloaded, std::uint64_t total) {
    std::uint64_t scaled = 0;
    if (__builtin_mul_overflow(downloaded, std::uint64_t{100}, &scaled)) scaled = UINT64_MAX;
    return std::min(scaled / (total == 0 ? 1 : total), kNone - 1);
}

void ProgressReporter::report(std::uint64_t downloaded, std::uint64_t total) {
    const std::uint64_t percent = percentage(downloaded, total);
    if (last_.exchange(percent) != percent && sink_) sink_(downloaded, total);
}

}  // namespace quillmoor::updater
