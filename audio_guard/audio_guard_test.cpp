/*
 * Runs the guard loop against a scripted backend: each FakeSystem is what one pass sees, and the
 * pause callback moves the backend to the next one and ends the loop after the last. The
 * parameterised cases compare what was written after each pass, whose sessions were opted out, and
 * how many passes ran. Separate tests cover a status path that is blocked at first, the lookup of
 * that path, and the real detached thread, which is found by its name in /proc.
 */
#include "audio_guard/audio_guard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/temp_env.hpp"

namespace quillmoor::audio_guard {
namespace {

using platform::ProcessEntry;
using testing_support::read_file;
using testing_support::TempFolder;

constexpr std::uint32_t kOwn = 100;

struct FakeSession {
    // Empty stands for a session whose owner cannot be read.
    std::optional<std::uint32_t> process;
    bool opt_out_succeeds = true;
};

struct FakeOutput {
    std::vector<FakeSession> sessions;
    // False makes open_output return null, which the guard skips; the other outputs still count.
    bool opens = true;
    // True lets the output open but gives no session count, which turns the whole pass into 0.
    bool count_fails = false;
};

// What the system looks like during one pass.
struct FakeSystem {
    std::vector<ProcessEntry> processes;
    std::vector<FakeOutput> outputs;
    // Ends the pass before any output is opened, so no session is touched.
    bool snapshot_fails = false;
    bool outputs_fail = false;
};

// Plays one FakeSystem per pass and records what the guard does to it. The Outputs and Sessions it
// hands out own copies of their data but keep a reference to this object for the record, so it
// must outlive them.
class FakeBackend : public platform::AudioGuardBackend {
public:
    FakeBackend(std::vector<FakeSystem> passes, bool starts) : passes_(std::move(passes)), starts_(starts) {}

    bool start() override { return starts_; }
    std::optional<std::vector<ProcessEntry>> process_list() override {
        // Counted before the snapshot can fail, so a pass with a failed snapshot counts as run
        // too.
        ++passes_run;
        if (now().snapshot_fails) return std::nullopt;
        return now().processes;
    }
    std::uint32_t own_process_id() override { return kOwn; }
    std::unique_ptr<platform::AudioOutputs> open_outputs() override {
        if (now().outputs_fail) return nullptr;
        return std::make_unique<Outputs>(*this, now().outputs);
    }

    // The guard's pause: the next pass sees the next system; false after the last one.
    bool next() { return ++pass_ < passes_.size(); }

    int passes_run = 0;
    std::vector<std::uint32_t> opted_out;  // the owner of every session the guard changed

private:
    class Sessions : public platform::OutputSessions {
    public:
        Sessions(FakeBackend& backend, FakeOutput output) : backend_(backend), output_(std::move(output)) {}
        std::optional<std::size_t> session_count() override {
            if (output_.count_fails) return std::nullopt;
            return output_.sessions.size();
        }
        std::optional<std::uint32_t> session_process_id(std::size_t index) override {
            return output_.sessions.at(index).process;
        }
        bool opt_out_of_ducking(std::size_t index) override {
            const auto& session = output_.sessions.at(index);
            // Recorded before the outcome is known, so a refused opt-out appears in the list as
            // well. The 0 would expose a call for a session without a readable owner, as no case
            // expects it.
            backend_.opted_out.push_back(session.process.value_or(0));
            return session.opt_out_succeeds;
        }

    private:
        FakeBackend& backend_;
        FakeOutput output_;
    };

    class Outputs : public platform::AudioOutputs {
    public:
        Outputs(FakeBackend& backend, std::vector<FakeOutput> outputs) : backend_(backend), outputs_(std::move(outputs)) {}
        std::size_t output_count() override { return outputs_.size(); }
        std::unique_ptr<platform::OutputSessions> open_output(std::size_t index) override {
            if (!outputs_.at(index).opens) return nullptr;
            return std::make_unique<Sessions>(backend_, outputs_.at(index));
        }

    private:
        FakeBackend& backend_;
        std::vector<FakeOutput> outputs_;
    };

    // Once next() has returned false the index is past the end, and at() throws if the guard still
    // runs another pass.
    const FakeSystem& now() const { return passes_.at(pass_); }

