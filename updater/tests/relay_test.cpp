// The install relay through a fake system (processes, clock) over real files in a
// temporary folder: the hand-off, the apply helper, the confirmation and rollback.
#include <sys/stat.h>

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "app/roles.hpp"
#include "common/json.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "tests/support/temp_env.hpp"
#include "updater/apply_helper.hpp"
#include "updater/apply_state.hpp"
#include "updater/confirm.hpp"
#include "updater/handoff.hpp"
#include "updater/leftovers.hpp"
#include "updater/tests/test_signing.hpp"

namespace quillmoor::updater {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempFolder;
using testing_support::write_file;
using namespace std::chrono_literals;

constexpr std::string_view kOrigin = "https://updates.test";
// One id plays the app on both sides: the fake reports it as the current process during the
// hand-off, and the apply state names it as the process to wait for. The default exited handler
// says that this process, and no other, has ended.
constexpr std::uint32_t kAppPid = 4242;

// sha256_file works on a path, so the bytes take a detour through a temporary file.
std::string digest_of(const std::string& bytes) {
    TempFolder temp;
    write_file(temp.path() / "f", bytes);
    return *sha256_file(temp.path() / "f");
}

void make_runnable(const fs::path& path, bool runnable = true) {
    ::chmod(path.c_str(), runnable ? 0755 : 0644);
}

// A system whose processes and clock are ours; files are real.
class FakeRelay final : public RelaySystem {
public:
    // What one call of start was given. An empty receipt means a start without the receipt path,
    // which is how the tests tell a restart of the old version from the first start of the new
    // one.
    struct Started {
        fs::path executable;
        std::vector<std::string> arguments;
        std::optional<fs::path> receipt;
        std::uint32_t id;
    };

    fs::path executable;
    std::optional<std::string> executable_error;
    // What start does: fail with a text, or run a side effect (the started program).
    std::function<Result<void>(const Started&)> on_start = [](const Started&) -> Result<void> { return {}; };
    // By default each id opens as a process that still exists and is not our child. Tests replace
    // this to play an app that is already gone or one that cannot be opened.
    std::function<Result<platform::OpenedProcess>(std::uint32_t)> on_open = [](std::uint32_t id)
        -> Result<platform::OpenedProcess> { return platform::OpenedProcess{platform::Process(id, -1, false), false}; };
    // It has no default: a test that gets as far as process_executable must set it, because
    // calling an empty std::function throws. place_helper does so for the helper tests.
    std::function<Result<fs::path>()> parent_image;
    // Whether process `id` has ended after waiting `timeout` (the clock moves by it).
    std::function<Result<bool>(std::uint32_t id, std::chrono::milliseconds timeout)> exited =
        [](std::uint32_t id, std::chrono::milliseconds) -> Result<bool> { return id == kAppPid; };
    // The key is the call, a space and a bare file name. For a link that is the new name, for a
    // rename it is the name the file has before the move. So "rename .quillmoor-job-4242-1-0-new"
    // fails the move of the staged file onto the installed one.
    std::map<std::string, std::string> failing_steps;  // "link"/"rename" by target name -> error
    bool links_unsupported = false;                   // a file system without hard links
    std::function<void()> on_sleep = [] {};

    // Holds only the starts that succeeded, in order, so its last entry is the program left
    // running at the end.
    std::vector<Started> started;
    std::vector<std::uint32_t> terminated;
    std::vector<std::string> steps;
    // Starts at the zero time point, so subtracting Clock::time_point{} gives the fake time spent
    // so far. The tests compare that with the limits without really waiting.
    Clock::time_point clock{};

    Result<fs::path> current_executable() override {
        if (executable_error) return fail(*executable_error);
        return executable;
    }
    std::uint32_t current_process_id() override { return kAppPid; }
    Result<platform::Process> start(const fs::path& exe, const std::vector<std::string>& arguments,
                                    const std::optional<fs::path>& receipt) override {
        // The id is used up even when the start fails: a failed first start takes 9000 and the
        // next one gets 9001.
        Started record{exe, arguments, receipt, next_id_++};
        started.push_back(record);
        if (auto outcome = on_start(record); !outcome) {
            // A start that failed leaves no record. The tests rely on this when they count how
            // many programs were started.
            started.pop_back();
            return fail(outcome.error());
        }
        return platform::Process(record.id, -1, false);
    }
    Result<platform::OpenedProcess> open_process(std::uint32_t id) override { return on_open(id); }
    Result<fs::path> process_executable(const platform::Process&) override { return parent_image(); }
    Result<bool> wait_for_exit(const platform::Process& process, std::chrono::milliseconds timeout) override {
        auto ended = exited(process.id(), timeout);
        // Only a wait that ran out costs time. A process that has ended, or an error, answers at
        // once and leaves the clock where it was.
        if (ended && !*ended) clock += timeout;  // waited the whole time
        return ended;
    }
    void terminate_and_wait(const platform::Process& process) override { terminated.push_back(process.id()); }
    Result<bool> link_file(const fs::path& existing, const fs::path& new_name) override {
        // The scripted failure is looked up before links_unsupported. The two mean different
        // things to the caller: a failure carries a text, while an unsupported link is a
        // successful false.
        if (auto f = failing_steps.find("link " + new_name.filename().string()); f != failing_steps.end()) {
            return fail(f->second);
        }
        if (links_unsupported) return false;
        return platform::link_durably(existing, new_name);
    }
    Result<void> rename_file(const fs::path& from, const fs::path& to) override {
        if (auto f = failing_steps.find("rename " + from.filename().string()); f != failing_steps.end()) {
            return fail(f->second);
        }
        return platform::move_durably(from, to);
    }
    bool is_runnable_file(const fs::path& path) override { return platform::is_runnable_file(path); }
    Clock::time_point now() override { return clock; }
    void sleep(std::chrono::milliseconds duration) override {
        // The clock moves before the callback runs, so on_sleep sees the new time and can push it
        // further, as the stall test does. Since the callback runs on each sleep, tests count
        // polling passes in it.
        clock += duration;
        on_sleep();
    }
    void step_done(std::string_view step) override { steps.emplace_back(step); }

private:
    // The first started process has id 9000 in a fresh fake. Tests rely on that number when they
    // write a receipt or check who was terminated.
    std::uint32_t next_id_ = 9000;
};

// An installed app, a downloaded and verified release in a job folder, signed with a
// key made for the test.
class RelayWorld : public ::testing::Test {
protected:
    void SetUp() override {
        // The variable is set before updates_folder is asked, so that the updates folder lies
        // inside the temporary one.
        env_ = std::make_unique<ScopedEnv>("LOCALAPPDATA", (temp_.path() / "local").string());
        updates_ = *updates_folder();
        // The name of this folder comes back in the app folder: the staged and the previous file
        // of this job are called .quillmoor-job-4242-1-0-new and .quillmoor-job-4242-1-0-previous.
        job_ = updates_ / "job-4242-1-0";
        fs::create_directories(job_);
        // The temporary folder may itself be reached through a link. The resolved path is used
        // from the start, because the relay compares paths of executables and the tests compare
        // paths as text.
        app_ = fs::canonical(temp_.path()) / "app";
        fs::create_directories(app_);
        installed_ = app_ / "quillmoor";
        helper_ = job_ / "updater";
        write_file(installed_, old_bytes_);
        make_runnable(installed_);
        write_file(job_ / "release", new_bytes_);

        config_.platform = kLinuxUpdatePlatform;
        config_.server_origin = std::string(kOrigin);
        // One step below the offered 0.2.13. An offer of this same version is refused, so the two
        // must stay different for the good case to pass.
        config_.running_version = "0.2.12";
        config_.verification_key_text = keys_.public_key_text();
        update_ = signed_update("0.2.13", new_bytes_);
    }

