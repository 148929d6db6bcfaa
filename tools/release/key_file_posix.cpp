/*
 * Writes and reads the key file with POSIX calls, judging it through the open descriptor rather
 * than by path, so that the checks and the data concern the same file. Descriptor closes the file
 * on early returns. Creation ends in a complete, synced file or tries to remove what it made;
 * reading hands out text only after type, mode, owner and size have passed.
 */
#include "tools/release/key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quillmoor::release {
namespace {

std::string system_text(int error) { return std::strerror(error); }

// Keeps the permission bits only: a mode of 0100640 is masked to 0640 and printed as "0640".
std::string mode_text(mode_t mode) {
    std::array<char, 8> text{};
    std::snprintf(text.data(), text.size(), "%04o", static_cast<unsigned>(mode & 07777));
    return text.data();
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Gives up ownership: the destructor then sees -1 and does not close the number a second time.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

}  // namespace

Result<void> create_private_file(const std::filesystem::path& path, std::string_view text) {
    // O_EXCL makes an existing name fail with EEXIST, a symbolic link included, so the unlink
    // further down can only concern a file made here.
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        const int error = errno;
        if (error == EEXIST) return fail("Файл " + path.string() + " уже существует; ключ не перезаписывается.");
        return with_context("Не удалось создать файл ключа " + path.string(), system_text(error));
    }
    // The mode asked for may have been narrowed by the umask, never widened; make it exact.
    auto written = [&]() -> Result<void> {
        if (::fchmod(fd.get(), 0600) != 0) return with_context("Не удалось закрыть доступ к файлу ключа", system_text(errno));
        std::size_t done = 0;
        while (done < text.size()) {
            // write may take only part of the text, so the loop goes on from done; EINTR just
            // repeats the call.
            const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return with_context("Не удалось записать файл ключа", system_text(errno));
            }
            done += static_cast<std::size_t>(n);
        }
        if (::fsync(fd.get()) != 0) return with_context("Не удалось записать файл ключа", system_text(errno));
        // Closed by hand because close can still report a write error, which the destructor would
        // drop.
        if (::close(fd.release()) != 0) return with_context("Не удалось записать файл ключа", system_text(errno));
        return {};
    }();
    // A half-written key is worth nothing: it goes.
    if (!written) ::unlink(path.c_str());
    return written;
}

Result<std::string> read_private_file(const std::filesystem::path& path) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return with_context("Не удалось открыть файл ключа " + path.string(), system_text(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return with_context("Не удалось открыть файл ключа " + path.string(), system_text(errno));
    if (!S_ISREG(info.st_mode)) return fail("Файл ключа " + path.string() + " не является обычным файлом.");
    // Any group or other bit refuses the file: 0640 & 077 leaves 040, while 0600 and 0400 leave 0.
    if ((info.st_mode & 077) != 0) {
        return fail("Файл ключа " + path.string() + " доступен не только владельцу (права " + mode_text(info.st_mode) +
                    "); закрой доступ командой chmod 600.");
    }
    if (info.st_uid != ::geteuid()) return fail("Файл ключа " + path.string() + " принадлежит другому пользователю.");
    if (info.st_size > 4096) return fail("Файл ключа " + path.string() + " слишком большой для ключа.");
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return with_context("Не удалось прочитать файл ключа " + path.string(), system_text(errno));
        }
        // The file ended before the size fstat gave; resize below cuts the unused zeros.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    text.resize(done);
    return text;
}

}  // namespace quillmoor::release
