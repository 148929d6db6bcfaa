// What the install relay (hand-off, apply helper, confirmation) asks of the system
// beyond plain files: its own executable, processes, the swap, the clock. The real
// one calls the platform layer; tests give fakes to reach every failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/process.hpp"

namespace quillmoor::updater {

class RelaySystem {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~RelaySystem() = default;

    virtual Result<std::filesystem::path> current_executable() = 0;
    virtual std::uint32_t current_process_id() = 0;
    // Starts a copy of the program; the receipt variable is never passed on, except
    // as `receipt_path` when given.
    virtual Result<platform::Process> start(const std::filesystem::path& executable,
                                            const std::vector<std::string>& arguments,
                                            const std::optional<std::filesystem::path>& receipt_path) = 0;
    virtual Result<platform::OpenedProcess> open_process(std::uint32_t id) = 0;
    virtual Result<std::filesystem::path> process_executable(const platform::Process& process) = 0;
    virtual Result<bool> wait_for_exit(const platform::Process& process, std::chrono::milliseconds timeout) = 0;
    virtual void terminate_and_wait(const platform::Process& process) = 0;
    // A second name for an existing file, made durable; fails when the name exists.
    // false: the file system makes no hard links, nothing changed.
    virtual Result<bool> link_file(const std::filesystem::path& existing, const std::filesystem::path& new_name) = 0;
    // Moves `from` over `to` in one step, made durable.
    virtual Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    virtual bool is_runnable_file(const std::filesystem::path& path) = 0;
    virtual Clock::time_point now() = 0;
    virtual void sleep(std::chrono::milliseconds duration) = 0;
    // Called after each step that changes a file or starts a process, by name. Test
    // builds may stop the process there (QUILLMOOR_TEST_STOP_AT, a comma-separated list
    // of step names) or pause it until it is continued (QUILLMOOR_TEST_PAUSE_AT); other
    // builds ignore both.
    virtual void step_done(std::string_view step) = 0;
};

// The platform's own.
RelaySystem& system_relay();

}  // namespace quillmoor::updater