    // Digest and size are computed from the given bytes, so the payload and its signature always
    // agree with them. A test that wants a mismatch changes the file on disk afterwards.
    VerifiedUpdate signed_update(const std::string& version, const std::string& bytes) {
        Payload p;
        p.version = version;
        p.notes = "Исправления";
        p.published_at = "2025-01-01T00:00:00Z";
        p.url = std::string(kOrigin) + "/updates/linux/quillmoor-" + version;
        p.sha256 = digest_of(bytes);
        p.size = bytes.size();
        p.platform = "linux-x86_64";
        return VerifiedUpdate{p, sign_payload(keys_.key, p)};
    }

    // The helper as the app leaves it: its copy in the job folder and the apply state.
    void place_helper(const ApplyState& state) {
        // The helper is a copy of the installed program, and the relay insists that the two have
        // the same content. Overwriting is allowed because reset() calls this again in a folder
        // that already holds a copy.
        fs::copy_file(installed_, helper_, fs::copy_options::overwrite_existing);
        make_runnable(helper_);
        write_file(job_ / "apply.json", *write_apply_state(state));
        // From here on the process that asks for its own path is the helper in the job folder, and
        // the process it waits for runs the installed file.
        system_.executable = helper_;
        system_.parent_image = [this]() -> Result<fs::path> { return installed_; };
    }
    ApplyState good_state() {
        // The digest is taken from the known old bytes and not from the file on disk, so a test
        // can change the installed file and have the state still describe what was there before.
        return ApplyState{kAppPid, installed_.string(), digest_of(old_bytes_), update_.envelope};
    }

    // The new version as it should behave: it writes its receipt when started with one.
    void new_version_confirms() {
        system_.on_start = [this](const FakeRelay::Started& s) -> Result<void> {
            // The receipt carries the id of this very start. A start without a receipt path, such
            // as the restart after a rollback, writes nothing.
            if (s.receipt) write_receipt(s.receipt->string(), "0.2.13", s.id, installed_.string());
            return {};
        };
    }
    static void write_receipt(const std::string& path, const std::string& version, std::uint32_t pid,
                              const std::string& exe) {
        // Static, so that the tables of cases can write deliberately wrong receipts from plain
        // lambdas.
        json::Value receipt = json::Value::object();
        receipt["version"] = version;
        receipt["processId"] = pid;
        receipt["executable"] = exe;
        write_file(path, json::write_compact(receipt));
    }

    Result<void> run_helper() {
        ApplyRun run;
        // run is filled in through the reference even when the outcome is a failure. Its two flags
        // are kept in the fixture because they tell who has to show the error.
        auto outcome = run_apply_helper((job_ / "apply.json").string(), config_, system_, run);
        app_gone_ = run.app_gone;
        owns_report_ = run.owns_report;
        return outcome;
    }

    std::vector<std::string> app_folder() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(app_)) names.push_back(entry.path().filename().string());
        // A directory iterator gives its entries in no fixed order; sorting makes the list
        // comparable with a literal one.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string installed_bytes() const { return read_file(installed_); }

    // Members are destroyed in reverse order, so the variable behind env_ is put back while this
    // folder still exists.
    TempFolder temp_;
    std::unique_ptr<ScopedEnv> env_;
    testing::TestKeys keys_;
    fs::path updates_, job_, app_, installed_;
    fs::path helper_;
    // The two programs differ in length as well as in content, so neither can pass for the other
    // by size or by digest.
    const std::string old_bytes_ = std::string("#!/bin/sh\n# old program\n") + std::string(20000, 'o');
    const std::string new_bytes_ = std::string("#!/bin/sh\n# new program\n") + std::string(30000, 'n');
    UpdaterConfig config_;
    VerifiedUpdate update_;
    FakeRelay system_;
    bool app_gone_ = false;
    bool owns_report_ = false;
};

class ApplyHelper : public RelayWorld {
protected:
    void SetUp() override {
        RelayWorld::SetUp();
        reset();
    }
    void reset() {
        // A fresh fake drops scripted failures, records and time, and its ids start at 9000 again.
        // It has to come first, because the next two calls set handlers on it. Files are not
        // cleaned: in the job folder only the helper copy and apply.json are written anew.
        system_ = FakeRelay();
        place_helper(good_state());
        new_version_confirms();
    }
    // Built from a dot, the name of the installed file, the name of the job folder and a suffix,
    // so two jobs do not share a backup name.
    std::string previous() const { return ".quillmoor-job-4242-1-0-previous"; }
    std::string staged() const { return ".quillmoor-job-4242-1-0-new"; }
};

TEST_F(ApplyHelper, SwapsConfirmsAndCleansUp) {
    // The whole good path with the default fake: the app has already ended, the release matches
    // its signed digest, and the new version writes its receipt as soon as it is started.
    ASSERT_TRUE(run_helper().ok());
    EXPECT_TRUE(app_gone_);
    EXPECT_EQ(installed_bytes(), new_bytes_);
    EXPECT_TRUE(platform::is_runnable_file(installed_));
    EXPECT_EQ(app_folder(), std::vector<std::string>{"quillmoor"});
    EXPECT_FALSE(fs::exists(job_ / "release"));
    EXPECT_FALSE(fs::exists(helper_));  // its own copy goes too
    EXPECT_EQ(read_file(job_ / "helper-ready"), "ready");
    ASSERT_EQ(system_.started.size(), 1u);
    // The file started is the installed one, after the swap, and not the release in the job
    // folder: the receipt has to name the place where the app will really run.
    EXPECT_EQ(system_.started[0].executable, installed_);
    EXPECT_TRUE(system_.started[0].arguments.empty());
    EXPECT_EQ(system_.started[0].receipt, job_ / "startup-ok.json");
    EXPECT_TRUE(system_.terminated.empty());
    // The order is the contract here. The ready signal comes before anything appears in the app
    // folder, the backup exists before the swap, and the previous file is removed only after the
    // new version has confirmed. An interruption before that point still leaves the old program on
    // disk.
    EXPECT_EQ(system_.steps, (std::vector<std::string>{"helper-ready", "helper-new-file", "helper-backup-linked",
                                                        "helper-swapped", "helper-new-started", "helper-confirmed",
                                                        "helper-previous-removed", "helper-release-removed"}));
}

