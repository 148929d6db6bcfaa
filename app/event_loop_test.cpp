/*
 * Feeds events to the shell's handlers with fakes in place of the web view, the event sink and the
 * update workers, and checks what the handlers did. The Shell fixture wires the fakes into one
 * ShellState, and the web view fake records its calls in one list that the tests compare, usually
 * as exact text. State carries over between events within a test, so the order of the events is
 * part of what is checked: a DesktopReady after a navigation stands for the next page. The connect
 * tests also look at the settings file in a temporary folder. The last tests check the key table
 * and the shortcut rule without a shell.
 */
#include "app/event_loop.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <tuple>

#include <gtest/gtest.h>

#include "desktop/local_host.hpp"
#include "desktop/settings_page.hpp"
#include "platform/keys.hpp"
#include "tests/support/temp_env.hpp"

namespace quillmoor::app {
namespace {

// One list serves the three operations, so a test sees their order too. The text is copied because
// a string_view argument may point into a temporary that is gone once the call returns.
struct FakeWebView : WebView {
    std::vector<std::string> calls;
    void navigate(std::string_view url) override { calls.push_back("navigate " + std::string(url)); }
    void reload() override { calls.push_back("reload"); }
    void run_script(std::string_view script) override { calls.push_back("script " + std::string(script)); }
};

// Posted events are kept, not delivered: a handler that posts does not cause a second handler
// call, and a test that wants the follow-up must feed it in itself.
struct FakeSink : EventSink {
    std::vector<ShellEvent> posted;
    bool post(ShellEvent event) override {
        posted.push_back(std::move(event));
        return true;
    }
};

// Starts no thread, so no CheckResult or InstallFinished follows. Both kinds of start share one
// counter.
struct NoWorkers : UpdateWorkers {
    int started = 0;
    int cancelled = 0;
    void start_check(bool) override { ++started; }
    void start_install(const updater::VerifiedUpdate&) override { ++started; }
    void cancel_install() override { ++cancelled; }
};

// ShellState keeps references to the sink, view, address and workers, so they are declared before
// it: members are built in declaration order and destroyed in reverse. The callbacks capture this,
// which holds because ShellState cannot be copied and so a Shell cannot be either.
struct Shell {
    explicit Shell(std::string notice = {})
        : address("https://old.example"), state(sink, view, address, std::move(notice), workers) {
        // Reads receipt_job when the step runs, not when the Shell is built, so a test can set the
        // job folder afterwards. Left unset, it reports that no receipt was written.
        state.write_receipt = [this] {
            ++receipts;
            return receipt_job;
        };
        state.receipt_written = [this](const std::filesystem::path& job) { written_jobs.push_back(job); };
    }
    FakeSink sink;
    FakeWebView view;
    NoWorkers workers;
    settings::CurrentServerAddress address;
    ShellState state;
    int receipts = 0;
    // What the receipt step reports: the job folder when it wrote a receipt.
    std::optional<std::filesystem::path> receipt_job;
    std::vector<std::filesystem::path> written_jobs;
};

// The record FakeWebView keeps for a status push, with its "script " prefix. For "{}" and true it
// is: script window.__quillmoorNativeUpdate?.({},true);
std::string push(std::string_view status_json, bool show) {
    return "script window.__quillmoorNativeUpdate?.(" + std::string(status_json) + (show ? ",true);" : ",false);");
}

TEST(UpdateStatus, PushScriptCarriesTheCompactRecordInFixedOrder) {
    // The line break and the quotes must come out escaped and the Cyrillic text unchanged. The
    // total is the largest 64-bit unsigned value, 2^64 - 1, which shows that the digits do not
    // pass through a signed or floating type on the way.
    UpdateStatus status{"error", "1.0.0", "a\n\"b\"", "Сбой", 5, 18446744073709551615ULL};
    EXPECT_EQ(update_push_script(status, true),
              "window.__quillmoorNativeUpdate?.({\"phase\":\"error\",\"version\":\"1.0.0\",\"notes\":\"a\\n\\\"b\\\"\","
              "\"message\":\"Сбой\",\"downloaded\":5,\"total\":18446744073709551615},true);");
    EXPECT_EQ(update_push_script(UpdateStatus{}, false),
              "window.__quillmoorNativeUpdate?.({\"phase\":\"idle\",\"version\":\"\",\"notes\":\"\",\"message\":\"\","
              "\"downloaded\":0,\"total\":0},false);");
}

constexpr std::string_view kIdle =
    R"({"phase":"idle","version":"","notes":"","message":"","downloaded":0,"total":0})";

TEST(DesktopReady, StartupNoticeIsShownOnceAndTheReceiptStepRunsOnce) {
    Shell shell("Файл настроек повреждён: строка 1, столбец 1: пусто");
    handle_shell_event(shell.state, DesktopReady{});
    const std::string message = settings::startup_notice_message("Файл настроек повреждён: строка 1, столбец 1: пусто");
    // The message is pasted into the JSON unescaped, so this expectation works only while the
    // notice text has no quotes, backslashes or control characters.
    const std::string notice_status = R"({"phase":"notice","version":"","notes":"","message":")" + message +
                                     R"(","downloaded":0,"total":0})";
    ASSERT_EQ(shell.view.calls, std::vector<std::string>{push(notice_status, true)});
    EXPECT_EQ(shell.receipts, 1);
    EXPECT_TRUE(shell.state.receipt_done);
    EXPECT_TRUE(shell.state.update.notice.page_ready);
    // The notice has moved from startup_notice into the update status, which is why the later push
    // below still carries it.
    EXPECT_FALSE(shell.state.startup_notice);

    // Later pages get the record again, without opening the dialog, and no second receipt.
    shell.view.calls.clear();
    // The reload makes the page not ready, so the DesktopReady after it is that of a fresh page.
    handle_window_event(shell.state, KeyPressed{PhysicalKey::F5});
    handle_shell_event(shell.state, DesktopReady{});
    EXPECT_EQ(shell.view.calls, (std::vector<std::string>{"reload", push(notice_status, false)}));
    EXPECT_EQ(shell.receipts, 1);
}

