// Keys outside the window: which keys may be watched at all (chosen by a press in
// the window), what the loop does with the page's registration, the platform's
// reports, the focus and the page's end.
#include "app/global_keys.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/event_loop.hpp"
#include "platform/keys.hpp"

namespace quillmoor::app {
namespace {

struct FakeWebView : WebView {
    std::vector<std::string> scripts;
    void navigate(std::string_view) override {}
    void reload() override {}
    void run_script(std::string_view script) override { scripts.emplace_back(script); }
};

struct FakeSink : EventSink {
    bool post(ShellEvent) override { return true; }
};

struct NoWorkers : UpdateWorkers {
    void start_check(bool) override {}
    void start_install(const updater::VerifiedUpdate&) override {}
    void cancel_install() override {}
};

struct FakeSource : GlobalKeySource {
    bool can_see = true;
    std::vector<std::vector<std::uint32_t>> watched;
    bool available() const override { return can_see; }
    void watch(std::vector<std::uint32_t> codes) override { watched.push_back(std::move(codes)); }
};

struct Shell {
    Shell() : address("https://old.example"), state(sink, view, address, {}, workers) {
        state.global_key_source = &source;
    }
    FakeSink sink;
    FakeWebView view;
    NoWorkers workers;
    FakeSource source;
    settings::CurrentServerAddress address;
    ShellState state;
};

std::uint32_t code(std::string_view position) { return *platform::native_key_code(position); }

TEST(GlobalKeyPositions, AreXkbKeycodesOfTheirKeys) {
    // XKB keycodes: evdev + 8 (KEY_F8 = 66, KEY_V = 47, KEY_RIGHTCTRL = 97, KEY_F13 = 183).
    EXPECT_EQ(code("F8"), 74u);
    EXPECT_EQ(code("KeyV"), 55u);
    EXPECT_EQ(code("ControlRight"), 105u);
    EXPECT_EQ(code("F13"), 191u);
    EXPECT_FALSE(platform::native_key_code("f8"));
    EXPECT_FALSE(platform::native_key_code(""));
    EXPECT_FALSE(platform::native_key_code("Fn"));
}

using namespace std::chrono_literals;

std::string state_script(std::string_view keys) {
    return R"(window.dispatchEvent(new CustomEvent("quillmoor:global-keys",{detail:{"available":true,"keys":[)" +
           std::string(keys) + "]}}));";
}
std::string key_script(std::string_view key, bool pressed) {
    return R"(window.dispatchEvent(new CustomEvent("quillmoor:global-key",{detail:{"key":")" + std::string(key) +
           R"(","pressed":)" + (pressed ? "true" : "false") + "}}));";
}

// A shell whose clock the test moves, with the window in the background unless a
// test gives it the focus, and the chosen keys kept in memory.
struct KeyShell : Shell {
    KeyShell() {
        state.now = [this] { return clock; };
        state.save_chosen_keys = [this](const std::vector<std::string>& keys) { saved.push_back(keys); };
    }
    // The user presses `position` in the window (the key chooser) and the page says so.
    void choose_by_press(const std::string& position, std::vector<std::string> chosen, bool typing = false) {
        handle_window_event(state, KeyPressed{PhysicalKey::Other, false, code(position), typing});
        handle_shell_event(state, ChooseGlobalKeys{std::move(chosen)});
    }
    std::vector<std::uint32_t> source_now() const {
        return source.watched.empty() ? std::vector<std::uint32_t>{} : source.watched.back();
    }
    GlobalKeyPolicy::Time clock{};
    std::vector<std::vector<std::string>> saved;
};