TEST_F(ApplyHelper, AnAppThatIsAlreadyGoneLetsTheHelperProceed) {
    // gone is set and there is no process object, so there is nothing to wait for and no
    // executable to compare. The helper must take this as a closed app and not as an error.
    system_.on_open = [](std::uint32_t) -> Result<platform::OpenedProcess> { return platform::OpenedProcess{{}, true}; };
    ASSERT_TRUE(run_helper().ok());
    EXPECT_EQ(installed_bytes(), new_bytes_);
}

// Refusals before the ready signal: the app still runs and shows the text; nothing
// in the app folder changes and nothing is started.
class Refusals;
// One refusal case. arrange breaks a single thing in a setup that would otherwise install, so the
// message shows which check caught it.
struct Refusal {
    std::string name;
    std::function<void(Refusals&)> arrange;
    std::string message;  // a prefix when it ends with ": "
};

// The using lines make protected members of the fixture public here, because the lambdas in the
// table are not members of the class.
class Refusals : public ApplyHelper, public ::testing::WithParamInterface<Refusal> {
public:
    // Access for the arrange functions.
    using ApplyHelper::config_;
    using ApplyHelper::good_state;
    using ApplyHelper::helper_;
    using ApplyHelper::installed_;
    using ApplyHelper::job_;
    using ApplyHelper::keys_;
    using ApplyHelper::old_bytes_;
    using ApplyHelper::place_helper;
    using ApplyHelper::signed_update;
    using ApplyHelper::system_;
    using ApplyHelper::updates_;
};

TEST_P(Refusals, RefuseBeforeTouchingTheAppFolder) {
    // Runs after SetUp, so it spoils a complete and valid job.
    GetParam().arrange(*this);
    // Read after the arrangement, because one case rewrites the installed file itself. What counts
    // is that the helper does not change it.
    const std::string installed_before = installed_bytes();
    auto outcome = run_helper();
    ASSERT_FALSE(outcome.ok());
    const std::string& expected = GetParam().message;
    // A message ending in ": " is compared as a prefix, for cases where the system supplies the
    // rest of the text.
    if (expected.ends_with(": ")) {
        EXPECT_TRUE(outcome.error().starts_with(expected)) << outcome.error();
    } else {
        EXPECT_EQ(outcome.error(), expected);
    }
    EXPECT_FALSE(app_gone_);
    EXPECT_FALSE(owns_report_);  // the running app shows it
    EXPECT_EQ(app_folder(), std::vector<std::string>{"quillmoor"});
    EXPECT_EQ(installed_bytes(), installed_before);
    EXPECT_TRUE(system_.started.empty());
}

const std::string kWrongFolder = "Помощник запущен из некорректной папки.";
const std::string kChanged = "Установленное приложение изменилось; обновление отменено.";

INSTANTIATE_TEST_SUITE_P(
    Steps, Refusals,
    ::testing::Values(
        Refusal{"OwnPathUnknown", [](Refusals& t) { t.system_.executable_error = "нет файла"; }, "нет файла"},
        Refusal{"HelperNamedOtherwise",
                [](Refusals& t) {
                    // The copy has the same bytes and permissions and lies in the right folder;
                    // only its name is wrong.
                    fs::copy_file(t.helper_, t.job_ / "helper");
                    t.system_.executable = t.job_ / "helper";
                },
                kWrongFolder},
        Refusal{"HelperOutsideAJobFolder",
                [](Refusals& t) {
                    // The name is right this time, but the folder directly around the helper is
                    // not a job folder.
                    fs::create_directories(t.job_ / "nested");
                    fs::copy_file(t.helper_, t.job_ / "nested" / "updater");
                    t.system_.executable = t.job_ / "nested" / "updater";
                },
                kWrongFolder},
        Refusal{"StateOfAnotherJob",
                [](Refusals& t) {
                    fs::create_directories(t.updates_ / "job-other");
                    fs::copy_file(t.job_ / "apply.json", t.updates_ / "job-other" / "apply.json");
                    fs::remove(t.job_ / "apply.json");
                    // By its path the state lies beside the helper, and only resolving the link
                    // shows that it belongs to another job.
                    fs::create_symlink(t.updates_ / "job-other" / "apply.json", t.job_ / "apply.json");
                },
                kWrongFolder},
        Refusal{"StateTooLarge",
                [](Refusals& t) {
                    std::string text = *write_apply_state(t.good_state());
                    // Pads with spaces to one byte over the limit: a text of 500 bytes would get
                    // kMaxApplyStateBytes - 499 of them. Spaces after a JSON value are allowed, so
                    // nothing but the size can be the reason for the refusal.
                    text.append(kMaxApplyStateBytes + 1 - text.size(), ' ');
                    write_file(t.job_ / "apply.json", text);
                },
                "Состояние обновления повреждено."},
        Refusal{"StateWithAnExtraMember",
                [](Refusals& t) {
                    std::string text = *write_apply_state(t.good_state());
                    // Put in just before the closing brace, so the text is still valid JSON and
                    // only the unknown member is wrong.
                    text.insert(text.size() - 1, ",\"extra\":1");
                    write_file(t.job_ / "apply.json", text);
                },
                "неизвестное поле \"extra\""},
        Refusal{"ForgedSignature",
                [](Refusals& t) {
                    ApplyState state = t.good_state();
                    // A new TestKeys signs this, so the signature is well formed but made with
                    // another key than the one in config_.
                    state.envelope = testing::TestKeys().envelope(
                        "{\"version\":\"0.2.13\"}");
                    write_file(t.job_ / "apply.json", *write_apply_state(state));
                },
                "Подпись обновления не прошла проверку. Файл не будет установлен."},
        Refusal{"RunningVersionOffered",
                [](Refusals& t) {
                    ApplyState state = t.good_state();
                    // The signature is good and the version equals the running one: the offered
                    // version has to be newer, and being the same is not enough.
                    state.envelope = t.signed_update("0.2.12", "x").envelope;
                    write_file(t.job_ / "apply.json", *write_apply_state(state));
                },
                "Установка устаревшей версии запрещена."},
        Refusal{"InstalledFileChanged",
                [](Refusals& t) {
                    write_file(t.installed_, "changed");
                    // The run permission is set again so that the changed content is the only
                    // difference left.
                    make_runnable(t.installed_);
                },
                kChanged},
        Refusal{"InstalledFileNotRunnable", [](Refusals& t) { make_runnable(t.installed_, false); }, kChanged},
        Refusal{"TargetIsTheHelper",
                [](Refusals& t) {
                    ApplyState state = t.good_state();
                    // The helper is a byte-for-byte copy of the installed file, so the digest
                    // check would pass. The refusal has to come from the target being the helper
                    // itself.
                    state.target = t.helper_.string();
                    write_file(t.job_ / "apply.json", *write_apply_state(state));
                },
                kChanged},
        Refusal{"HelperDiffersFromTheInstalledFile",
                [](Refusals& t) {
                    // The installed file still matches the state here. The helper is the odd one:
                    // it is no longer a copy of the program that started it.
                    write_file(t.helper_, "another helper");
                    make_runnable(t.helper_);
                },
                kChanged},
        Refusal{"ReleaseTampered", [](Refusals& t) { write_file(t.job_ / "release", "tampered"); },
                "Размер или контрольная сумма обновления не совпали. Установка отменена."},
        Refusal{"AppCannotBeAwaited",
                [](Refusals& t) {
                    t.system_.on_open = [](std::uint32_t) -> Result<platform::OpenedProcess> {
                        // This is an error and not gone: the helper does not know whether the app
                        // still runs, so it may not go on as if it had closed.
                        return fail("Operation not permitted");
                    };
                },
                "Не удалось дождаться закрытия приложения: Operation not permitted"},
        Refusal{"AppImageUnreadable",
                [](Refusals& t) { t.system_.parent_image = []() -> Result<fs::path> { return fail("EACCES"); }; },
                "Не удалось проверить процесс обновляемого приложения."},
        Refusal{"UnrelatedParent",
                [](Refusals& t) {
                    // This file has the same bytes as the installed one but lies at another path,
                    // so comparing contents would not catch it. The process must be running the
                    // installed file itself.
                    t.system_.parent_image = [&t]() -> Result<fs::path> { return t.helper_; };
                },
                "Процесс обновления не совпадает с установленным приложением."}),
    [](const auto& info) { return info.param.name; });

