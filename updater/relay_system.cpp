#include "updater/relay_system.hpp"

#include <cstdlib>
#include <thread>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "updater/receipt.hpp"
#include "updater/update_build_config.hpp"

namespace quillmoor::updater {
namespace {

class PlatformRelay final : public RelaySystem {
public:
    PlatformRelay() {
        // Read once, before any thread exists that could change the environment.
        if constexpr (build_config::kTestBuild) {
            if (const char* stop = std::getenv("QUILLMOOR_TEST_STOP_AT")) stop_at_ = stop;
            if (const char* pause = std::getenv("QUILLMOOR_TEST_PAUSE_AT")) pause_at_ = pause;
        }
    }

    Result<std::filesystem::path> current_executable() override { return platform::current_executable(); }
    std::uint32_t current_process_id() override { return platform::current_process_id(); }
    Result<platform::Process> start(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                                    const std::optional<std::filesystem::path>& receipt_path) override {
        std::optional<platform::EnvVariable> add;
        if (receipt_path) add = platform::EnvVariable{kReceiptVariable, receipt_path->string()};
        return platform::start_process(executable, arguments, kReceiptVariable, add);
    }
    Result<platform::OpenedProcess> open_process(std::uint32_t id) override { return platform::open_process(id); }
    Result<std::filesystem::path> process_executable(const platform::Process& process) override {
        return platform::process_executable(process);
    }
    Result<bool> wait_for_exit(const platform::Process& process, std::chrono::milliseconds timeout) override {
        return platform::wait_for_exit(process, timeout);
    }
    void terminate_and_wait(const platform::Process& process) override { platform::terminate_and_wait(process); }
    Result<bool> link_file(const std::filesystem::path& existing, const std::filesystem::path& new_name) override {
        return platform::link_durably(existing, new_name);
    }
    Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) override {
        return platform::move_durably(from, to);
    }
    bool is_runnable_file(const std::filesystem::path& path) override { return platform::is_runnable_file(path); }
    Clock::time_point now() override { return Clock::now(); }
    void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
    void step_done(std::string_view step) override {
        // Test builds only: the kill-at-every-step tests stop the process here, as a
        // power cut or a kill would.
        if constexpr (build_config::kTestBuild) {
            // A comma-separated list: each process of the relay stops at its own step.
            if (listed(stop_at_, step)) platform::kill_current_process();
            // Paused instead (the whole process, as a debugger or a swapped-out machine
            // would hold it) until the test continues it.
            if (listed(pause_at_, step)) platform::pause_current_process();
        }
    }

private:
    static bool listed(const std::string& list, std::string_view step) {
        return !list.empty() && ("," + list + ",").find("," + std::string(step) + ",") != std::string::npos;
    }

    std::string stop_at_;
    std::string pause_at_;
};

}  // namespace

RelaySystem& system_relay() {
    static PlatformRelay relay;
    return relay;
}

}  // namespace quillmoor::updater