TEST(GlobalKeys, AMessageAloneNeverWatchesAKey) {
    KeyShell shell;
    // A page rotating letters through registrations and choices gets nothing watched.
    for (const char* letters : {"KeyA", "KeyE", "KeyO", "KeyT"}) {
        handle_shell_event(shell.state, ChooseGlobalKeys{{letters}});
        handle_shell_event(shell.state, RegisterGlobalKeys{{letters, "KeyS", "KeyN", "KeyR"}});
        shell.clock += 1s;
    }
    EXPECT_TRUE(shell.source.watched.empty());
    EXPECT_TRUE(shell.saved.empty());
    EXPECT_EQ(shell.view.scripts.back(), state_script(""));
    handle_shell_event(shell.state, GlobalKeyChanged{code("KeyA"), true});
    EXPECT_EQ(shell.view.scripts.back(), state_script(""));

    // Nor does a key typed into a text field, a key pressed too long before, or a key
    // other than the one pressed.
    shell.choose_by_press("KeyH", {"KeyH"}, /*typing=*/true);
    handle_window_event(shell.state, KeyPressed{PhysicalKey::Other, false, code("F8"), false});
    shell.clock += kChoiceWindow + 1s;
    handle_shell_event(shell.state, ChooseGlobalKeys{{"F8"}});
    shell.choose_by_press("F9", {"F10"});
    handle_shell_event(shell.state, RegisterGlobalKeys{{"KeyH", "F8", "F9", "F10"}});
    EXPECT_TRUE(shell.state.global_keys.chosen().empty());
    EXPECT_TRUE(shell.source.watched.empty());
}

TEST(GlobalKeys, AKeyPressedInTheWindowIsChosenKeptAndWatched) {
    KeyShell shell;
    shell.choose_by_press("F8", {"F8"});
    EXPECT_EQ(shell.saved, (std::vector<std::vector<std::string>>{{"F8"}}));
    EXPECT_TRUE(shell.source.watched.empty());  // chosen, not yet asked for
    handle_shell_event(shell.state, RegisterGlobalKeys{{"F8", "KeyM"}});
    EXPECT_EQ(shell.source_now(), std::vector<std::uint32_t>{code("F8")});
    EXPECT_EQ(shell.view.scripts.back(), state_script(R"("F8")"));

    // One press chooses one key: a second new key in the same list is left out; the
    // press cannot be used twice.
    shell.choose_by_press("KeyM", {"F8", "KeyM", "KeyX"});
    handle_shell_event(shell.state, ChooseGlobalKeys{{"F8", "KeyM", "KeyX"}});
    EXPECT_EQ(shell.state.global_keys.chosen(), (std::vector<std::string>{"F8", "KeyM"}));
    EXPECT_EQ(shell.source_now(), (std::vector<std::uint32_t>{code("F8"), code("KeyM")}));

    // A key left out of the list is no longer chosen and no longer watched, at once.
    handle_shell_event(shell.state, ChooseGlobalKeys{{"KeyM"}});
    EXPECT_EQ(shell.saved.back(), std::vector<std::string>{"KeyM"});
    EXPECT_EQ(shell.source_now(), std::vector<std::uint32_t>{code("KeyM")});

    // Chosen keys come back in the next run without a press.
    KeyShell next;
    next.state.global_keys = GlobalKeyPolicy(chosen_keys_from_text(chosen_keys_text(shell.saved.back())));
    handle_shell_event(next.state, RegisterGlobalKeys{{"KeyM"}});
    EXPECT_EQ(next.source_now(), std::vector<std::uint32_t>{code("KeyM")});
}

TEST(GlobalKeys, KeptKeysFileIsReadStrictly) {
    EXPECT_EQ(chosen_keys_text({"F8", "ControlRight"}), R"({"keys":["F8","ControlRight"]})");
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {R"({"keys":["F8","KeyM"]})", {"F8", "KeyM"}},
        {R"({"keys":["F8","f8","Fn",8,"F8","KeyM","KeyA","KeyB","KeyC"]})", {"F8", "KeyM", "KeyA", "KeyB"}},
        {R"({"keys":"F8"})", {}},
        {R"(["F8"])", {}},
        {R"({"keys":["F8"])", {}},
        {"", {}},
    };
    for (const auto& [text, keys] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(chosen_keys_from_text(text), keys);
    }
}

