/*
 * Environment lookup, per-user folders and file access over POSIX calls, with failures returned as
 * the errno text. Fd owns each open descriptor, so early returns close it. For a save that keeps
 * the old file until the new one is complete, call write_file_durably on another name first and
 * replace_file second.
 */
#include "platform/files.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmoor::platform {
namespace {

std::string describe_errno(int error) {
    return std::strerror(error);
}

// Sole owner of a descriptor; a copy would close the same number twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports a failure of close itself (it can carry a write error).
    int close_checked() {
        // Cleared before the close so that the destructor does not close the number again, even
        // when close reports an error.
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// The first non-empty variable wins, and home_suffix applies only to HOME: with just HOME=/home/u
// and ".config" the result is /home/u/.config.
std::optional<std::filesystem::path> folder_from_env(const char* primary, const char* xdg, const char* home_suffix) {
    // An empty value counts as unset: it would make every path relative.
    if (auto value = get_env(primary); value && !value->empty()) return std::filesystem::path(*value);
    if (auto value = get_env(xdg); value && !value->empty()) return std::filesystem::path(*value);
    if (auto home = get_env("HOME"); home && !home->empty()) return std::filesystem::path(*home) / home_suffix;
    return std::nullopt;
}

// Flushing a file does not flush its name; the folder that holds the entry needs its own fsync.
Result<void> sync_folder_of(const std::filesystem::path& path) {
    auto folder = path.parent_path();
    // A bare file name has no parent part and lies in the current folder.
    if (folder.empty()) folder = ".";
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return fail(describe_errno(errno));
    if (::fsync(dir.get()) != 0) return fail(describe_errno(errno));
    return {};
}

}  // namespace

std::optional<std::string> get_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    // Copied because a later setenv or unsetenv may invalidate the pointer.
    return std::string(value);
}

std::optional<std::filesystem::path> roaming_data_folder() {
    return folder_from_env("APPDATA", "XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> local_data_folder() {
    return folder_from_env("LOCALAPPDATA", "XDG_DATA_HOME", ".local/share");
}

std::uint32_t current_process_id() {
    return static_cast<std::uint32_t>(::getpid());
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        // A missing file is a success without a value, which callers can tell from an empty file.
        if (errno == ENOENT) return std::optional<std::string>{};
        return fail(describe_errno(errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(describe_errno(errno));
    // Opening a folder read-only succeeds, so it has to be refused here.
    if (S_ISDIR(info.st_mode)) return fail(describe_errno(EISDIR));
    std::string bytes;
    char buffer[16384];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            // A signal interrupted the call before any data arrived; retry.
            if (errno == EINTR) continue;
            return fail(describe_errno(errno));
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return std::optional<std::string>(std::move(bytes));
}

Result<void> create_folders(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) return fail(error.message());
    if (!std::filesystem::is_directory(path, error)) return fail(describe_errno(ENOTDIR));
    return {};
}

// Truncates on opening, so the old contents are gone even if a later step fails.
Result<void> write_file_durably(const std::filesystem::path& path, std::string_view bytes) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) return fail(describe_errno(errno));
    std::size_t written = 0;
    // write may take fewer bytes than offered: if 4 of 10 go out, the next call starts at offset 4
    // with 6 left.
    while (written < bytes.size()) {
        ssize_t put = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (put < 0) {
            if (errno == EINTR) continue;
            return fail(describe_errno(errno));
        }
        written += static_cast<std::size_t>(put);
    }
    // close does not force data to disk, so the flush comes before it.
    if (::fsync(fd.get()) != 0) return fail(describe_errno(errno));
    if (int error = fd.close_checked(); error != 0) return fail(describe_errno(error));
    return {};
}

// rename swaps the name in one step, but only within one file system.
Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(describe_errno(errno));
    // The rename is done; a failed folder flush only weakens durability across a
    // power loss, and the new file is already in place, so it is not a failure.
    (void)sync_folder_of(to);
    return {};
}

// Best effort: the result is dropped, so a missing file is no error.
void remove_file(const std::filesystem::path& path) noexcept {
    ::unlink(path.c_str());
}

}  // namespace quillmoor::platform