TEST_F(ApplyHelper, AnAppThatDoesNotCloseLeavesEverythingAsItWas) {
    // The process does not end in any wait, and each wait moves the clock by its timeout.
    system_.exited = [](std::uint32_t, std::chrono::milliseconds) -> Result<bool> { return false; };
    auto outcome = run_helper();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "Приложение не закрылось. Обновление не установлено.");
    // The app stopped listening at the ready signal: the helper shows this itself.
    EXPECT_TRUE(owns_report_);
    // Exactly the limit: the helper waits the full time and adds nothing to it. The fake clock
    // makes the equality possible.
    EXPECT_EQ(system_.clock - RelaySystem::Clock::time_point{}, kAppExitLimit);
    EXPECT_EQ(read_file(job_ / "helper-ready"), "ready");
    EXPECT_EQ(app_folder(), std::vector<std::string>{"quillmoor"});
    // The app is still running, so starting it again would give the user a second one. This
    // differs from the failures after the app has ended.
    EXPECT_TRUE(system_.started.empty());
}

// After the app has ended, every failure ends with the installed file started again.
TEST_F(ApplyHelper, LeftoversOfThisJobStopTheInstallAndRestartTheApp) {
    // A file under this job's backup name. The helper must not overwrite it, and since the app has
    // closed by the time it is found, stopping is not enough: the app also has to come back.
    write_file(app_ / previous(), "left behind");
    auto outcome = run_helper();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "В папке приложения уже есть файлы этой установки.");
    EXPECT_TRUE(app_gone_);
    EXPECT_TRUE(owns_report_);
    EXPECT_EQ(installed_bytes(), old_bytes_);
    ASSERT_EQ(system_.started.size(), 1u);
    EXPECT_EQ(system_.started[0].executable, installed_);
    // The restarted old version gets no receipt path, because nobody waits for it to confirm.
    EXPECT_EQ(system_.started[0].receipt, std::nullopt);
}

TEST_F(ApplyHelper, AFailedSwapLeavesTheOldFileAndNoStagedCopy) {
    // The two places where the swap can break. When the link fails there is no backup yet; when
    // the rename fails the backup link already exists and has to be removed. In both cases the
    // staged copy is there and must go.
    for (const std::string& step : {"link " + previous(), "rename " + staged()}) {
        SCOPED_TRACE(step);
        // Both passes use the same job, so the records and the scripted failure of the first one
        // have to be dropped.
        reset();
        system_.failing_steps[step] = "Read-only file system";
        auto outcome = run_helper();
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error(), "Не удалось заменить приложение: Read-only file system");
        EXPECT_EQ(installed_bytes(), old_bytes_);
        EXPECT_EQ(app_folder(), std::vector<std::string>{"quillmoor"});
        ASSERT_EQ(system_.started.size(), 1u);
        EXPECT_EQ(system_.started[0].receipt, std::nullopt);
    }
}

// A file system without hard links (vfat, exFAT, some FUSE mounts): the swap and the
// rollback go by renames, and a failed second rename puts the old file back.
TEST_F(ApplyHelper, WithoutHardLinksTheSwapAndTheRollbackRename) {
    system_.links_unsupported = true;
    ASSERT_TRUE(run_helper().ok());
    EXPECT_EQ(installed_bytes(), new_bytes_);
    EXPECT_TRUE(platform::is_runnable_file(installed_));
    EXPECT_EQ(app_folder(), std::vector<std::string>{"quillmoor"});
    // Without links the old file is moved to the backup name instead of getting a second name, and
    // the helper reports that under a step of its own.
    EXPECT_EQ(std::count(system_.steps.begin(), system_.steps.end(), "helper-backup-renamed"), 1);

    // The new version ends at once: the previous one is renamed back.
    write_file(installed_, old_bytes_);
    // The first run used up the release and left its ready signal behind. A startup-ok.json from
    // it would also fit the second run, because the ids start at 9000 again, so the whole job
    // folder is made anew.
    fs::remove_all(job_);
    fs::create_directories(job_);
    write_file(job_ / "release", new_bytes_);
    reset();
    // reset() replaced the fake, so the missing link support has to be set again.
    system_.links_unsupported = true;
    system_.on_start = [](const FakeRelay::Started&) -> Result<void> { return {}; };
    // This answers for both processes: the app has closed, and the new version has ended without
    // writing a receipt.
    system_.exited = [](std::uint32_t, std::chrono::milliseconds) -> Result<bool> { return true; };
    auto rolled_back = run_helper();
    ASSERT_FALSE(rolled_back.ok());
    EXPECT_EQ(rolled_back.error(), "Новая версия завершилась при запуске; возвращаем предыдущую.");
    EXPECT_EQ(installed_bytes(), old_bytes_);
    EXPECT_EQ(app_folder(), std::vector<std::string>{"quillmoor"});
    // The first start was the new version with a receipt path; the last one has none, which marks
    // it as the restored program.
    EXPECT_EQ(system_.started.back().receipt, std::nullopt);
}