TEST(GlobalKeys, AdditionsToTheWatchedSetAreRateLimited) {
    KeyShell shell;
    shell.choose_by_press("F8", {"F8"});
    shell.choose_by_press("F9", {"F8", "F9"});
    // Switching between the chosen keys: a burst passes, then one addition per interval.
    const std::vector<std::string> sets[] = {{"F8"}, {"F9"}, {"F8"}, {"F9"}};
    for (const auto& set : sets) handle_shell_event(shell.state, RegisterGlobalKeys{set});
    EXPECT_EQ(shell.source_now(), std::vector<std::uint32_t>{code("F9")});
    handle_shell_event(shell.state, RegisterGlobalKeys{{"F8"}});
    // Held back: the removal applies, the addition waits.
    EXPECT_TRUE(shell.state.global_keys.watched().empty());
    EXPECT_EQ(shell.view.scripts.back(), state_script(""));
    // Tried again when the window loses the focus, once a token has come back.
    shell.clock += kWatchAdditionInterval;
    handle_window_event(shell.state, FocusGained{});
    handle_window_event(shell.state, FocusLost{});
    EXPECT_EQ(shell.source_now(), std::vector<std::uint32_t>{code("F8")});
    EXPECT_EQ(shell.view.scripts.back(), state_script(R"("F8")"));
    // Removing every key never waits.
    handle_shell_event(shell.state, RegisterGlobalKeys{{}});
    EXPECT_TRUE(shell.source_now().empty());
}

TEST(GlobalKeys, KeysAreAskedOfThePlatformOnlyWithoutTheFocus) {
    KeyShell shell;
    handle_window_event(shell.state, FocusGained{});
    shell.choose_by_press("F8", {"F8"});
    handle_shell_event(shell.state, RegisterGlobalKeys{{"F8"}});
    EXPECT_TRUE(shell.source.watched.empty());
    handle_window_event(shell.state, FocusLost{});
    EXPECT_EQ(shell.source.watched, (std::vector<std::vector<std::uint32_t>>{{code("F8")}}));
    handle_window_event(shell.state, FocusGained{});
    EXPECT_EQ(shell.source.watched.back(), std::vector<std::uint32_t>{});
    // A new page starts with nothing watched.
    handle_window_event(shell.state, FocusLost{});
    handle_shell_event(shell.state, PageLoadStarted{});
    EXPECT_TRUE(shell.source_now().empty());
}

TEST(GlobalKeys, PressesCountWithoutTheFocusReleasesAlways) {
    KeyShell shell;
    shell.choose_by_press("F8", {"F8"});
    handle_shell_event(shell.state, RegisterGlobalKeys{{"F8"}});
    shell.view.scripts.clear();

    handle_shell_event(shell.state, GlobalKeyChanged{code("F8"), true});
    handle_shell_event(shell.state, GlobalKeyChanged{code("F9"), true});  // not watched
    handle_shell_event(shell.state, GlobalKeyChanged{code("F8"), false});
    // The focus came back before the release was read: the release still goes out,
    // a press does not (the page has its own key events then).
    handle_window_event(shell.state, FocusGained{});
    handle_shell_event(shell.state, GlobalKeyChanged{code("F8"), false});
    handle_shell_event(shell.state, GlobalKeyChanged{code("F8"), true});
    EXPECT_EQ(shell.view.scripts, (std::vector<std::string>{key_script("F8", true), key_script("F8", false),
                                                            key_script("F8", false)}));
}

TEST(GlobalKeys, WithoutASourceTheAnswerIsUnavailable) {
    Shell shell;
    shell.state.global_key_source = nullptr;
    handle_shell_event(shell.state, RegisterGlobalKeys{{"F8"}});
    ASSERT_EQ(shell.view.scripts.size(), 1u);
    EXPECT_NE(shell.view.scripts[0].find(R"("available":false)"), std::string::npos);
}

}  // namespace
}  // namespace quillmoor::app