TEST(DesktopReady, TheShellsStepFollowsAWrittenReceiptOnce) {
    // Started by the install relay: the receipt is written, then the shell's step.
    Shell relayed;
    relayed.receipt_job = std::filesystem::path("updates") / "job-1";
    handle_shell_event(relayed.state, DesktopReady{});
    // The second event must neither run the receipt step again nor repeat the shell's step for the
    // same job.
    handle_shell_event(relayed.state, DesktopReady{});
    EXPECT_EQ(relayed.receipts, 1);
    EXPECT_EQ(relayed.written_jobs, std::vector<std::filesystem::path>{std::filesystem::path("updates") / "job-1"});

    // Started otherwise: no receipt, no step.
    Shell plain;
    handle_shell_event(plain.state, DesktopReady{});
    // The step itself did run; it is its empty result that keeps receipt_written from being
    // called.
    EXPECT_EQ(plain.receipts, 1);
    EXPECT_TRUE(plain.written_jobs.empty());
}

// An idle status is still pushed for each DesktopReady, so a new page learns the current state,
// but with nothing to announce the dialog stays closed.
TEST(DesktopReady, WithoutNoticePushesTheStatusWithoutShowing) {
    Shell shell;
    handle_shell_event(shell.state, DesktopReady{});
    handle_shell_event(shell.state, DesktopReady{});
    EXPECT_EQ(shell.view.calls, (std::vector<std::string>{push(kIdle, false), push(kIdle, false)}));
    EXPECT_EQ(shell.receipts, 1);
}

TEST(DesktopReady, AnAvailableVersionIsAnnouncedOncePerVersion) {
    Shell shell;
    // The status is set directly, so no check has to run first. The version matters as well as the
    // phase, since the announcement is remembered by version.
    shell.state.update.status.phase = "available";
    shell.state.update.status.version = "0.3.0";
    handle_shell_event(shell.state, DesktopReady{});
    // Leaves the page, so the next DesktopReady belongs to the settings page. 0.3.0 was announced
    // on the first page, so the second push must end in false. That makes three calls: push,
    // navigate, push.
    handle_shell_event(shell.state, OpenSettings{});
    handle_shell_event(shell.state, DesktopReady{});
    ASSERT_EQ(shell.view.calls.size(), 3u);
    EXPECT_TRUE(shell.view.calls[0].ends_with(",true);"));
    EXPECT_EQ(shell.view.calls[1], "navigate " + std::string(desktop::kSettingsUrl));
    EXPECT_TRUE(shell.view.calls[2].ends_with(",false);"));
}

// The wish to show is stored in show_pending while no page is ready, and page_became_ready uses it
// up: the first call returns true, the second false.
TEST(UpdateNotice, APushWantedWhileLoadingOpensTheDialogWhenThePageIsReady) {
    UpdateNotice notice;
    EXPECT_FALSE(decide_show(notice, true, std::nullopt));
    EXPECT_TRUE(notice.show_pending);
    EXPECT_TRUE(page_became_ready(notice, std::nullopt));
    EXPECT_FALSE(notice.show_pending);
    EXPECT_FALSE(page_became_ready(notice, std::nullopt));
}

