/*
 * Checks the Linux audio guard in two layers. Tables of literal text drive the parsing and role
 * rules, a made-up process folder and the real /proc drive the process list, and the environment
 * clean-up runs on variables set here. The last two tests run the real backend against a private
 * PulseAudio server, with Child starting the server and its playback clients. Those start
 * asynchronously, so wait_for polls until the expected state shows before a pass is counted.
 */
#include "platform/linux/audio_sessions_linux.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "audio_guard/audio_guard.hpp"

#include "tests/support/temp_env.hpp"

namespace quillmoor::platform::linux_audio {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempFolder;
using testing_support::write_file;

// The command name may itself hold spaces and parentheses, so only the last ')' ends it. In "90
// (a) b) (c) S 12 0" the name is "a) b) (c", the state S and the parent 12; stopping at the first
// ')' would read the wrong fields.
TEST(LinuxProcessList, ParsesStatLinesWhateverTheCommandName) {
    const struct {
        const char* line;
        std::optional<ProcessEntry> expected;
    } cases[] = {
        {"1234 (bash) S 1 1234 1234 0 -1", ProcessEntry{1234, 1}},
        {"77 (Web Content) R 76 0", ProcessEntry{77, 76}},
        {"90 (a) b) (c) S 12 0", ProcessEntry{90, 12}},
        {"5 () Z 4 0", ProcessEntry{5, 4}},
        {"x (bash) S 1 0", std::nullopt},
        {"12 (bash) S", std::nullopt},
        {"12 bash S 1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_proc_stat(c.line), c.expected) << c.line;
}

// The "self" folder repeats the stat text of process 20, so listing folders whose names are not
// numbers would yield that process twice.
TEST(LinuxProcessList, ReadsEveryProcessFolder) {
    TempFolder proc;
    write_file(proc.path() / "10" / "stat", "10 (init) S 0 0\n");
    write_file(proc.path() / "20" / "stat", "20 (quill moor) S 10 0\n");
    write_file(proc.path() / "self" / "stat", "20 (quill moor) S 10 0\n");
    // A folder without a stat file looks like a process that ended between the listing and the
    // read; it is skipped and does not fail the list.
    std::filesystem::create_directories(proc.path() / "30");  // ended while listed
    auto list = read_process_list(proc.path());
    ASSERT_TRUE(list);
    // Directory order is unspecified, so the list is sorted before it is compared.
    std::sort(list->begin(), list->end(), [](auto a, auto b) { return a.process_id < b.process_id; });
    EXPECT_EQ(*list, (std::vector<ProcessEntry>{{10, 0}, {20, 10}}));
    // An unreadable root gives nullopt, which stays distinct from a list with no processes.
    EXPECT_EQ(read_process_list(proc.path() / "missing"), std::nullopt);

    // The real one holds this process under its parent.
    auto real = read_process_list("/proc");
    ASSERT_TRUE(real);
    // Other processes come and go during the test, so only this process's own entry is looked for.
    const ProcessEntry self{static_cast<std::uint32_t>(::getpid()), static_cast<std::uint32_t>(::getppid())};
    EXPECT_NE(std::find(real->begin(), real->end(), self), real->end());
}

// Pairs are split at blanks outside quotes and escapes: "x= y=2" gives x no value and leaves y
// intact. One bad pair, such as a repeated key, a missing key, a missing '=' or an open quote,
// rejects the whole text and not just that pair.
TEST(LinuxSoundServer, ParsesModuleArguments) {
    using Arguments = std::map<std::string, std::string>;
    const struct {
        const char* text;
        std::optional<Arguments> expected;
    } cases[] = {
        {"", Arguments{}},
        {"trigger_roles=phone", Arguments{{"trigger_roles", "phone"}}},
        {"  trigger_roles=\"phone,alarm\"\tglobal=1 ", Arguments{{"trigger_roles", "phone,alarm"}, {"global", "1"}}},
        {"sink_name='a b' x=", Arguments{{"sink_name", "a b"}, {"x", ""}}},
        {"x= y=2", Arguments{{"x", ""}, {"y", "2"}}},
        {R"(a=one\ two b="q\"x")", Arguments{{"a", "one two"}, {"b", "q\"x"}}},
        {"a=1 a=2", std::nullopt},
        {"=x", std::nullopt},
        {"a b=1", std::nullopt},
        {"a=\"open", std::nullopt},
        {"a", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_module_arguments(c.text), c.expected) << c.text;
}

// Each row loads its modules and then asks about roles on both sides of the rule.
// "phone/alarm,event" splits at both '/' and ',' into three triggers, while the roles under
// cork_roles or ducking_roles are the affected ones and trigger nothing. A missing or empty
// trigger_roles falls back to phone. Arguments that cannot be parsed make every role a trigger, so
// in doubt a stream is left out.
TEST(LinuxSoundServer, KnowsWhichRolesTriggerTheLoadedModules) {
    struct Module {
        const char* name;
        const char* argument;
    };
    const struct {
        const char* what;
        std::vector<Module> modules;
        std::vector<std::string> triggering;
        std::vector<std::string> safe;
    } cases[] = {
        {"no role module", {{"module-null-sink", "sink_name=trigger_roles"}}, {}, {"phone", "", "music"}},
        {"cork with its default", {{"module-role-cork", ""}}, {"phone"}, {"", "music", "no_role_x"}},
        {"ducking with its default and other arguments",
         {{"module-role-ducking", "ducking_roles=any_role volume=20%"}}, {"phone"}, {"", "music"}},
        {"empty list means the default", {{"module-role-cork", "trigger_roles="}}, {"phone"}, {"music"}},
        {"a stream without a role", {{"module-role-cork", "trigger_roles=no_role"}}, {"", "no_role"}, {"phone"}},
        {"groups and lists",
         {{"module-role-cork", "trigger_roles=phone/alarm,event cork_roles=music/video"}},
         {"phone", "alarm", "event"}, {"", "music"}},
        // Measured: the server never treats any_role as a trigger wildcard.
        {"any_role is no trigger wildcard", {{"module-role-ducking", "trigger_roles=any_role"}}, {"any_role"},
         {"phone", "", "music"}},
        {"every loaded module counts",
         {{"module-role-cork", "trigger_roles=video"}, {"module-role-ducking", "trigger_roles=game"}},
         {"video", "game"}, {"phone", ""}},
        {"unreadable arguments trigger on everything", {{"module-role-ducking", "trigger_roles=\"phone"}},
         {"", "music", "phone"}, {}},
    };
    for (const auto& c : cases) {
        // Modules add up inside one object, so each row needs a new one.
        DuckingTriggers triggers;
        // All modules are added before the first question, since the answer covers their union:
        // with video from the cork module and game from the ducking one, both roles trigger.
        for (const auto& module : c.modules) triggers.add_module(module.name, module.argument);
        for (const auto& role : c.triggering) EXPECT_TRUE(triggers.triggered_by(role)) << c.what << ": " << role;
        for (const auto& role : c.safe) EXPECT_FALSE(triggers.triggered_by(role)) << c.what << ": " << role;
    }
}

// Entries that stay are written out again in one form, so 'My App' comes back as "My App" with
// blanks around the '='. Text made up only of role entries still yields a value, whereas nullopt
// means there is no change to make.
TEST(LinuxSoundServer, TakesOnlyTheRoleOutOfPropertyText) {
    const struct {
        const char* text;
        std::optional<std::string> expected;
    } cases[] = {
        {"media.role=phone", ""},
        {"media.role=\"phone\" application.name='My App' x.y=hex:00ff",
         "application.name = \"My App\" x.y = hex:00ff"},
        {"media.role=phone media.role=music", ""},
        {"application.name=x", std::nullopt},
        {"media.role", std::nullopt},  // the client library ignores what it cannot read
    };
    for (const auto& c : cases) EXPECT_EQ(without_media_role(c.text), c.expected) << c.text;
}

// Covers both ways a role can be inherited: inside a property list, and in a variable whose own
// name ends in media.role.
TEST(LinuxSoundServer, RemovesAnInheritedRoleFromTheEnvironment) {
    ScopedEnv props("PULSE_PROP", "media.role=phone application.icon_name=quillmoor");
    ScopedEnv override_props("PULSE_PROP_OVERRIDE", "media.role=phone");
    ScopedEnv single("PULSE_PROP_media.role", "phone");
    ScopedEnv single_override("PULSE_PROP_OVERRIDE_media.role", "phone");
    ScopedEnv other("PULSE_PROP_application.name", "Quillmoor");
    keep_ducking_roles_out_of_environment();
    // The list keeps its other entry, rewritten in the quoted form.
    EXPECT_STREQ(std::getenv("PULSE_PROP"), "application.icon_name = \"quillmoor\"");
    // This list held only a role, so the variable is removed and not left behind empty.
    EXPECT_EQ(std::getenv("PULSE_PROP_OVERRIDE"), nullptr);
    EXPECT_EQ(std::getenv("PULSE_PROP_media.role"), nullptr);
    EXPECT_EQ(std::getenv("PULSE_PROP_OVERRIDE_media.role"), nullptr);
    EXPECT_STREQ(std::getenv("PULSE_PROP_application.name"), "Quillmoor");
}

// A child process, ended and reaped when the object goes.
class Child {
public:
    // posix_spawnp wants arrays of writable char pointers ended by a null. They point into args
    // and env_copy, which must not change or go away before the call returns. The child gets
    // exactly the given environment and inherits nothing from this process's own.
    Child(std::vector<std::string> args, const std::vector<std::string>& env) {
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_copy = env;
        std::vector<char*> envp;
        for (auto& entry : env_copy) envp.push_back(entry.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptors 1 and 2 are standard output and error; the child's messages stay out of the
        // test log.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // A failed spawn may leave pid_ unspecified, so it is set back to -1, the value running()
        // and the destructor check for.
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    // A copy would signal and wait for the same process a second time.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        // Needed because kill with -1 signals every process this user may signal, not none.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        // Blocks until the child has ended, so whatever follows the destructor can rely on the
        // process being gone.
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // With WNOHANG, waitpid returns 0 at once while the child is alive, and its pid or -1
    // otherwise. The pid_ check comes first because waitpid on -1 would ask about any child.
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

// Runs the check at least once and returns without sleeping if it already holds; otherwise it
// retries every 50 ms for about 20 seconds.
template <typename Check>
bool wait_for(Check check) {
    // The steady clock keeps the limit right when the wall clock is changed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!check()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Returns nullopt while there is no connection or no output. That never equals an expected count,
// so a wait_for around it just keeps polling.
std::optional<std::size_t> streams_on_first_output(AudioGuardBackend& backend) {
    auto outputs = backend.open_outputs();
    if (!outputs || outputs->output_count() == 0) return std::nullopt;
    auto sessions = outputs->open_output(0);
    return sessions ? sessions->session_count() : std::nullopt;
}

// The real backend against a private PulseAudio whose cork and ducking modules are
// triggered by "phone": the streams of this process's children count, except the one
// that would lower other sound.
TEST(LinuxSoundServer, RealBackendCountsTheTreeStreamsThatTriggerNothing) {
    // Declared first and so destroyed last, after the children that use the files in it have
    // ended.
    TempFolder dir;
    const std::string socket = (dir.path() / "native").string();
    // The null sink needs no sound hardware, and as the default sink it receives the playback
    // streams started below.
    write_file(dir.path() / "server.pa",
               "load-module module-null-sink sink_name=qm_null\n"
               "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket + "\n"
               "load-module module-role-cork trigger_roles=phone\n"
               "load-module module-role-ducking trigger_roles=phone ducking_roles=any_role\n"
               "set-default-sink qm_null\n");
    std::filesystem::create_directories(dir.path() / "run");
    // The children's whole environment: home, runtime and config folders lie in the temporary
    // folder, which keeps the user's own sound server and settings out of the test.
    const std::vector<std::string> env{"HOME=" + dir.path().string(), "XDG_RUNTIME_DIR=" + (dir.path() / "run").string(),
                                       "XDG_CONFIG_HOME=" + (dir.path() / "config").string(),
                                       "PULSE_SERVER=unix:" + socket, "PATH=/usr/bin:/bin"};
    // The backend runs in this process and not in a child, so the address must also be set here,
    // before it is made.
    ScopedEnv server_address("PULSE_SERVER", "unix:" + socket);
    ScopedEnv no_props("PULSE_PROP", std::nullopt);
    auto backend = make_audio_guard_backend();
    // Starting must succeed even though no server is listening yet.
    ASSERT_TRUE(backend->start());

    // No server behind the address yet: the pass counts 0.
    EXPECT_EQ(backend->open_outputs(), nullptr);
    EXPECT_EQ(audio_guard::run_pass(*backend), 0u);

    // As root the server warns that it is meant for a user session, and runs.
    Child server({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=false",
                  "-F", (dir.path() / "server.pa").string()}, env);
    ASSERT_TRUE(server.running()) << "pulseaudio could not be started";
    ASSERT_TRUE(wait_for([&] { return backend->open_outputs() != nullptr; })) << "the private sound server did not answer";
    EXPECT_EQ(audio_guard::run_pass(*backend), 0u);

    // /dev/zero never ends, so each client keeps its silent stream open until its Child is
    // destroyed.
    Child music({"pacat", "--playback", "--property=media.role=music", "/dev/zero"}, env);
    Child no_role({"pacat", "--playback", "/dev/zero"}, env);
    Child phone({"pacat", "--playback", "--property=media.role=phone", "/dev/zero"}, env);
    // All three streams must be visible first. A pass run before the phone stream arrived would
    // also count 2 and prove nothing about leaving it out.
    ASSERT_TRUE(wait_for([&] { return streams_on_first_output(*backend) == 3u; }));
    EXPECT_EQ(audio_guard::run_pass(*backend), 2u);
}

// How many connections named as the guard's the server has now.
int guard_connections(const std::string& socket) {
    // grep -c prints 0 when nothing matches, so 0 is a real count and -1 means that no number
    // could be read.
    const std::string command = "env PULSE_SERVER=unix:" + socket +
                                " pactl list clients 2>/dev/null | grep -c 'application.name = \"Quillmoor audio guard\"'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    int count = -1;
    if (std::fscanf(pipe, "%d", &count) != 1) count = -1;
    ::pclose(pipe);
    return count;
}

// One connection serves every pass, and a sound server that goes away and comes back
// is found again.
TEST(LinuxSoundServer, RealBackendKeepsOneConnectionAndFindsARestartedServer) {
    TempFolder dir;
    const std::string socket = (dir.path() / "native").string();
    write_file(dir.path() / "server.pa",
               "load-module module-null-sink sink_name=qm_null\n"
               "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket + "\n"
               "set-default-sink qm_null\n");
    std::filesystem::create_directories(dir.path() / "run");
    const std::vector<std::string> env{"HOME=" + dir.path().string(), "XDG_RUNTIME_DIR=" + (dir.path() / "run").string(),
                                       "XDG_CONFIG_HOME=" + (dir.path() / "config").string(),
                                       "PULSE_SERVER=unix:" + socket, "PATH=/usr/bin:/bin"};
    // Kept in a variable because the same server is started twice, on the same socket.
    const std::vector<std::string> server_args{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                               "--use-pid-file=false", "-F", (dir.path() / "server.pa").string()};
    ScopedEnv server_address("PULSE_SERVER", "unix:" + socket);
    ScopedEnv no_props("PULSE_PROP", std::nullopt);
    auto backend = make_audio_guard_backend();
    ASSERT_TRUE(backend->start());

    // Held by pointer so that the server can be ended and replaced in the middle of the test.
    auto server = std::make_unique<Child>(server_args, env);
    ASSERT_TRUE(server->running()) << "pulseaudio could not be started";
    ASSERT_TRUE(wait_for([&] { return backend->open_outputs() != nullptr; })) << "the private sound server did not answer";
    // Several passes, so that a backend connecting anew for each one without closing would show
    // more than one connection below.
    for (int pass = 0; pass < 5; ++pass) EXPECT_EQ(audio_guard::run_pass(*backend), 0u);
    // The server may list a connection that just closed for a moment; one stays.
    EXPECT_TRUE(wait_for([&] { return guard_connections(socket) == 1; })) << guard_connections(socket);

    // The server goes: passes count 0 without waiting for it.
    server.reset();
    // Taken after reset(), which waits for the server to end, so only the pass itself is timed.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(audio_guard::run_pass(*backend), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));

    // It comes back: the next passes find it and this process's stream on it.
    server = std::make_unique<Child>(server_args, env);
    ASSERT_TRUE(server->running());
    ASSERT_TRUE(wait_for([&] { return backend->open_outputs() != nullptr; })) << "the restarted server was not found";
    Child stream({"pacat", "--playback", "/dev/zero"}, env);
    // Waits for the stream to be listed, as the client needs time to connect.
    ASSERT_TRUE(wait_for([&] { return streams_on_first_output(*backend) == 1u; }));
    // This server loads no cork or ducking module, so the one stream counts.
    EXPECT_EQ(audio_guard::run_pass(*backend), 1u);
    // The restarted server knows only connections made since it came back, so 1 shows that the
    // backend reconnected exactly once.
    EXPECT_TRUE(wait_for([&] { return guard_connections(socket) == 1; })) << guard_connections(socket);
}

}  // namespace
}  // namespace quillmoor::platform::linux_audio