    std::vector<FakeSystem> passes_;
    bool starts_;
    std::size_t pass_ = 0;
};

// Spelled out here without guard_status_text, so a change in the file's format makes the cases
// fail.
std::string status(std::uint64_t count) { return R"({"enabled":true,"protectedSessions":)" + std::to_string(count) + "}\n"; }

// The own process with one session on one output.
FakeSystem own_session() { return FakeSystem{{}, {FakeOutput{{FakeSession{kOwn}}}}}; }

// The cases fill these fields by position, so their order matters, and the two flags at the end
// can be left out. The writes list needs one entry for each pass, with an empty one where the file
// was not written.
struct GuardCase {
    const char* name;
    std::vector<FakeSystem> passes;
    // After each pass: the file the guard wrote, or nothing when it wrote none. A guard
    // that does not start writes once and runs no pass.
    std::vector<std::optional<std::string>> writes;
    // The owners of the sessions the guard changed, over all passes.
    std::vector<std::uint32_t> opted_out;
    bool starts = true;
    bool with_path = true;
};

class GuardPasses : public ::testing::TestWithParam<GuardCase> {};

TEST_P(GuardPasses, WritesTheCountOnTheFirstPassAndOnChanges) {
    const GuardCase& c = GetParam();
    TempFolder folder;
    const auto path = folder.path() / "local" / "Quillmoor" / "audio-guard.json";
    FakeBackend backend(c.passes, c.starts);

    // Each pass's write is read and removed in the pause after it, so a pass that
    // writes nothing shows as nothing.
    std::vector<std::optional<std::string>> writes;
    auto take_write = [&] {
        if (!std::filesystem::exists(path)) {
            writes.emplace_back();
            return;
        }
        writes.emplace_back(read_file(path));
        std::filesystem::remove(path);
    };
    run_audio_guard(backend, c.with_path ? std::optional(path) : std::nullopt,
                    [&](std::chrono::milliseconds interval) {
                        EXPECT_EQ(interval, std::chrono::milliseconds(750));
                        take_write();
                        return backend.next();
                    });
    // A guard that does not start never calls the pause, so its single write is collected after
    // the run.
    if (!c.starts) take_write();

    EXPECT_EQ(writes, c.writes);
    EXPECT_EQ(backend.opted_out, c.opted_out);
    // The loop runs a pass before it asks the pause, so each listed system is used exactly once.
    EXPECT_EQ(backend.passes_run, c.starts ? static_cast<int>(c.passes.size()) : 0);
    // Without a path not even the parent folders may appear.
    if (!c.with_path) {
        EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
    }
}

const std::optional<std::string> kNoWrite;

// The opted-out list can be longer than the written counts suggest. In the failed session count
// case, the second pass changes the session on the first output before the second output fails, so
// 0 is written but kOwn is listed twice. In the unchanged count case the passes count 1, 1, 2 and
// 1: the second writes nothing, and the list holds all five opt-outs. The closing lambda makes the
// test names, which must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    AudioGuard, GuardPasses,
    ::testing::Values(
        GuardCase{"no_status_path_writes_nothing", {own_session(), FakeSystem{}}, {kNoWrite, kNoWrite}, {kOwn},
                  true, false},
        GuardCase{"no_output_writes_zero_once", {FakeSystem{}, FakeSystem{}, FakeSystem{}},
                  {status(0), kNoWrite, kNoWrite}, {}},
        GuardCase{"a_session_on_two_outputs_counts_twice",
                  {FakeSystem{{}, {FakeOutput{{FakeSession{kOwn}}}, FakeOutput{{FakeSession{kOwn}}}}}},
                  {status(2)}, {kOwn, kOwn}},
        GuardCase{"a_grandchild_listed_before_its_parent_is_in_the_tree",
                  {FakeSystem{{{300, 200}, {7, 1}, {200, kOwn}}, {FakeOutput{{FakeSession{300}, FakeSession{200}}}}}},
                  {status(2)}, {300, 200}},
        GuardCase{"a_foreign_session_is_never_changed",
                  {FakeSystem{{{200, kOwn}, {500, 1}}, {FakeOutput{{FakeSession{500}, FakeSession{1}, FakeSession{200}}}}}},
                  {status(1)}, {200}},
        GuardCase{"a_failed_session_count_makes_the_pass_zero",
                  {own_session(),
                   FakeSystem{{}, {FakeOutput{{FakeSession{kOwn}}}, FakeOutput{{}, true, true}}}},
                  {status(1), status(0)}, {kOwn, kOwn}},
        GuardCase{"an_output_that_does_not_open_is_skipped",
                  {FakeSystem{{}, {FakeOutput{{FakeSession{kOwn}}, false}, FakeOutput{{FakeSession{kOwn}}}}}},
                  {status(1)}, {kOwn}},
        GuardCase{"unreadable_owners_and_failed_opt_outs_are_not_counted",
                  {FakeSystem{{}, {FakeOutput{{FakeSession{std::nullopt}, FakeSession{kOwn, false}, FakeSession{kOwn}}}}}},
                  {status(1)}, {kOwn, kOwn}},
        GuardCase{"a_failed_snapshot_or_device_list_makes_the_pass_zero",
                  {own_session(), FakeSystem{{}, {FakeOutput{{FakeSession{kOwn}}}}, true}, own_session(),
                   FakeSystem{{}, {}, false, true}},
                  {status(1), status(0), status(1), status(0)}, {kOwn, kOwn}},
        GuardCase{"an_unchanged_count_is_not_written_again",
                  {own_session(), own_session(),
                   FakeSystem{{}, {FakeOutput{{FakeSession{kOwn}, FakeSession{kOwn}}}}}, own_session()},
                  {status(1), kNoWrite, status(2), status(1)}, {kOwn, kOwn, kOwn, kOwn, kOwn}},
        GuardCase{"a_guard_that_cannot_start_says_so_once",
                  {own_session()},
                  {std::string("{\"enabled\":false,\"protectedSessions\":0}\n")}, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The first pass counts 1, but its write fails on the blocker, which the pause then removes. The
// second pass also counts 1, so nothing is written although the way is now free. The third system
// is empty, so the count changes to 0 and the file appears.
TEST(AudioGuardStatus, AFailedWriteIsRetriedAtTheNextChange) {
    TempFolder folder;
    // A file where the status folder should be: neither the folder nor the file can be made.
    const auto blocker = folder.path() / "Quillmoor";
    testing_support::write_file(blocker, "not a folder");
    const auto path = blocker / "audio-guard.json";
    FakeBackend backend({own_session(), own_session(), FakeSystem{}}, true);
    std::vector<bool> written;
    run_audio_guard(backend, path, [&](std::chrono::milliseconds) {
        written.push_back(std::filesystem::exists(path));
        // After the third pass this is a real folder, so the check leaves it and the status file
        // in place.
        if (std::filesystem::is_regular_file(blocker)) std::filesystem::remove(blocker);
        return backend.next();
    });
    EXPECT_EQ(written, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(read_file(path), status(0));
}

TEST(AudioGuardStatus, PathFollowsTheLocalDataFolder) {
    {
        testing_support::ScopedEnv local("LOCALAPPDATA", "/data/local");
        EXPECT_EQ(guard_status_path(), std::filesystem::path("/data/local/Quillmoor/audio-guard.json"));
    }
    // With none of the three variables set there is no local data folder, and the path must be
    // empty, not relative.
    testing_support::ScopedEnv local("LOCALAPPDATA", std::nullopt);
    testing_support::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    testing_support::ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(guard_status_path(), std::nullopt);
}

// The real thread with this system's backend: named, and its first pass written. The
// test process plays nothing, so whatever sound server there is, it protects nothing.
TEST(AudioGuardThread, StartsANamedThreadThatWritesItsFirstPass) {
    TempFolder folder;
    const auto path = folder.path() / "Quillmoor" / "audio-guard.json";
    ASSERT_TRUE(start_audio_guard(path));
    // Bounds the wait for the first pass; when it runs out, the check after the loop reports what
    // the file holds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The file may be caught between its truncation and its write.
    while (read_file(path) != status(0) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(read_file(path), status(0));
    bool named = false;
    // Linux lists each thread of the process as a folder here, with the thread's name in its comm
    // file.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        // The first 15 bytes of "quillmoor-audio-guard" are "quillmoor-audio", and comm adds a
        // line feed.
        if (read_file(task.path() / "comm") == "quillmoor-audio\n") named = true;
    }
    EXPECT_TRUE(named) << "no thread named after the guard (Linux keeps 15 bytes of a name)";
}

}  // namespace
}  // namespace quillmoor::audio_guard
