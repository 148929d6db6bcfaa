// Windows implementation of the updater's file operations: CreateFileW (CREATE_NEW
// for the updater's own files), FlushFileBuffers, MoveFileExW(WRITE_THROUGH) and
// GetFinalPathNameByHandleW for canonical paths.
#include "platform/update_files.hpp"

#include <algorithm>
#include <string>

#include "platform/windows/win32.hpp"
#include "platform/windows/final_path.hpp"

namespace quillmoor::platform {
namespace {

using win32::OwnedHandle;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

FileInfo info_from(const BY_HANDLE_FILE_INFORMATION& data) {
    FileInfo info;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        info.kind = FileKind::symlink;
    } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        info.kind = FileKind::directory;
    } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0) {
        info.kind = FileKind::regular;
    }
    info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    info.device = data.dwVolumeSerialNumber;
    info.inode = (static_cast<std::uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow;
    return info;
}

Result<FileInfo> info_of(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION data{};
    if (!GetFileInformationByHandle(handle, &data)) return win32::last_error_failure();
    // A pipe or a console reports no file information worth trusting as a file.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        FileInfo info = info_from(data);
        info.kind = FileKind::other;
        return info;
    }
    return info_from(data);
}

Result<UpdateFile> open_with(const std::filesystem::path& path, DWORD access, DWORD disposition, DWORD flags = 0) {
    HANDLE handle = CreateFileW(win32::native(path), access, kShareAll, nullptr, disposition,
                                FILE_ATTRIBUTE_NORMAL | flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return win32::last_error_failure();
    return UpdateFile(handle);
}

}  // namespace

UpdateFile::UpdateFile(UpdateFile&& other) noexcept : descriptor_(other.descriptor_) { other.descriptor_ = kNoHandle; }

UpdateFile& UpdateFile::operator=(UpdateFile&& other) noexcept {
    if (this != &other) {
        if (descriptor_ != kNoHandle) CloseHandle(descriptor_);
        descriptor_ = other.descriptor_;
        other.descriptor_ = kNoHandle;
    }
    return *this;
}

UpdateFile::~UpdateFile() {
    if (descriptor_ != kNoHandle) CloseHandle(descriptor_);
}

Result<void> UpdateFile::write_all(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(descriptor_, bytes.data(), chunk, &written, nullptr)) return win32::last_error_failure();
        bytes = bytes.subspan(written);
    }
    return {};
}

Result<std::size_t> UpdateFile::read_some(std::span<std::byte> bytes) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD count = 0;
    if (!ReadFile(descriptor_, bytes.data(), chunk, &count, nullptr)) {
        // The writing end of a pipe closed: the end of the data, as on Linux.
        if (GetLastError() == ERROR_BROKEN_PIPE) return std::size_t{0};
        return win32::last_error_failure();
    }
    return static_cast<std::size_t>(count);
}

Result<void> UpdateFile::sync() {
    if (!FlushFileBuffers(descriptor_)) return win32::last_error_failure();
    return {};
}

Result<void> UpdateFile::close() {
    HANDLE handle = descriptor_;
    descriptor_ = kNoHandle;
    if (handle != kNoHandle && !CloseHandle(handle)) return win32::last_error_failure();
    return {};
}

Result<UpdateFile> create_new_file(const std::filesystem::path& path) {
    // CREATE_NEW fails with ERROR_FILE_EXISTS for any existing name, a link included.
    return open_with(path, GENERIC_WRITE, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT);
}

// BACKUP_SEMANTICS opens a folder as well, as open(2) does: what the name holds is
// then told by file_info or by the read that fails, the same way on both systems.
Result<UpdateFile> open_for_reading(const std::filesystem::path& path) {
    return open_with(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
}

Result<NoFollowOpen> open_for_reading_no_follow(const std::filesystem::path& path) {
    QM_TRY(UpdateFile file, open_with(path, GENERIC_READ, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS));
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(file.descriptor(), FileBasicInfo, &basic, sizeof basic)) {
        return win32::last_error_failure();
    }
    // A symbolic link or junction was opened as itself: report it, keep nothing open.
    if ((basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return NoFollowOpen{UpdateFile(), true};
    return NoFollowOpen{std::move(file), false};
}

Result<FileInfo> link_info(const std::filesystem::path& path) {
    // No access right asked: the metadata of anything, a folder or a running .exe too.
    OwnedHandle handle(CreateFileW(win32::native(path), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle) return win32::last_error_failure();
    return info_of(handle.get());
}

Result<FileInfo> file_info(const UpdateFile& file) { return info_of(file.descriptor()); }

Result<bool> create_directory_new(const std::filesystem::path& path) {
    if (CreateDirectoryW(win32::native(path), nullptr)) return true;
    if (GetLastError() == ERROR_ALREADY_EXISTS) return false;
    return win32::last_error_failure();
}

Result<void> create_directories(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) return fail(error.message());
    return {};
}

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) { return final_path_of(path); }

Result<void> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!MoveFileExW(win32::native(from), win32::native(to), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return win32::last_error_failure();
    }
    return {};
}

void remove_file_quietly(const std::filesystem::path& path) noexcept { DeleteFileW(win32::native(path)); }

Result<std::uint64_t> nanoseconds_since_epoch() {
    // FILETIME counts 100 ns steps from 1601-01-01 UTC.
    constexpr std::uint64_t kUnixEpoch = 116444736000000000ull;
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    const std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    if (ticks < kUnixEpoch) return fail("системные часы показывают время до 1970 года");
    return (ticks - kUnixEpoch) * 100u;
}

}  // namespace quillmoor::platform
