// File-system operations of the updater, one implementation per OS (the per-user
// folders and the process id are in platform/files.hpp). Every failure
// carries the system's own description of the error; the updater puts its context
// sentence in front.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "common/result.hpp"
#include "platform/native_handle.hpp"

namespace quillmoor::platform {

// An open file, closed when the object goes.
class UpdateFile {
public:
    UpdateFile() = default;
    explicit UpdateFile(NativeHandle descriptor) : descriptor_(descriptor) {}
    UpdateFile(UpdateFile&& other) noexcept;
    UpdateFile& operator=(UpdateFile&& other) noexcept;
    UpdateFile(const UpdateFile&) = delete;
    UpdateFile& operator=(const UpdateFile&) = delete;
    ~UpdateFile();

    bool is_open() const { return descriptor_ != kNoHandle; }
    NativeHandle descriptor() const { return descriptor_; }

    // Writes every byte or fails.
    [[nodiscard]] Result<void> write_all(std::span<const std::byte> bytes);
    // Reads up to bytes.size(); 0 means end of file.
    [[nodiscard]] Result<std::size_t> read_some(std::span<std::byte> bytes);
    // Flushes the file's data and metadata to the disk.
    [[nodiscard]] Result<void> sync();
    // Closes and reports a failure of the close itself.
    [[nodiscard]] Result<void> close();

private:
    NativeHandle descriptor_ = kNoHandle;
};

enum class FileKind { regular, directory, symlink, other };

struct FileInfo {
    FileKind kind = FileKind::other;
    std::uint64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// Creates a new file for writing; fails when the name exists (even as a dangling link).
[[nodiscard]] Result<UpdateFile> create_new_file(const std::filesystem::path& path);
// Opens for reading.
[[nodiscard]] Result<UpdateFile> open_for_reading(const std::filesystem::path& path);
// Opens for reading without following a symbolic link in the last component. When
// the path is a link, succeeds with was_symlink set and no file open.
struct NoFollowOpen {
    UpdateFile file;
    bool was_symlink = false;
};
[[nodiscard]] Result<NoFollowOpen> open_for_reading_no_follow(const std::filesystem::path& path);

// Metadata of the path itself (a symbolic link is reported as one).
[[nodiscard]] Result<FileInfo> link_info(const std::filesystem::path& path);
// Metadata of an open file.
[[nodiscard]] Result<FileInfo> file_info(const UpdateFile& file);

// Creates one folder level. true: created; false: the name already exists.
[[nodiscard]] Result<bool> create_directory_new(const std::filesystem::path& path);
// Creates a folder with all missing parents.
[[nodiscard]] Result<void> create_directories(const std::filesystem::path& path);
// The canonical final path (links resolved).
[[nodiscard]] Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// Moves `from` over `to` in the same folder, replacing it, and makes the rename durable.
[[nodiscard]] Result<void> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes a file; failures are ignored.
void remove_file_quietly(const std::filesystem::path& path) noexcept;

// Nanoseconds since 1970-01-01 UTC; fails when the clock is set before that.
[[nodiscard]] Result<std::uint64_t> nanoseconds_since_epoch();

}  // namespace quillmoor::platform