struct KeyCase {
    const char* name;
    Modifiers modifiers;
    PhysicalKey key;
    bool installing;
    const char* expected;  // the web view call, or "" for none
};

class Shortcuts : public ::testing::TestWithParam<KeyCase> {};

TEST_P(Shortcuts, ActOnPhysicalKeysOnly) {
    const KeyCase& c = GetParam();
    Shell shell;
    shell.state.update.installing = c.installing;
    // Starts as ready so that the last check can tell whether the key press left the page: a
    // navigation or reload clears the flag, an ignored key leaves it set.
    shell.state.update.notice.page_ready = true;
    // KeyPressed carries no modifiers; the shell uses those from the last ModifiersChanged, so
    // this event must come first.
    handle_window_event(shell.state, ModifiersChanged{c.modifiers});
    // Sent as an auto-repeat: outside a call a repeat acts like a fresh press.
    handle_window_event(shell.state, KeyPressed{c.key, true});
    handle_window_event(shell.state, KeyReleased{c.key});
    std::vector<std::string> expected;
    if (*c.expected) expected.push_back(c.expected);
    EXPECT_EQ(shell.view.calls, expected);
    EXPECT_EQ(shell.state.update.notice.page_ready, !*c.expected);
}

// The key cases keep raw pointers into this string, so it has to outlive them, as an object at
// namespace scope does.
const std::string kOpenSettings = "navigate " + std::string(desktop::kSettingsUrl);
Modifiers ctrl() { return Modifiers{.control = true}; }

