// The audio guard's backend on Linux: processes from /proc, playback streams from the
// sound server's client API (libpulse; PipeWire serves the same API).
//
// What each call of the Windows backend becomes here:
//
//   CoInitializeEx(COINIT_MULTITHREADED)
//       -> pa_mainloop_new: the guard's own client main loop, run only on its thread.
//          Failure means the audio library cannot start ("enabled": false).
//   CreateToolhelp32Snapshot, Process32FirstW/NextW, CloseHandle
//       -> the numeric folders of /proc in directory order, pid and parent pid from
//          /proc/PID/stat. /proc unreadable: the snapshot failed. A process that ends
//          while it is read is left out.
//   GetCurrentProcessId -> getpid.
//   CoCreateInstance(MMDeviceEnumerator), EnumAudioEndpoints(eRender,
//   DEVICE_STATE_ACTIVE), IMMDeviceCollection::GetCount
//       -> the lists of sinks, sink inputs, clients and modules, all of one moment,
//          asked over the guard's one connection to the default server (never
//          spawning one). The connection is kept from pass to pass: a new one each
//          pass would cost a handshake, a shared-memory pool and client events pushed
//          to every subscriber of the server (volume applets, for one). A connection
//          that has failed (the server went away) is replaced, in the same pass, by a
//          new one, so a restarted server is found again. Every sink is an output: a
//          suspended sink is idle, not absent. No sound server, or any list failing,
//          ends the pass with 0.
//   IMMDeviceCollection::Item, IMMDevice::Activate(IAudioSessionManager2),
//   GetSessionEnumerator
//       -> the sink inputs on that sink (nothing left that can fail on its own).
//   IAudioSessionEnumerator::GetCount -> their number.
//   GetSession, QueryInterface(IAudioSessionControl2), GetProcessId
//       -> the sink input's "application.process.id", else its client's; a stream
//          without a readable process id is skipped.
//   SetDuckingPreference(TRUE)
//       -> there is no per-stream switch, and no client can change another stream's
//          role. Other streams are corked or ducked only by module-role-cork and
//          module-role-ducking, when a playing stream's media.role ("no_role" when it
//          has none) is one of their trigger_roles ("phone" by default). The call
//          "succeeds" when the stream's role triggers none of the loaded modules. The
//          program itself keeps an inherited role off its streams before the web engine
//          starts (keep_ducking_roles_out_of_environment).
//   IUnknown::Release -> nothing per pass; the one context is disconnected and freed
//          with the backend, or when it has failed.
//
// Not covered: capture streams (the Windows guard only looks at render sessions, but
// the role modules' use_source_trigger lets a capture stream trigger too; the
// environment rule keeps a role off those as well), roles given to the program's
// streams by other means than its environment, and sound policies outside these two
// modules (a session manager of PipeWire, for one).
#include "platform/linux/audio_sessions_linux.hpp"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/proplist.h>
#include <pulse/xmalloc.h>

#include <unistd.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

