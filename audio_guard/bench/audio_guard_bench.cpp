// The processor time one guard pass costs, against a private sound server with a
// few playback streams: the guard thread's own time, and the server's.
//   audio_guard_bench [PASSES]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio_guard/audio_guard.hpp"
#include "platform/audio_sessions.hpp"

namespace {

namespace fs = std::filesystem;

// Starts a program with exactly the given environment and returns its pid, or -1 when it cannot be
// started. argv and envp only point into args and env_copy, so those strings must stay unchanged
// until posix_spawnp returns; both pointer lists must end in a null.
pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& env) {
    std::vector<char*> argv, envp;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    for (auto& entry : env_copy) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output of the children is dropped, so it cannot mix with the figures this program prints.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void stop(pid_t pid) {
    // A failed spawn gives -1, and kill(-1) would signal every process this user may signal; 0
    // would signal the whole process group.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// utime + stime of a process, in microseconds.
double process_cpu_us(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself hold spaces or parentheses, so the
    // search is for the last one. Adding 2 steps over it and the space, to the state field.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    // State is field 3 and cmajflt field 13, so eleven fields are skipped to reach utime and
    // stime, fields 14 and 15.
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    // The values are in clock ticks. At 100 ticks a second one tick is 10000 us, or 25 us a pass
    // over 400 passes, so a short run gives a coarse figure.
    return (utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Covers the calling thread only, which is the one that runs the passes in main.
double thread_cpu_us() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
    const int passes = argc > 1 ? std::atoi(argv[1]) : 400;
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char pattern[] = "/tmp/qm-guard-bench-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    const std::string socket = (dir / "native").string();
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before the server reads it.
    std::ofstream(dir / "server.pa") << "load-module module-null-sink sink_name=qm_null\n"
                                     << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket << "\n"
                                     << "load-module module-role-cork trigger_roles=phone\n"
                                     << "load-module module-role-ducking trigger_roles=phone ducking_roles=any_role\n"
                                     << "set-default-sink qm_null\n";
    fs::create_directories(dir / "run");
    // Home, runtime and config folders all lie in the temporary folder, which keeps the user's own
    // sound settings out of the measurement.
    const std::vector<std::string> env{"HOME=" + dir.string(), "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                                       "XDG_CONFIG_HOME=" + (dir / "config").string(), "PULSE_SERVER=unix:" + socket,
                                       "PATH=/usr/bin:/bin"};
    ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    ::unsetenv("PULSE_PROP");
    const pid_t server = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=false",
                                "-F", (dir / "server.pa").string()},
                               env);
    auto backend = quillmoor::platform::make_audio_guard_backend();
    // Stays 1 unless the count is right, and each outcome still passes through the cleanup below.
    int status = 1;
    std::vector<pid_t> streams;
    if (server > 0 && backend->start()) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The server was only just spawned and may not be accepting connections yet, so opening is
        // retried until the deadline.
        while (backend->open_outputs() == nullptr && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Three streams of this process's tree, as in a small call.
        for (const char* role : {"--property=media.role=music", "--property=media.role=video", "--property=x=y"}) {
            // These are children of this process, so build_process_tree finds them and their
            // sessions count.
            streams.push_back(spawn({"pacat", "--playback", role, "/dev/zero"}, env));
        }
        // The streams connect in their own time; a pass run too early would count fewer than
        // three.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::uint64_t counted = 0;
        for (int i = 0; i < 20; ++i) counted = quillmoor::audio_guard::run_pass(*backend);  // warm up
        const double own_before = thread_cpu_us(), server_before = process_cpu_us(server);
        for (int i = 0; i < passes; ++i) counted = quillmoor::audio_guard::run_pass(*backend);
        const double own = (thread_cpu_us() - own_before) / passes;
        const double server_cost = (process_cpu_us(server) - server_before) / passes;
        // The figures are printed only if the last measured pass saw all three streams; otherwise
        // they would describe a smaller load.
        if (counted == 3) {
            std::printf("audio_guard_pass_cpu_us: %.0f us\n", own);
            std::printf("audio_guard_pass_server_cpu_us: %.0f us\n", server_cost);
            status = 0;
        } else {
            std::fprintf(stderr, "audio guard bench: the pass counted %llu streams, not 3\n",
                         static_cast<unsigned long long>(counted));
        }
    } else {
        std::fprintf(stderr, "audio guard bench: no private sound server (pulseaudio)\n");
    }
    // Clients go before the server, and the folder with its socket goes last.
    for (pid_t stream : streams) stop(stream);
    backend.reset();
    stop(server);
    std::error_code ignored;
    // The error_code overload does not throw on a file system error, so a failed removal leaves
    // the exit status as it is.
    fs::remove_all(dir, ignored);
    return status;
}