// The pairs matter here. Ctrl+L works with the left Alt down but not with AltGr, where the
// combination types a character, while F5 works with AltGr too. An install in progress blocks both
// shortcuts. The names become part of the test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Keys, Shortcuts,
    ::testing::Values(KeyCase{"CtrlL", ctrl(), PhysicalKey::L, false, kOpenSettings.c_str()},
                      KeyCase{"CtrlShiftL", Modifiers{.shift = true, .control = true}, PhysicalKey::L, false,
                              kOpenSettings.c_str()},
                      KeyCase{"PlainL", Modifiers{}, PhysicalKey::L, false, ""},
                      KeyCase{"CtrlWithAltGrL", Modifiers{.control = true, .altgr = true}, PhysicalKey::L, false, ""},
                      KeyCase{"CtrlWithLeftAltL", Modifiers{.control = true, .alt = true}, PhysicalKey::L, false,
                              kOpenSettings.c_str()},
                      KeyCase{"F5", Modifiers{}, PhysicalKey::F5, false, "reload"},
                      KeyCase{"CtrlF5", ctrl(), PhysicalKey::F5, false, "reload"},
                      KeyCase{"AltGrF5", Modifiers{.altgr = true}, PhysicalKey::F5, false, "reload"},
                      KeyCase{"CtrlOther", ctrl(), PhysicalKey::Other, false, ""},
                      KeyCase{"CtrlLWhileInstalling", ctrl(), PhysicalKey::L, true, ""},
                      KeyCase{"F5WhileInstalling", Modifiers{}, PhysicalKey::F5, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowEvents, CloseExitsAndFocusAsksForABackgroundCheck) {
    Shell shell;
    // A running install holds back neither the check asked for on focus nor the close.
    shell.state.update.installing = true;
    // The window starts out unfocused, so this is no change and nothing is posted.
    EXPECT_EQ(handle_window_event(shell.state, FocusLost{}), ControlFlow::Wait);
    EXPECT_TRUE(shell.sink.posted.empty());
    EXPECT_EQ(handle_window_event(shell.state, FocusGained{}), ControlFlow::Wait);
    ASSERT_EQ(shell.sink.posted.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<CheckUpdates>(shell.sink.posted[0]));
    EXPECT_FALSE(std::get<CheckUpdates>(shell.sink.posted[0]).interactive);
    // The display and the toolkit both tell of one change: it counts once.
    handle_window_event(shell.state, FocusGained{});
    EXPECT_EQ(shell.sink.posted.size(), 1u);
    handle_window_event(shell.state, FocusLost{});
    handle_window_event(shell.state, FocusGained{});
    EXPECT_EQ(shell.sink.posted.size(), 2u);
    EXPECT_EQ(handle_window_event(shell.state, CloseRequested{}), ControlFlow::Exit);
    EXPECT_TRUE(shell.view.calls.empty());
}

TEST(ShortcutsInACall, AskThePageFirstAndGoAheadWhenItDoesNotAnswer) {
    // The third value is the word the page receives to know what was asked for; the fourth is the
    // web view call once the shortcut goes ahead.
    for (const auto& [key, modifiers, then, done] :
         {std::tuple{PhysicalKey::L, ctrl(), "settings", kOpenSettings}, std::tuple{PhysicalKey::F5, Modifiers{}, "reload", std::string("reload")}}) {
        SCOPED_TRACE(then);
        Shell shell;
        MonotonicTime now{};
        // Captures the local by reference, so adding to now moves the shell's clock without any
        // waiting. On that clock the presses come at 0 s (asks), 3 s as a repeat (ignored), 3 s
        // again (asks anew), 3.5 s (waits) and 4.5 s (goes ahead, 1.5 s after the second
        // question).
        shell.state.now = [&] { return now; };
        handle_window_event(shell.state, ModifiersChanged{modifiers});
        handle_shell_event(shell.state, CallStateChanged{true});
        const std::string ask = std::string("script window.dispatchEvent(new CustomEvent(\"quillmoor:leave-call\",")
                                + R"({detail:{"then":")" + then + R"("}}));)";
        handle_window_event(shell.state, KeyPressed{key, false});
        EXPECT_EQ(shell.view.calls, std::vector<std::string>{ask});
        // Held down, the key repeats: nothing more.
        now += std::chrono::seconds(3);
        handle_window_event(shell.state, KeyPressed{key, true});
        EXPECT_EQ(shell.view.calls.size(), 1u);
        // The page showed its question: a second press asks again instead of leaving.
        handle_shell_event(shell.state, CallStateChanged{true});
        handle_window_event(shell.state, KeyPressed{key, false});
        EXPECT_EQ(shell.view.calls, (std::vector<std::string>{ask, ask}));
        // Pressed again before the page could answer: still waiting.
        now += std::chrono::milliseconds(500);
        handle_window_event(shell.state, KeyPressed{key, false});
        EXPECT_EQ(shell.view.calls.size(), 2u);
        // No answer by then: the page is taken for stuck, and the shortcut goes ahead.
        now += std::chrono::seconds(1);
        handle_window_event(shell.state, KeyPressed{key, false});
        EXPECT_EQ(shell.view.calls.back(), done);
        EXPECT_EQ(shell.view.calls.size(), 3u);
        // Out of the call (or on a new page) the shortcut acts at once.
        handle_shell_event(shell.state, PageLoadStarted{});
        handle_window_event(shell.state, KeyPressed{key, false});
        EXPECT_EQ(shell.view.calls.size(), 4u);
        EXPECT_EQ(shell.view.calls.back(), done);
    }
}

TEST(ForgetCaptureDecisions, ForgetsAndSaysSoOnTheSettingsPage) {
    Shell shell;
    int forgotten = 0;
    shell.state.forget_capture_decisions = [&] { ++forgotten; };
    handle_shell_event(shell.state, ForgetCaptureDecisions{});
    EXPECT_EQ(forgotten, 1);
    ASSERT_EQ(shell.view.calls.size(), 1u);
    // Only the sentence is looked for, so the script around it can change without breaking this
    // test.
    EXPECT_NE(shell.view.calls[0].find("Разрешения для микрофона и камеры сброшены"), std::string::npos);
}

TEST(OpenSettings, NavigatesUnlessInstalling) {
    Shell shell;
    shell.state.update.notice.page_ready = true;
    shell.state.update.installing = true;
    // Dropped, not postponed: once the install flag is cleared, a new event is needed to navigate.
    handle_shell_event(shell.state, OpenSettings{});
    EXPECT_TRUE(shell.view.calls.empty());
    shell.state.update.installing = false;
    handle_shell_event(shell.state, OpenSettings{});
    EXPECT_EQ(shell.view.calls, std::vector<std::string>{kOpenSettings});
    EXPECT_FALSE(shell.state.update.notice.page_ready);
}

// folder_ must stay declared before appdata_, which takes its path. Destruction runs the other way
// round, so the environment object goes while the folder object still exists.
class ConnectTest : public ::testing::Test {
protected:
    std::filesystem::path settings_file() const { return folder_.path() / "Quillmoor" / "settings.json"; }

    testing_support::TempFolder folder_;
    testing_support::ScopedEnv appdata_{"APPDATA", folder_.path().string()};
};

TEST_F(ConnectTest, SuccessSavesReplacesTheAddressAndLoadsTheStartPage) {
    Shell shell;
    shell.state.update.installing = true;  // connecting is not blocked by an install
    shell.state.update.notice.page_ready = true;
    // The address is reduced to its origin: outer spaces, path, query and fragment go, scheme and
    // host become lower case, and 443 is dropped as the default port of HTTPS.
    handle_shell_event(shell.state, Connect{"  HTTPS://Voice.Example:443/path?q#f "});
    EXPECT_EQ(shell.address.get(), "https://voice.example");
    // The view loads the shell's own start page, not the server address.
    EXPECT_EQ(shell.view.calls, std::vector<std::string>{"navigate " + std::string(desktop::kStartUrl)});
    EXPECT_FALSE(shell.state.update.notice.page_ready);
    std::ifstream file(settings_file());
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "{\n  \"serverUrl\": \"https://voice.example\"\n}");
}