namespace quillmoor::platform {
namespace linux_audio {
namespace {

constexpr std::string_view kDefaultTriggerRole = "phone";

std::optional<std::uint32_t> parse_id(std::string_view text) {
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Backslash escapes removed, as the server does with a module argument's value.
std::string unescape(std::string_view raw) {
    std::string value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value += raw[i];
    }
    return value;
}

}  // namespace

std::optional<ProcessEntry> parse_proc_stat(std::string_view stat) {
    // "PID (COMM) STATE PPID ...": the command name may hold spaces and parentheses,
    // so the fields after it start behind the last ')'.
    const auto open = stat.find(" (");
    const auto close = stat.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    auto pid = parse_id(stat.substr(0, open));
    std::string_view rest = stat.substr(close + 1);
    // " S 1234 ..."
    if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
    rest.remove_prefix(3);
    auto parent = parse_id(rest.substr(0, rest.find(' ')));
    if (!pid || !parent) return std::nullopt;
    return ProcessEntry{*pid, *parent};
}

std::optional<std::vector<ProcessEntry>> read_process_list(const std::filesystem::path& proc_root) {
    std::error_code error;
    std::filesystem::directory_iterator folder(proc_root, error);
    if (error) return std::nullopt;
    std::vector<ProcessEntry> processes;
    for (const auto& entry : folder) {
        const std::string name = entry.path().filename().string();
        if (!parse_id(name)) continue;
        std::ifstream in(entry.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        if (auto parsed = parse_proc_stat(line)) processes.push_back(*parsed);
    }
    return processes;
}

std::optional<std::map<std::string, std::string>> parse_module_arguments(std::string_view text) {
    enum class State { Whitespace, Key, ValueStart, Simple, SimpleEscaped, Quoted, QuotedEscaped };
    std::map<std::string, std::string> arguments;
    State state = State::Whitespace;
    std::string key;
    std::size_t value_start = 0;
    char quote = '\0';
    auto add = [&](std::string_view raw) { return arguments.emplace(key, unescape(raw)).second; };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (state) {
            case State::Whitespace:
                if (c == '=') return std::nullopt;
                if (!is_space(c)) {
                    key.assign(1, c);
                    state = State::Key;
                }
                break;
            case State::Key:
                if (c == '=') {
                    state = State::ValueStart;
                } else if (is_space(c)) {
                    return std::nullopt;
                } else {
                    key += c;
                }
                break;
            case State::ValueStart:
                if (c == '\'' || c == '"') {
                    quote = c;
                    value_start = i + 1;
                    state = State::Quoted;
                } else if (is_space(c)) {
                    if (!add({})) return std::nullopt;
                    state = State::Whitespace;
                } else {
                    value_start = i;
                    state = c == '\\' ? State::SimpleEscaped : State::Simple;
                }
                break;
            case State::Simple:
                if (is_space(c)) {
                    if (!add(text.substr(value_start, i - value_start))) return std::nullopt;
                    state = State::Whitespace;
                } else if (c == '\\') {
                    state = State::SimpleEscaped;
                }
                break;
            case State::SimpleEscaped:
                state = State::Simple;
                break;
            case State::Quoted:
                if (c == quote) {
                    if (!add(text.substr(value_start, i - value_start))) return std::nullopt;
                    state = State::Whitespace;
                } else if (c == '\\') {
                    state = State::QuotedEscaped;
                }
                break;
            case State::QuotedEscaped:
                state = State::Quoted;
                break;
        }
    }
    if (state == State::ValueStart) {
        if (!add({})) return std::nullopt;
    } else if (state == State::Simple) {
        if (!add(text.substr(value_start))) return std::nullopt;
    } else if (state != State::Whitespace) {
        return std::nullopt;
    }
    return arguments;
}

void DuckingTriggers::add_module(std::string_view name, std::string_view argument) {
    if (name != "module-role-cork" && name != "module-role-ducking") return;
    auto arguments = parse_module_arguments(argument);
    // The server loaded it, so it did read the text; whatever it took from it, a stream
    // is not counted as safe from a module whose triggers are unknown.
    if (!arguments) {
        every_role_ = true;
        return;
    }
    std::string_view list;
    if (auto found = arguments->find("trigger_roles"); found != arguments->end()) list = found->second;
    // Groups are separated by '/', roles within a group by ','. "any_role" is a
    // wildcard only among the roles that are corked or ducked, never among triggers.
    bool any = false;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find_first_of(",/", start);
        if (end == std::string_view::npos) end = list.size();
        if (end > start) {
            roles_.emplace(list.substr(start, end - start));
            any = true;
        }
        start = end + 1;
    }
    if (!any) roles_.emplace(kDefaultTriggerRole);
}

bool DuckingTriggers::triggered_by(std::string_view role) const {
    if (every_role_) return true;
    return roles_.contains(role.empty() ? std::string_view("no_role") : role);
}

std::optional<std::string> without_media_role(const char* properties) {
    pa_proplist* list = pa_proplist_from_string(properties);
    if (list == nullptr) return std::nullopt;
    std::optional<std::string> kept;
    if (pa_proplist_contains(list, PA_PROP_MEDIA_ROLE) == 1) {
        pa_proplist_unset(list, PA_PROP_MEDIA_ROLE);
        char* text = pa_proplist_to_string_sep(list, " ");
        kept = text != nullptr ? std::string(text) : std::string();
        pa_xfree(text);
    }
    pa_proplist_free(list);
    return kept;
}

}  // namespace linux_audio

