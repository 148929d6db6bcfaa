// Linux implementation of the updater's file operations (POSIX calls).
#include "platform/update_files.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmoor::platform {
namespace {

std::string describe(int error) { return std::generic_category().message(error); }

Failure os_failure(int error) { return fail(describe(error)); }

// A FIFO, socket or device matches no branch and keeps the default kind, FileKind::other. Device
// and inode together identify a file whatever path led to it.
FileInfo info_from(const struct stat& st) {
    FileInfo info;
    if (S_ISREG(st.st_mode)) {
        info.kind = FileKind::regular;
    } else if (S_ISDIR(st.st_mode)) {
        info.kind = FileKind::directory;
    } else if (S_ISLNK(st.st_mode)) {
        info.kind = FileKind::symlink;
    }
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.device = static_cast<std::uint64_t>(st.st_dev);
    info.inode = static_cast<std::uint64_t>(st.st_ino);
    return info;
}

// O_CLOEXEC is added to the caller's flags so that a program started later does not inherit the
// descriptor. An open interrupted by a signal is tried again. The mode counts only with O_CREAT,
// and the umask still trims it.
Result<UpdateFile> open_with(const std::filesystem::path& path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_failure(errno);
    return UpdateFile(fd);
}

// A rename changes the folder's entries, not the file, so the folder itself has to be flushed. The
// parent of a bare name such as "a.bin" is an empty path, which open would refuse; "." stands in
// for it.
Result<void> sync_folder(const std::filesystem::path& folder) {
    QM_TRY(UpdateFile dir, open_with(folder.empty() ? std::filesystem::path(".") : folder, O_RDONLY | O_DIRECTORY));
    return dir.sync();
}

}  // namespace

// The source is set to -1 so that only one object closes the descriptor.
UpdateFile::UpdateFile(UpdateFile&& other) noexcept : descriptor_(other.descriptor_) { other.descriptor_ = -1; }

UpdateFile& UpdateFile::operator=(UpdateFile&& other) noexcept {
    // Without this check, assigning an object to itself would close its own file.
    if (this != &other) {
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = other.descriptor_;
        other.descriptor_ = -1;
    }
    return *this;
}

UpdateFile::~UpdateFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

// write may take fewer bytes than offered: if 4 of 10 are taken, the span shrinks to the last 6
// and the loop goes on. After a failure, the bytes already written stay in the file.
Result<void> UpdateFile::write_all(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

// A count below the span's size is no error and does not mean end of file. An empty span also
// gives 0.
Result<std::size_t> UpdateFile::read_some(std::span<std::byte> bytes) {
    for (;;) {
        const ssize_t count = ::read(descriptor_, bytes.data(), bytes.size());
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno != EINTR) return os_failure(errno);
    }
}

Result<void> UpdateFile::sync() {
    if (::fsync(descriptor_) != 0) return os_failure(errno);
    return {};
}

Result<void> UpdateFile::close() {
    const int fd = descriptor_;
    // Cleared before the close, so the destructor cannot close a number that may by then belong to
    // another file. A second call finds -1 and succeeds.
    descriptor_ = -1;
    // Linux releases the descriptor even when close reports an error; never retry.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return os_failure(errno);
    return {};
}

Result<UpdateFile> create_new_file(const std::filesystem::path& path) {
    return open_with(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
}

Result<UpdateFile> open_for_reading(const std::filesystem::path& path) { return open_with(path, O_RDONLY); }

Result<NoFollowOpen> open_for_reading_no_follow(const std::filesystem::path& path) {
    // O_NONBLOCK keeps a FIFO planted under the name from blocking the open.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // With O_NOFOLLOW, open reports a link as ELOOP. That becomes a success holding no file,
        // so callers check was_symlink before reading.
        if (errno == ELOOP) return NoFollowOpen{UpdateFile(), true};
        return os_failure(errno);
    }
    // Later reads should block as usual. F_SETFL replaces the status flags as a set, so the
    // current ones are fetched and only O_NONBLOCK is taken out.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return NoFollowOpen{UpdateFile(fd), false};
}

Result<FileInfo> link_info(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return os_failure(errno);
    return info_from(st);
}

// Asks through the descriptor, so the answer describes the opened file even if its path has since
// been renamed or replaced.
Result<FileInfo> file_info(const UpdateFile& file) {
    struct stat st {};
    if (::fstat(file.descriptor(), &st) != 0) return os_failure(errno);
    return info_from(st);
}

Result<bool> create_directory_new(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0755) == 0) return true;
    // EEXIST comes for an entry of any kind, so false does not prove that a folder is there.
    if (errno == EEXIST) return false;
    return os_failure(errno);
}

Result<void> create_directories(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) return fail(error.message());
    return {};
}

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
    std::error_code error;
    auto result = std::filesystem::canonical(path, error);
    if (error) return fail(error.message());
    return result;
}

// The rename is atomic: others see either the old file or the new one under `to`. A failure from
// the folder flush arrives after the rename has happened, so an error does not mean that `to` is
// unchanged.
Result<void> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return os_failure(errno);
    return sync_folder(to.parent_path());
}

void remove_file_quietly(const std::filesystem::path& path) noexcept { ::unlink(path.c_str()); }

Result<std::uint64_t> nanoseconds_since_epoch() {
    struct timespec now {};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return os_failure(errno);
    // A negative second count would wrap to a huge value in the unsigned cast below.
    if (now.tv_sec < 0) return fail("системные часы показывают время до 1970 года");
    // For example, 2 s and 5 ns give 2000000005.
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace quillmoor::platform