TEST_F(ConnectTest, FailureShowsTheTextInTheStatusLineAndChangesNothing) {
    Shell shell;
    shell.state.update.notice.page_ready = true;
    // Plain HTTP is refused before anything is written. The page stays loaded, so page_ready must
    // remain true for the status line to be of use.
    handle_shell_event(shell.state, Connect{"http://voice.example"});
    EXPECT_EQ(shell.address.get(), "https://old.example");
    EXPECT_EQ(shell.view.calls,
              std::vector<std::string>{"script " + desktop::status_script("Для Quillmoor нужен HTTPS-адрес без логина и пароля.")});
    EXPECT_TRUE(shell.state.update.notice.page_ready);
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

TEST_F(ConnectTest, AFailedSaveKeepsTheRunningAddressAndShowsWhy) {
    // A file where the settings folder goes: the folder cannot be made, whoever runs
    // the test (permission bits do not stop root).
    testing_support::write_file(folder_.path() / "Quillmoor", "not a folder");
    Shell shell;
    shell.state.update.notice.page_ready = true;
    handle_shell_event(shell.state, Connect{"https://voice.example"});
    // The save comes before the switch to the new address. In the other order a failed save would
    // leave this run on an address that the next run does not know.
    EXPECT_EQ(shell.address.get(), "https://old.example");
    ASSERT_EQ(shell.view.calls.size(), 1u);
    EXPECT_TRUE(shell.view.calls[0].starts_with("script ")) << shell.view.calls[0];
    // Only the start of the message is compared, because the system's reason follows it and
    // differs between platforms.
    EXPECT_NE(shell.view.calls[0].find("Не удалось создать папку настроек: "), std::string::npos) << shell.view.calls[0];
    EXPECT_TRUE(shell.state.update.notice.page_ready);
}

// Both shells map their platform's key codes through the platform's position table:
// XKB keycodes on Linux, set-1 scan codes on Windows.
TEST(ShellKeys, PositionsComeFromThePlatformsKeyTable) {
    // The optional is read without a check, so use only positions that the platform table
    // contains.
    const auto code = [](const char* position) { return *platform::native_key_code(position); };
    EXPECT_EQ(physical_key_of(code("KeyL")), PhysicalKey::L);
    EXPECT_EQ(physical_key_of(code("F5")), PhysicalKey::F5);
    // K and F6 are neighbours of the real shortcut keys and would show a mapping that matches too
    // much.
    EXPECT_EQ(physical_key_of(code("KeyK")), PhysicalKey::Other);
    EXPECT_EQ(physical_key_of(code("F6")), PhysicalKey::Other);
    EXPECT_EQ(physical_key_of(0), PhysicalKey::Other);
}

TEST(ShellKeys, ShortcutsAreCtrlLWithoutAltGrAndF5WithAnyModifiers) {
    const Modifiers none;
    const Modifiers ctrl{.control = true};
    const Modifiers ctrl_shift{.shift = true, .control = true};
    // Ctrl and Alt are set as well, as Windows reports AltGr, so the altgr flag alone has to rule
    // out Ctrl+L.
    const Modifiers altgr{.control = true, .alt = true, .altgr = true};
    const struct {
        PhysicalKey key;
        Modifiers modifiers;
        bool shortcut;
    } cases[] = {
        {PhysicalKey::L, ctrl, true},       {PhysicalKey::L, ctrl_shift, true}, {PhysicalKey::L, none, false},
        {PhysicalKey::L, altgr, false},     {PhysicalKey::F5, none, true},      {PhysicalKey::F5, ctrl, true},
        {PhysicalKey::F5, altgr, true},     {PhysicalKey::Other, ctrl, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_shell_shortcut(c.key, c.modifiers), c.shortcut)
            << static_cast<int>(c.key) << " ctrl=" << c.modifiers.control << " altgr=" << c.modifiers.altgr;
    }
}

}  // namespace
}  // namespace quillmoor::app
