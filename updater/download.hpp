// Downloading a verified release into a fresh job folder, and the file checks that
// the install steps repeat later.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "updater/config.hpp"
#include "updater/description.hpp"

namespace quillmoor::updater {

// Receives (downloaded bytes, total bytes). Called on the download's thread.
using ProgressSink = std::function<void(std::uint64_t downloaded, std::uint64_t total)>;

// Set by another thread to stop a download; the download then fails with
// kDownloadCancelled and removes its job folder.
using CancelFlag = std::atomic<bool>;
inline constexpr std::string_view kDownloadCancelled = "Загрузка обновления отменена.";

struct PreparedUpdate {
    VerifiedUpdate update;               // as verified again at the start of the download
    std::filesystem::path job_folder;
    std::filesystem::path release_file;  // job_folder / "release" + executable suffix
};

inline constexpr std::size_t kDownloadBlockBytes = 65536;
// Reads while hashing a release: large enough that the system calls cost little,
// small enough to stay in the processor's cache between the copy and the hash.
// (Mapping the file was slower here: setting up its pages costs more than the copy.)
inline constexpr std::size_t kHashBlockBytes = 262144;
inline constexpr unsigned kJobFolderAttempts = 100;

// Re-verifies the description, allocates a job folder, streams the release into
// download.part, verifies it and renames it to the release file. download.part is
// removed on every failure; the job folder stays, except when `cancel` stopped the
// download.
[[nodiscard]] Result<PreparedUpdate> download_update(const VerifiedUpdate& update, const ProgressSink& progress,
                                                     const UpdaterConfig& config, const CancelFlag* cancel = nullptr);
[[nodiscard]] Result<PreparedUpdate> download_update(const VerifiedUpdate& update, const ProgressSink& progress,
                                                     const CancelFlag& cancel);

// The per-user updates folder, created if missing, as a canonical path.
[[nodiscard]] Result<std::filesystem::path> updates_folder();

// Removes a job folder with everything in it; failures are ignored.
void remove_job_folder(const std::filesystem::path& job) noexcept;

// Creates "job-{pid}-{nanos}-{n}" for the first n in 0..99 whose name is free.
[[nodiscard]] Result<std::filesystem::path> allocate_job_folder(const std::filesystem::path& updates, std::uint64_t pid,
                                                               std::uint64_t nanos);

// The path must be a plain file (no link is followed) of exactly payload.size bytes
// whose SHA-256 is payload.sha256.
[[nodiscard]] Result<void> verify_release_file(const std::filesystem::path& path, const Payload& payload);

// SHA-256 of a file, read in 64 KiB blocks: 64 lower-case hexadecimal characters.
[[nodiscard]] Result<std::string> sha256_file(const std::filesystem::path& path);

// The progress rule: a report reaches the sink only when its whole percentage differs
// from the last one reported. Thread-safe: one atomic cell.
class ProgressReporter {
public:
    explicit ProgressReporter(ProgressSink sink) : sink_(std::move(sink)) {}
    void report(std::uint64_t downloaded, std::uint64_t total);
    static std::uint64_t percentage(std::uint64_t downloaded, std::uint64_t total);

private:
    // No percentage reaches this value (percentage() tops out one below it).
    static constexpr std::uint64_t kNone = UINT64_MAX;
    ProgressSink sink_;
    std::atomic<std::uint64_t> last_{kNone};
};

}  // namespace quillmoor::updater