namespace {

using linux_audio::DuckingTriggers;

// A sound server that takes longer than this to answer counts as absent for the pass.
constexpr std::chrono::seconds kServerTimeout{5};

struct PlaybackStream {
    std::uint32_t sink = 0;
    std::uint32_t client = PA_INVALID_INDEX;
    std::optional<std::uint32_t> process_id;
    std::string role;
};

// What one connection saw: the outputs in listing order and their streams.
struct ServerState {
    std::vector<std::uint32_t> sinks;
    std::vector<PlaybackStream> streams;
    std::map<std::uint32_t, std::uint32_t> client_process_ids;
    DuckingTriggers triggers;
};

std::optional<std::uint32_t> process_id_of(const pa_proplist* properties) {
    const char* text = pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID);
    if (text == nullptr) return std::nullopt;
    std::uint32_t value = 0;
    const std::string_view view(text);
    auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (error != std::errc{} || end != view.data() + view.size() || view.empty()) return std::nullopt;
    return value;
}

// The guard's client connection, kept across passes while it works.
class Connection {
public:
    explicit Connection(pa_mainloop* loop) : loop_(loop) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        if (context_ == nullptr) return;
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }

    // false when the server cannot be reached; the object is then of no further use.
    bool connect() {
        context_ = pa_context_new(pa_mainloop_get_api(loop_), "Quillmoor audio guard");
        if (context_ == nullptr) return false;
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
        bool ready = false;
        const bool settled = run_until([this, &ready] {
            const pa_context_state_t state = pa_context_get_state(context_);
            ready = state == PA_CONTEXT_READY;
            return ready || !PA_CONTEXT_IS_GOOD(state);
        });
        return settled && ready;
    }

    // The state of this moment; nothing on any failure, after which the connection
    // is of no further use (an answer may still be under way).
    std::optional<ServerState> read_state() {
        if (context_ == nullptr || pa_context_get_state(context_) != PA_CONTEXT_READY) return std::nullopt;
        // The lists live as long as the connection: an answer still under way when a
        // failure cuts the pass short must not land in freed memory. A pass starts
        // afresh only after the previous one got all its answers.
        lists_ = Lists{};
        Lists& lists = lists_;
        if (!lists.start(pa_context_get_sink_info_list(context_, on_sink, &lists)) ||
            !lists.start(pa_context_get_sink_input_info_list(context_, on_sink_input, &lists)) ||
            !lists.start(pa_context_get_client_info_list(context_, on_client, &lists)) ||
            !lists.start(pa_context_get_module_info_list(context_, on_module, &lists))) {
            return std::nullopt;
        }
        // A server that goes away fails the context: that ends the wait at once.
        if (!run_until([this, &lists] { return lists.pending == 0 || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }) ||
            lists.pending != 0 || lists.failed) {
            return std::nullopt;
        }
        for (auto& stream : lists.state.streams) {
            if (stream.process_id) continue;
            auto found = lists.state.client_process_ids.find(stream.client);
            if (found != lists.state.client_process_ids.end()) stream.process_id = found->second;
        }
        return std::move(lists.state);
    }

private:
    struct Lists {
        ServerState state;
        int pending = 0;
        bool failed = false;
        bool start(pa_operation* operation) {
            if (operation == nullptr) return false;
            ++pending;
            pa_operation_unref(operation);
            return true;
        }
        // eol: negative on failure, positive after the last entry.
        bool done(int eol) {
            if (eol < 0) failed = true;
            if (eol != 0) --pending;
            return eol != 0;
        }
    };

    static void on_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
        auto* lists = static_cast<Lists*>(data);
        if (lists->done(eol) || info == nullptr) return;
        lists->state.sinks.push_back(info->index);
    }
    static void on_sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
        auto* lists = static_cast<Lists*>(data);
        if (lists->done(eol) || info == nullptr) return;
        const char* role = pa_proplist_gets(info->proplist, PA_PROP_MEDIA_ROLE);
        lists->state.streams.push_back(
            PlaybackStream{info->sink, info->client, process_id_of(info->proplist), role != nullptr ? role : ""});
    }
    static void on_client(pa_context*, const pa_client_info* info, int eol, void* data) {
        auto* lists = static_cast<Lists*>(data);
        if (lists->done(eol) || info == nullptr) return;
        if (auto id = process_id_of(info->proplist)) lists->state.client_process_ids.emplace(info->index, *id);
    }
    static void on_module(pa_context*, const pa_module_info* info, int eol, void* data) {
        auto* lists = static_cast<Lists*>(data);
        if (lists->done(eol) || info == nullptr || info->name == nullptr) return;
        lists->state.triggers.add_module(info->name, info->argument != nullptr ? info->argument : "");
    }

    // Runs the loop until `done` holds; false on a loop failure or after the timeout.
    template <typename Done>
    bool run_until(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + kServerTimeout;
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline -
                                                                                   std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            if (pa_mainloop_prepare(loop_, static_cast<int>(left.count())) < 0 || pa_mainloop_poll(loop_) < 0 ||
                pa_mainloop_dispatch(loop_) < 0) {
                return false;
            }
        }
        return true;
    }

    pa_mainloop* loop_;
    Lists lists_;
    pa_context* context_ = nullptr;
};

