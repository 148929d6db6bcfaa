// Linux implementation of the relay's processes: posix_spawn, pidfd_open and
// /proc/PID/exe; and the link-then-rename replace.
#include "platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quillmoor::platform {
namespace {

namespace fs = std::filesystem;

std::string describe(int error) { return std::generic_category().message(error); }
Failure os_failure(int error) { return fail(describe(error)); }

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int fd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0));
}

Result<void> sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_failure(errno);
    const int synced = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (synced != 0) return os_failure(error);
    return {};
}

// Owns the posix_spawn attribute objects.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool actions_ready = false;
    bool attributes_ready = false;
    ~SpawnSetup() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attributes_ready) posix_spawnattr_destroy(&attributes);
    }
};

}  // namespace

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        release();
        id_ = std::exchange(other.id_, 0);
        handle_ = std::exchange(other.handle_, -1);
        child_ = std::exchange(other.child_, false);
    }
    return *this;
}

Process::~Process() { release(); }

void Process::release() noexcept {
    if (handle_ >= 0) {
        // A child that has ended is reaped; one that still runs is left to its own
        // life (the apply helper outlives the app that started it).
        if (child_) {
            siginfo_t info{};
            ::waitid(P_PIDFD, static_cast<id_t>(handle_), &info, WEXITED | WNOHANG);
        }
        ::close(handle_);
    }
    handle_ = -1;
}

Result<Process> start_process(const fs::path& executable, const std::vector<std::string>& arguments,
                              const char* drop_variable, const std::optional<EnvVariable>& add) {
    std::vector<std::string> argument_texts;
    argument_texts.push_back(executable.string());
    argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : argument_texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    // The environment: ours without the dropped variable, plus the added one.
    std::vector<std::string> environment;
    auto named = [](std::string_view entry, std::string_view name) {
        return entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=';
    };
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        if (drop_variable != nullptr && named(text, drop_variable)) continue;
        if (add && named(text, add->first)) continue;
        environment.emplace_back(text);
    }
    if (add) environment.push_back(add->first + "=" + add->second);
    std::vector<char*> envp;
    for (auto& text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);

    SpawnSetup setup;
    if (int error = posix_spawn_file_actions_init(&setup.actions); error != 0) return os_failure(error);
    setup.actions_ready = true;
    if (int error = posix_spawnattr_init(&setup.attributes); error != 0) return os_failure(error);
    setup.attributes_ready = true;
    // No window of its own: standard streams go nowhere, no descriptor leaks in.
    int error = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    if (error == 0) error = posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    if (error == 0) error = posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    // Its own session (a terminal's signals to our group do not reach it), default
    // signal handling and no blocked signals.
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    if (error == 0) error = posix_spawnattr_setsigmask(&setup.attributes, &none);
    if (error == 0) error = posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    if (error == 0) {
        error = posix_spawnattr_setflags(&setup.attributes,
                                         POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    if (error != 0) return os_failure(error);

    pid_t pid = 0;
    error = ::posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
    if (error != 0) return os_failure(error);
    // Our unreaped child cannot be replaced by another process, so the handle is its.
    const int handle = pidfd_open(pid);
    if (handle < 0) {
        const int open_error = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return os_failure(open_error);
    }
    return Process(static_cast<std::uint32_t>(pid), handle, true);
}

Result<OpenedProcess> open_process(std::uint32_t id) {
    if (id == 0 || id > static_cast<std::uint32_t>(INT32_MAX)) return os_failure(EINVAL);
    const int handle = pidfd_open(static_cast<pid_t>(id));
    if (handle < 0) {
        if (errno == ESRCH) return OpenedProcess{std::nullopt, true};
        return os_failure(errno);
    }
    return OpenedProcess{Process(id, handle, false), false};
}

Result<fs::path> process_executable(const Process& process) {
    const std::string link = "/proc/" + std::to_string(process.id()) + "/exe";
    std::string target(4096, '\0');
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length < 0) return os_failure(errno);
    if (static_cast<std::size_t>(length) >= target.size()) return os_failure(ENAMETOOLONG);
    target.resize(static_cast<std::size_t>(length));
    // The id may have been reused between opening the handle and reading /proc: the
    // name read belongs to our process only if the handle still reaches a live one.
    if (pidfd_send_signal(process.handle(), 0) != 0) return os_failure(errno);
    return fs::path(target);
}

Result<bool> wait_for_exit(const Process& process, std::chrono::milliseconds timeout) {
    pollfd entry{process.handle(), POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
        if (ready >= 0) return ready > 0;
        if (errno != EINTR) return os_failure(errno);
    }
}

void terminate_and_wait(const Process& process) noexcept {
    if (process.handle() < 0) return;
    (void)pidfd_send_signal(process.handle(), SIGKILL);
    pollfd entry{process.handle(), POLLIN, 0};
    while (::poll(&entry, 1, 10'000) < 0 && errno == EINTR) {
    }
    if (process.is_child()) {
        siginfo_t info{};
        ::waitid(P_PIDFD, static_cast<id_t>(process.handle()), &info, WEXITED);
    }
}

Result<fs::path> current_executable() {
    std::error_code error;
    auto path = fs::canonical("/proc/self/exe", error);
    if (error) return fail(error.message());
    return path;
}

Result<bool> link_durably(const fs::path& existing, const fs::path& new_name) {
    if (::link(existing.c_str(), new_name.c_str()) != 0) {
        const int error = errno;
        // EPERM is what link(2) says on a file system without hard links (vfat, exFAT);
        // some FUSE file systems say the call is not there at all.
        if (error == EPERM || error == EOPNOTSUPP || error == ENOSYS) return false;
        return os_failure(error);
    }
    if (auto synced = sync_folder(new_name.parent_path()); !synced) {
        ::unlink(new_name.c_str());
        return fail(synced.error());
    }
    return true;
}

Result<int> create_runnable_file(const fs::path& path, bool replace) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL);
    int fd;
    do {
        fd = ::open(path.c_str(), flags, 0755);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_failure(errno);
    // An existing file keeps its mode on open; the copy must be runnable all the same.
    if (::fchmod(fd, 0755) != 0) {
        const int error = errno;
        ::close(fd);
        return os_failure(error);
    }
    return fd;
}

Result<void> move_durably(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return os_failure(errno);
    (void)sync_folder(to.parent_path());
    return {};
}

bool is_runnable_file(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    return S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::vector<fs::path> running_executables() {
    std::vector<fs::path> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string_view name(entry->d_name);
        if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
        std::error_code error;
        fs::path exe = fs::read_symlink(fs::path("/proc") / name / "exe", error);
        if (error) continue;
        // A running file that was removed reads "<path> (deleted)"; its folder is what counts.
        std::string text = exe.string();
        if (constexpr std::string_view kDeleted = " (deleted)"; text.ends_with(kDeleted)) {
            text.resize(text.size() - kDeleted.size());
        }
        found.emplace_back(std::move(text));
    }
    ::closedir(proc);
    return found;
}

bool process_exists(std::uint32_t id) {
    if (id == 0 || id > static_cast<std::uint32_t>(INT32_MAX)) return false;
    return ::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM;
}

}  // namespace quillmoor::platform
