// Processes of the updater's relay: start a copy of the program, wait for a process
// that may not be our child, read its executable, stop it. One implementation per OS.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "platform/native_handle.hpp"

namespace quillmoor::platform {

// A waitable handle on one process (a pidfd on Linux, a process HANDLE on Windows),
// closed when the object goes.
// A started child is reaped when the handle goes, once it has ended.
class Process {
public:
    Process() = default;
    Process(std::uint32_t id, NativeHandle handle, bool child) : id_(id), handle_(handle), child_(child) {}
    Process(Process&& other) noexcept { *this = std::move(other); }
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    std::uint32_t id() const { return id_; }
    NativeHandle handle() const { return handle_; }
    bool is_child() const { return child_; }

private:
    void release() noexcept;

    std::uint32_t id_ = 0;
    NativeHandle handle_ = kNoHandle;
    bool child_ = false;
};

// An environment variable to set in the started process.
using EnvVariable = std::pair<std::string, std::string>;

// Starts `executable` with `arguments` (the program path is added in front), without a
// window or console of its own: standard streams on the null device, no inherited
// descriptors, its own session. The environment is this process's, minus
// `drop_variable` (when given), plus `add` (when given).
[[nodiscard]] Result<Process> start_process(const std::filesystem::path& executable,
                                            const std::vector<std::string>& arguments,
                                            const char* drop_variable, const std::optional<EnvVariable>& add);

// Opens a waitable handle on an existing process. `gone` is set (and no handle
// returned) when no process has that id.
struct OpenedProcess {
    std::optional<Process> process;
    bool gone = false;
};
[[nodiscard]] Result<OpenedProcess> open_process(std::uint32_t id);

// The file the process runs, as the system names it.
[[nodiscard]] Result<std::filesystem::path> process_executable(const Process& process);

// true when the process has ended within `timeout` (zero: just ask).
[[nodiscard]] Result<bool> wait_for_exit(const Process& process, std::chrono::milliseconds timeout);

// Kills the process (if it still runs) and waits for its end; failures are ignored.
void terminate_and_wait(const Process& process) noexcept;

// Ends this process at once, as a kill from outside would: no handler, no clean-up.
[[noreturn]] void kill_current_process() noexcept;

// Holds this process still (a test's stand-in for a stopped or swapped-out program)
// until it is continued from outside (SIGCONT; on Windows, ResumeThread of the caller).
void pause_current_process() noexcept;

// The canonical path of this process's executable.
[[nodiscard]] Result<std::filesystem::path> current_executable();

// Gives an existing file a second name in the same file system (fails when the name
// exists) and flushes the folder entry. With move_durably, the swap of the updater:
// link the installed file to its backup name, then rename the replacement over it,
// so the installed name never disappears. false: the file system makes no hard links
// (vfat, exFAT, some FUSE mounts) and nothing changed.
[[nodiscard]] Result<bool> link_durably(const std::filesystem::path& existing, const std::filesystem::path& new_name);

// Creates a new file with execute rights for writing; fails when the name exists
// unless `replace` (then an existing file is truncated).
[[nodiscard]] Result<NativeHandle> create_runnable_file(const std::filesystem::path& path, bool replace);

// Moves `from` over `to`, flushed to the disk (the target is never missing).
[[nodiscard]] Result<void> move_durably(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether the file is a regular file with an execute bit.
[[nodiscard]] bool is_runnable_file(const std::filesystem::path& path);

// The executables of every process this user may look at, as the system names them
// (a file removed while it runs keeps its path). Unreadable processes are left out.
[[nodiscard]] std::vector<std::filesystem::path> running_executables();

// Whether a process with this id exists (one we may not signal counts as existing).
[[nodiscard]] bool process_exists(std::uint32_t id);

}  // namespace quillmoor::platform