class PulseOutputSessions : public OutputSessions {
public:
    PulseOutputSessions(std::vector<PlaybackStream> streams, DuckingTriggers triggers)
        : streams_(std::move(streams)), triggers_(triggers) {}

    std::optional<std::size_t> session_count() override { return streams_.size(); }
    std::optional<std::uint32_t> session_process_id(std::size_t index) override { return streams_[index].process_id; }
    bool opt_out_of_ducking(std::size_t index) override { return !triggers_.triggered_by(streams_[index].role); }

private:
    std::vector<PlaybackStream> streams_;
    DuckingTriggers triggers_;
};

class PulseOutputs : public AudioOutputs {
public:
    explicit PulseOutputs(ServerState state) : state_(std::move(state)) {}

    std::size_t output_count() override { return state_.sinks.size(); }
    std::unique_ptr<OutputSessions> open_output(std::size_t index) override {
        std::vector<PlaybackStream> on_sink;
        for (const auto& stream : state_.streams) {
            if (stream.sink == state_.sinks[index]) on_sink.push_back(stream);
        }
        return std::make_unique<PulseOutputSessions>(std::move(on_sink), state_.triggers);
    }

private:
    ServerState state_;
};

class PulseBackend : public AudioGuardBackend {
public:
    PulseBackend() = default;
    PulseBackend(const PulseBackend&) = delete;
    PulseBackend& operator=(const PulseBackend&) = delete;
    ~PulseBackend() override {
        connection_.reset();  // its context lives on the loop
        if (loop_ != nullptr) pa_mainloop_free(loop_);
    }

    bool start() override {
        loop_ = pa_mainloop_new();
        return loop_ != nullptr;
    }
    std::optional<std::vector<ProcessEntry>> process_list() override {
        return linux_audio::read_process_list("/proc");
    }
    std::uint32_t own_process_id() override { return static_cast<std::uint32_t>(::getpid()); }
    std::unique_ptr<AudioOutputs> open_outputs() override {
        // The kept connection first; when it fails (the server went away, perhaps to
        // come back), one new connection in the same pass.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const bool fresh = connection_ == nullptr;
            if (fresh) {
                connection_ = std::make_unique<Connection>(loop_);
                if (!connection_->connect()) {
                    connection_.reset();
                    return nullptr;
                }
            }
            if (auto state = connection_->read_state()) return std::make_unique<PulseOutputs>(std::move(*state));
            connection_.reset();
            if (fresh) return nullptr;
        }
        return nullptr;
    }

private:
    pa_mainloop* loop_ = nullptr;
    std::unique_ptr<Connection> connection_;
};

}  // namespace

std::unique_ptr<AudioGuardBackend> make_audio_guard_backend() {
    return std::make_unique<PulseBackend>();
}

void keep_ducking_roles_out_of_environment() {
    // The client library merges PULSE_PROP, PULSE_PROP_OVERRIDE and PULSE_PROP_<key>
    // variables into every connection's properties, and streams take the role from there.
    for (const char* name : {"PULSE_PROP", "PULSE_PROP_OVERRIDE"}) {
        const char* value = std::getenv(name);
        if (value == nullptr) continue;
        auto kept = linux_audio::without_media_role(value);
        if (!kept) continue;
        if (kept->empty()) {
            ::unsetenv(name);
        } else {
            ::setenv(name, kept->c_str(), 1);
        }
    }
    ::unsetenv("PULSE_PROP_media.role");
    ::unsetenv("PULSE_PROP_OVERRIDE_media.role");
}

}  // namespace quillmoor::platform