TEST_F(ApplyHelper, WithoutHardLinksAFailedSwapPutsTheOldFileBack) {
    system_.links_unsupported = true;
    // Three renames take part. The installed file moves to the backup name, the staged file fails
    // to move in, and the backup moves back. Only the second starts from the staged name, so only
    // that one fails.
    system_.failing_steps["rename " + staged()] = "Input/output error";
    auto outcome = run_helper();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "Не удалось заменить приложение: Input/output error");
    EXPECT_EQ(installed_bytes(), old_bytes_);
    EXPECT_EQ(app_folder(), std::vector<std::string>{"quillmoor"});
    ASSERT_EQ(system_.started.size(), 1u);
    // Just one start, that of the old program: the swap failed before the new version could be
    // tried.
    EXPECT_EQ(system_.started[0].executable, installed_);
}

// A rollback whose link fails for any reason still restores by renames.
TEST_F(ApplyHelper, ARollbackWhoseLinkFailsRenamesInstead) {
    system_.on_start = [](const FakeRelay::Started&) -> Result<void> { return {}; };
    system_.exited = [](std::uint32_t, std::chrono::milliseconds) -> Result<bool> { return true; };
    // The forward swap links to the previous name, so this failure leaves it alone. It hits only
    // the rollback, which tries to keep the failed version under the staged name.
    system_.failing_steps["link " + staged()] = "Too many links";
    auto outcome = run_helper();
    ASSERT_FALSE(outcome.ok());
    // The failed link is not mentioned: the renames got the old file back, so the user hears only
    // why the update was undone.
    EXPECT_EQ(outcome.error(), "Новая версия завершилась при запуске; возвращаем предыдущую.");
    EXPECT_EQ(installed_bytes(), old_bytes_);
    EXPECT_EQ(app_folder(), std::vector<std::string>{"quillmoor"});
}

// The new version does not confirm: the previous file is back, the failed one gone,
// the previous version started again without the receipt variable.
struct Unconfirmed {
    // One way in which the new version fails to confirm, with the text, the waiting time and the
    // clean-up expected for it.
    std::string name;
    std::function<void(ApplyHelper&, FakeRelay&)> arrange;
    std::string message;
    std::chrono::seconds at_least;  // the fake clock when the helper gave up
    // Whether the helper calls terminate_and_wait for the new process. This holds for a process
    // that has already ended too; only a start that failed leaves nothing to terminate.
    bool terminated;
};

// As with Refusals, the two names are made public for the table. Its lambdas get an ApplyHelper
// and cast it to this class, which is right because the test object is one.
class Rollbacks : public ApplyHelper, public ::testing::WithParamInterface<Unconfirmed> {
public:
    using ApplyHelper::installed_;
    using ApplyHelper::write_receipt;
};

TEST_P(Rollbacks, PutThePreviousVersionBack) {
    // Runs after reset(), so the handlers it sets replace the new version that confirms.
    GetParam().arrange(*this, system_);
    auto outcome = run_helper();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), GetParam().message);
    const auto waited = system_.clock - RelaySystem::Clock::time_point{};
    EXPECT_GE(waited, GetParam().at_least);
    // The upper bound leaves room for one polling step over the limit but shows that the helper
    // does not go on waiting: a 40 s case has to end before 41 s.
    EXPECT_LT(waited, GetParam().at_least + 1s);
    EXPECT_EQ(installed_bytes(), old_bytes_);
    EXPECT_TRUE(platform::is_runnable_file(installed_));
    EXPECT_EQ(app_folder(), std::vector<std::string>{"quillmoor"});
    // The release is removed only after a confirmed start, so after a rollback it is still in the
    // job folder.
    EXPECT_TRUE(fs::exists(job_ / "release"));
    EXPECT_EQ(system_.terminated.empty(), !GetParam().terminated);
    ASSERT_FALSE(system_.started.empty());
    EXPECT_EQ(system_.started.back().executable, installed_);
    EXPECT_EQ(system_.started.back().receipt, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Rollbacks,
    ::testing::Values(
        Unconfirmed{"DoesNotStart",
                    [](ApplyHelper&, FakeRelay& s) {
                        s.on_start = [](const FakeRelay::Started& st) -> Result<void> {
                            // Only the start with a receipt path fails. The restart of the old
                            // version has none and must succeed, or the test could not see the app
                            // come back.
                            if (st.receipt) return fail("Exec format error");
                            return {};
                        };
                    },
                    "Не удалось запустить новую версию: Exec format error", 0s, false},
        Unconfirmed{"ExitsAtOnce",
                    [](ApplyHelper&, FakeRelay& s) {
                        s.on_start = [](const FakeRelay::Started&) -> Result<void> { return {}; };
                        s.exited = [](std::uint32_t, std::chrono::milliseconds) -> Result<bool> { return true; };
                    },
                    "Новая версия завершилась при запуске; возвращаем предыдущую.", 0s, true},
        Unconfirmed{"NeverConfirms",
                    [](ApplyHelper&, FakeRelay& s) {
                        // exited keeps its default, which is true for the app only. The new
                        // process therefore looks alive while the helper polls for a receipt until
                        // the limit.
                        s.on_start = [](const FakeRelay::Started&) -> Result<void> { return {}; };
                    },
                    "Новая версия не подтвердила запуск; возвращаем предыдущую.", 40s, true},
        Unconfirmed{"ReceiptOfAnotherProcess",
                    [](ApplyHelper& t, FakeRelay& s) {
                        s.on_start = [&t](const FakeRelay::Started& st) -> Result<void> {
                            if (st.receipt) {
                                // Everything in the receipt is right except the id: 9001, where
                                // the process that was started is 9000. A receipt counts only when
                                // it comes from that process.
                                Rollbacks::write_receipt(st.receipt->string(), "0.2.13", st.id + 1,
                                                         static_cast<Rollbacks&>(t).installed_.string());
                            }
                            return {};
                        };
                    },
                    "Новая версия не подтвердила запуск; возвращаем предыдущую.", 40s, true},
        Unconfirmed{"ReceiptOfAnotherVersion",
                    [](ApplyHelper& t, FakeRelay& s) {
                        s.on_start = [&t](const FakeRelay::Started& st) -> Result<void> {
                            if (st.receipt) {
                                // The version from before the update. If it were accepted, the old
                                // program could confirm an installation of the new one.
                                Rollbacks::write_receipt(st.receipt->string(), "0.2.12", st.id,
                                                         static_cast<Rollbacks&>(t).installed_.string());
                            }
                            return {};
                        };
                    },
                    "Новая версия не подтвердила запуск; возвращаем предыдущую.", 40s, true},
        Unconfirmed{"ReceiptWithAnotherExecutable",
                    [](ApplyHelper&, FakeRelay& s) {
                        s.on_start = [](const FakeRelay::Started& st) -> Result<void> {
                            // Version and id fit, but the path is not that of the installed file,
                            // so the receipt proves nothing about the swapped program.
                            if (st.receipt) Rollbacks::write_receipt(st.receipt->string(), "0.2.13", st.id, "/usr/bin/true");
                            return {};
                        };
                    },
                    "Новая версия не подтвердила запуск; возвращаем предыдущую.", 40s, true},
        Unconfirmed{"CannotAskAboutTheNewProcess",
                    [](ApplyHelper&, FakeRelay& s) {
                        s.on_start = [](const FakeRelay::Started&) -> Result<void> { return {}; };
                        s.exited = [](std::uint32_t id, std::chrono::milliseconds) -> Result<bool> {
                            // Waiting for the app has to work first, otherwise the helper would
                            // stop before the swap. An error about the new process leads to the
                            // rollback at once, without using up the 40 s.
                            if (id == kAppPid) return true;
                            return fail("Bad file descriptor");
                        };
                    },
                    "Bad file descriptor", 0s, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(ApplyHelper, AReceiptThatAppearsLateStillConfirms) {
    system_.on_start = [](const FakeRelay::Started&) -> Result<void> { return {}; };
    int passes = 0;
    // Each pass is one sleep of the helper, so the receipt changes between two looks at it.
    system_.on_sleep = [&] {
        // Half-written first, complete from the third pass on.
        if (++passes == 2) write_file(job_ / "startup-ok.json", "{\"version\":\"0.2.13\",\"proc");
        // Id 9000 belongs to the first process the fake starts, here the new version.
        if (passes == 3) write_receipt((job_ / "startup-ok.json").string(), "0.2.13", 9000, installed_.string());
    };
    ASSERT_TRUE(run_helper().ok());
    EXPECT_EQ(installed_bytes(), new_bytes_);
}

TEST_F(ApplyHelper, AFailedRollbackNamesBothFailures) {
    system_.on_start = [](const FakeRelay::Started&) -> Result<void> { return {}; };
    system_.exited = [](std::uint32_t, std::chrono::milliseconds) -> Result<bool> { return true; };
    // The backup name is the source of a rename only in the rollback, so the swap succeeds and the
    // way back fails.
    system_.failing_steps["rename " + previous()] = "Input/output error";
    auto outcome = run_helper();
    ASSERT_FALSE(outcome.ok());
    // The reason for the rollback comes first and the reason why it failed second, since a person
    // needs both. The ".;" appears because the first text already ends with a full stop.
    EXPECT_EQ(outcome.error(),
              "Новая версия завершилась при запуске; возвращаем предыдущую.; восстановление: "
              "Не удалось заменить приложение: Input/output error");
    // The swap stayed, and the previous file is kept for a person to put back.
    EXPECT_EQ(installed_bytes(), new_bytes_);
    EXPECT_EQ(read_file(app_ / previous()), old_bytes_);
}

// The running app's side.
class HandOff : public RelayWorld {
protected:
    void SetUp() override {
        RelayWorld::SetUp();
        // In these tests the asking process is the running app, so its own path is the installed
        // file. In the helper tests it is the copy in the job folder.
        system_.executable = installed_;
        prepared_ = PreparedUpdate{update_, job_, job_ / "release"};
    }
    // Takes the fixture's members as they stand at the call, so a test or a table row may change
    // them beforehand.
    Result<void> hand_off() { return hand_off_to_apply_helper(prepared_, config_, system_); }
    PreparedUpdate prepared_;
};

TEST_F(HandOff, PlacesTheHelperAndItsStateThenWaitsForReady) {
    int passes = 0;
    // The helper stays alive for the whole test, so only the ready file can end the wait.
    system_.exited = [](std::uint32_t, std::chrono::milliseconds) -> Result<bool> { return false; };
    system_.on_sleep = [&] {
        if (++passes == 3) write_file(job_ / "helper-ready", "ready");
    };
    ASSERT_TRUE(hand_off().ok());
    EXPECT_EQ(read_file(job_ / "updater"), old_bytes_);
    EXPECT_TRUE(platform::is_runnable_file(job_ / "updater"));
    // The state is compared as text. It holds the id of the app itself, because that is the
    // process the helper will wait for, and the digest of the file that is to be replaced.
    EXPECT_EQ(read_file(job_ / "apply.json"), *write_apply_state(ApplyState{
                                                  kAppPid, installed_.string(), digest_of(old_bytes_), update_.envelope}));
    EXPECT_EQ(app_folder(), std::vector<std::string>{"quillmoor"});  // the write test left nothing
    ASSERT_EQ(system_.started.size(), 1u);
    EXPECT_EQ(system_.started[0].executable, job_ / "updater");
    // The helper learns only the path of its state. The rest it reads from that file and checks
    // for itself.
    EXPECT_EQ(system_.started[0].arguments, (std::vector<std::string>{"--apply-update", (job_ / "apply.json").string()}));
    EXPECT_EQ(system_.started[0].receipt, std::nullopt);
    // The helper has to outlive the app, so after a good hand-off it must be left running.
    EXPECT_TRUE(system_.terminated.empty());
}

TEST_F(HandOff, CarriesTheHelpersOwnFailureText) {
    system_.exited = [](std::uint32_t, std::chrono::milliseconds) -> Result<bool> { return true; };
    system_.on_start = [this](const FakeRelay::Started&) -> Result<void> {
        // The fake helper does its work inside start: by the first look it has written its text
        // and ended. That text reaches the user in place of a general one.
        write_file(job_ / "update-error.txt", "Установка устаревшей версии запрещена.");
        return {};
    };
    EXPECT_EQ(hand_off().error(), "Установка устаревшей версии запрещена.");
}

TEST_F(HandOff, ReadyWinsOverEnded) {
    system_.exited = [](std::uint32_t, std::chrono::milliseconds) -> Result<bool> { return true; };
    system_.on_start = [this](const FakeRelay::Started&) -> Result<void> {
        write_file(job_ / "update-error.txt", "текст");
        // The process has ended, an error text is there, and so is the ready signal. The signal
        // has to be looked at first, or a helper that answered and ended quickly would be reported
        // as failed.
        write_file(job_ / "helper-ready", "ready");
        return {};
    };
    EXPECT_TRUE(hand_off().ok());
}

// One failure of the hand-off and the text that the app's dialog shows for it.
struct HandOffFailure {
    std::string name;
    std::function<void(HandOff&, FakeRelay&, PreparedUpdate&)> arrange;
    std::string message;
    // Whether a start is on record. It is false for a start that was refused, because the fake
    // takes that record away again.
    bool helper_started;
};

// The lambdas in the table get a HandOff and cast it to this class to reach the names made public
// here.
class HandOffFailures : public HandOff, public ::testing::WithParamInterface<HandOffFailure> {
public:
    using HandOff::job_;
    using HandOff::temp_;
    using HandOff::updates_;
};

TEST_P(HandOffFailures, ReachTheDialogAndLeaveTheAppFolderAlone) {
    GetParam().arrange(*this, system_, prepared_);
    auto outcome = hand_off();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), GetParam().message);
    // The hand-off tries to write in the app folder before it starts the helper. The trial file
    // must be gone after a failure as well.
    EXPECT_EQ(app_folder(), std::vector<std::string>{"quillmoor"});
    EXPECT_EQ(installed_bytes(), old_bytes_);
    EXPECT_EQ(system_.started.size(), GetParam().helper_started ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, HandOffFailures,
    ::testing::Values(
        HandOffFailure{"ReleaseTampered",
                       [](HandOff& t, FakeRelay&, PreparedUpdate&) {
                           // Changed after it was verified and prepared: the hand-off checks the
                           // release again and does not rely on the earlier result.
                           write_file(static_cast<HandOffFailures&>(t).job_ / "release", "x");
                       },
                       "Размер или контрольная сумма обновления не совпали. Установка отменена.", false},
        HandOffFailure{"JobOutsideTheUpdatesFolder",
                       [](HandOff& t, FakeRelay&, PreparedUpdate& p) {
                           auto& h = static_cast<HandOffFailures&>(t);
                           const fs::path other = h.temp_.path() / "elsewhere" / "job-1";
                           fs::create_directories(other);
                           // The other folder is named like a job and holds a good release, so
                           // only its place outside the updates folder is wrong.
                           fs::copy_file(h.job_ / "release", other / "release");
                           p.job_folder = other;
                       },
                       "Некорректная папка подготовленного обновления.", false},
        HandOffFailure{"OwnExecutableUnknown",
                       [](HandOff&, FakeRelay& s, PreparedUpdate&) { s.executable_error = "No such file or directory"; },
                       "Не удалось найти установленное приложение: No such file or directory", false},
        HandOffFailure{"AppFolderNotWritable",
                       [](HandOff& t, FakeRelay& s, PreparedUpdate&) {
                           // A folder that does not exist cannot be written to by anyone. Taking
                           // away write permission would not do, because root could still write
                           // there.
                           s.executable = static_cast<HandOffFailures&>(t).temp_.path() / "missing" / "quillmoor";
                       },
                       "Нет прав на обновление в этой папке. Установи Quillmoor в папку своего пользователя.", false},
        HandOffFailure{"HelperDoesNotStart",
                       [](HandOff&, FakeRelay& s, PreparedUpdate&) {
                           // The text of the system is passed on behind the relay's own words, so
                           // the user sees why the start was refused.
                           s.on_start = [](const FakeRelay::Started&) -> Result<void> { return fail("Permission denied"); };
                       },
                       "Не удалось запустить установку обновления: Permission denied", false},
        HandOffFailure{"ApplyStateAlreadyThere",
                       [](HandOff& t, FakeRelay&, PreparedUpdate&) {
                           // The state is written only where none exists. A job folder that
                           // already has one is refused before a helper starts, so a helper cannot
                           // pick up the state of an earlier attempt.
                           write_file(static_cast<HandOffFailures&>(t).job_ / "apply.json", "{}");
                       },
                       "Не удалось сохранить состояние обновления: File exists", false},
        HandOffFailure{"HelperEndsSilently",
                       [](HandOff&, FakeRelay& s, PreparedUpdate&) {
                           // No ready signal and no error text: there is nothing to pass on, so a
                           // general sentence stands in.
                           s.exited = [](std::uint32_t, std::chrono::milliseconds) -> Result<bool> { return true; };
                       },
                       "Помощник обновления завершился до установки.", true},
        HandOffFailure{"HelperCannotBeAsked",
                       [](HandOff&, FakeRelay& s, PreparedUpdate&) {
                           s.exited = [](std::uint32_t, std::chrono::milliseconds) -> Result<bool> {
                               // Being unable to ask is reported as it is and is not taken to mean
                               // that the helper has ended.
                               return fail("Bad file descriptor");
                           };
                       },
                       "Bad file descriptor", true},
        HandOffFailure{"HelperNeverAnswers",
                       [](HandOff&, FakeRelay& s, PreparedUpdate&) {
                           // Alive but silent: each wait runs out and moves the clock until the
                           // limit for the answer is reached.
                           s.exited = [](std::uint32_t, std::chrono::milliseconds) -> Result<bool> { return false; };
                       },
                       "Помощник обновления не ответил. Приложение продолжит работу.", true}),
    [](const auto& info) { return info.param.name; });

TEST_F(HandOff, AHelperThatNeverAnswersIsStoppedAfterEightSeconds) {
    system_.exited = [](std::uint32_t, std::chrono::milliseconds) -> Result<bool> { return false; };
    ASSERT_FALSE(hand_off().ok());
    // The silent helper must be stopped before the app goes on. Otherwise it could still begin to
    // wait for the app and replace it later, after the user was told that nothing would happen.
    EXPECT_EQ(system_.terminated, std::vector<std::uint32_t>{9000});
    // Exactly the limit on the fake clock, so the polling steps together do not run past it.
    EXPECT_EQ(system_.clock - RelaySystem::Clock::time_point{}, kHandshakeLimit);
}

// The app was stopped (swapping, a debugger, a slow disk) while the helper answered:
// when it wakes past the limit, the answer it finds is what counts.
TEST_F(HandOff, AReadyFoundAfterAStallIsTakenAsReady) {
    system_.exited = [](std::uint32_t, std::chrono::milliseconds) -> Result<bool> { return false; };
    system_.on_sleep = [this] {
        // One sleep jumps past the limit, and the ready file appears in the same moment. Giving up
        // on the time alone would miss it, so the hand-off has to look for the signal once more
        // after the limit.
        system_.clock += kHandshakeLimit + 1s;
        write_file(job_ / "helper-ready", "ready");
    };
    ASSERT_TRUE(hand_off().ok());
    // Stopping the helper here would end one that had already promised to install.
    EXPECT_TRUE(system_.terminated.empty());
}

// What stopped or finished relays leave behind goes once no relay needs it; what a
// running relay (or a download in progress) still needs stays, and so does
// everything that is not the relay's.
TEST_F(RelayWorld, LeftoversOfRelaysThatNoLongerRunGo) {
    const auto names = [](const fs::path& folder) {
        std::vector<std::string> found;
        // Both folders are compared by bare, sorted names, so the expected lists below do not
        // depend on the temporary path.
        for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    };
    // Killed after staging and after linking its backup; a finished one with its
    // helper copy; one still running; one downloading.
    const fs::path killed = job_, finished = updates_ / "job-4242-2-0", running = updates_ / "job-4242-3-0",
                   downloading = updates_ / "job-4242-4-0";
    for (const auto& job : {finished, running, downloading}) fs::create_directories(job);
    // Files of the killed job, files of the running one, and three that only look similar: a
    // user's note, a name without a job in it, and a backup name with something added at the end.
    for (const std::string name : {".quillmoor-job-4242-1-0-new", ".quillmoor-job-4242-1-0-previous",
                                   ".quillmoor-job-4242-3-0-previous", ".quillmoor-job-4242-3-0-new", "notes.txt",
                                   ".quillmoor-other-previous", ".quillmoor-job-4242-1-0-previous.bak"}) {
        write_file(app_ / name, "x");
    }
    // The name fits the pattern of a staged file and its job is finished, so its being a folder is
    // the only thing that keeps it.
    fs::create_directories(app_ / ".quillmoor-job-4242-2-0-new");  // not a file: not ours to remove
    for (const auto& job : {killed, finished, running}) {
        write_file(job / "updater", "helper");
        write_file(job / "apply.json", "{}");
    }
    write_file(killed / "update-error.txt", "Приложение не закрылось. Обновление не установлено.");
    write_file(finished / "startup-ok.json", "{}");
    write_file(running / "release", "new");
    write_file(downloading / "download.part", "partial");

    sweep_update_leftovers(
        LeftoverPlaces{app_, updates_, [&](const fs::path& job) { return job == running || job == downloading; }},
        config_);

    // Only the two files of the killed job are gone. The running job keeps its pair, because its
    // previous file is what a rollback would put back.
    EXPECT_EQ(names(app_), (std::vector<std::string>{".quillmoor-job-4242-1-0-previous.bak", ".quillmoor-job-4242-2-0-new",
                                                      ".quillmoor-job-4242-3-0-new", ".quillmoor-job-4242-3-0-previous",
                                                      ".quillmoor-other-previous", "notes.txt", "quillmoor"}));
    // The helper copy and the release go, while the state and the error text stay, so what
    // happened can still be read.
    EXPECT_EQ(names(killed), (std::vector<std::string>{"apply.json", "update-error.txt"}));
    EXPECT_EQ(names(finished), (std::vector<std::string>{"apply.json", "startup-ok.json"}));
    EXPECT_EQ(names(running), (std::vector<std::string>{"apply.json", "release", "updater"}));
    // The part file belongs to a download in progress; removing it would break that download.
    EXPECT_EQ(names(downloading), (std::vector<std::string>{"download.part"}));
    EXPECT_EQ(installed_bytes(), old_bytes_);
}

// The records the relay reads are strict.
TEST(RelayRecords, ReceiptAndApplyStateReadersAreStrict) {
    // A record may also come as an array, with the values in the order version, process id,
    // executable.
    auto receipt = read_startup_receipt("[\"0.2.13\",77,\"/opt/q\"]");
    ASSERT_TRUE(receipt.ok());
    EXPECT_EQ(receipt->process_id, 77u);
    EXPECT_EQ(receipt->executable, "/opt/q");
    // Refused in turn: a missing member, an extra one, the same member twice, an id of 4294967296,
    // which is one more than 32 bits can hold, a negative id, an array that is too short, and a
    // value that is no record at all.
    for (const char* bad : {"{\"version\":\"1\",\"processId\":1}", "{\"version\":\"1\",\"processId\":1,\"executable\":\"/\",\"x\":0}",
                            "{\"version\":\"1\",\"version\":\"1\",\"processId\":1,\"executable\":\"/\"}",
                            "{\"version\":\"1\",\"processId\":4294967296,\"executable\":\"/\"}",
                            "{\"version\":\"1\",\"processId\":-1,\"executable\":\"/\"}", "[\"1\",1]", "\"text\""}) {
        EXPECT_FALSE(read_startup_receipt(bad).ok()) << bad;
    }
    const ApplyState state{7, "/opt/q", std::string(64, 'a'), Envelope{"cA==", "c2ln"}};
    const std::string text = *write_apply_state(state);
    // The members come in a fixed order and without spaces, which is what lets the hand-off test
    // compare the file as text.
    EXPECT_EQ(text, "{\"parentPid\":7,\"target\":\"/opt/q\",\"targetSha256\":\"" + std::string(64, 'a') +
                        "\",\"envelope\":{\"payload\":\"cA==\",\"signature\":\"c2ln\"}}");
    // The two forms may be mixed: the outer record is an array here and the envelope inside it is
    // an object.
    auto again = read_apply_state("[7,\"/opt/q\",\"" + std::string(64, 'a') + "\",{\"payload\":\"cA==\",\"signature\":\"c2ln\"}]");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->target, "/opt/q");
    EXPECT_FALSE(read_apply_state("{\"parentPid\":7}").ok());
    // The byte 0xff cannot occur in UTF-8, so this path cannot be written as JSON. Writing has to
    // fail, because a replaced character would make the helper look for another file.
    EXPECT_FALSE(write_apply_state(ApplyState{7, "/opt/\xff", "", {}}).ok());
}

// The process entry writes a failing helper's text beside its apply state.
TEST(RelayRecords, AFailingHelperLeavesItsTextBesideTheState) {
    TempFolder temp;
    // The hooks stand in for the parts of the process that reach outside, so the entry runs inside
    // the test with an apply step that fails.
    app::ProcessHooks hooks;
    std::string err;
    hooks.write_stdout = [](std::string_view) {};
    hooks.write_stderr = [&](std::string_view text) { err += text; };
    hooks.apply_update = [](const std::string&) -> Result<void> { return fail("Состояние обновления повреждено."); };
    // The folder for the text is taken from the path in the argument. apply.json itself does not
    // exist here, so even a helper that could not read its state can leave its reason where the
    // app looks for it.
    EXPECT_EQ(app::run_process({"q", "--apply-update", (temp.path() / "apply.json").string()}, hooks), 1);
    EXPECT_EQ(read_file(temp.path() / "update-error.txt"), "Состояние обновления повреждено.");
    // Without a folder in the path there is nowhere to write.
    EXPECT_EQ(app::run_process({"q", "--apply-update", "apply.json"}, hooks), 1);
    // The path is relative, so this looks in the current folder: the entry must not drop the text
    // wherever it happens to run.
    EXPECT_FALSE(fs::exists("update-error.txt"));
}

}  // namespace
}  // namespace quillmoor::updater
