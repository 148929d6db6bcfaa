// Keys outside the window: what the loop does with the page's registration, the
// platform's reports, the focus and the page's end.
#include "app/global_keys.hpp"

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

TEST(GlobalKeys, RegistrationIsWatchedAndAnswered) {
    Shell shell;
    handle_shell_event(shell.state, RegisterGlobalKeys{{"F8", "KeyM"}});
    ASSERT_EQ(shell.source.watched.size(), 1u);
    EXPECT_EQ(shell.source.watched.back(), (std::vector<std::uint32_t>{code("F8"), code("KeyM")}));
    EXPECT_EQ(shell.view.scripts, std::vector<std::string>{
        R"(window.dispatchEvent(new CustomEvent("quillmoor:global-keys",{detail:{"available":true,"keys":["F8","KeyM"]}}));)"});

    // A desktop where keys outside the window cannot be seen says so.
    Shell wayland;
    wayland.source.can_see = false;
    handle_shell_event(wayland.state, RegisterGlobalKeys{{"F8"}});
    EXPECT_EQ(wayland.view.scripts, std::vector<std::string>{
        R"(window.dispatchEvent(new CustomEvent("quillmoor:global-keys",{detail:{"available":false,"keys":["F8"]}}));)"});
}

TEST(GlobalKeys, OnlyRegisteredKeysReachThePageAndOnlyWithoutTheFocus) {
    Shell shell;
    handle_shell_event(shell.state, RegisterGlobalKeys{{"F8"}});
    shell.view.scripts.clear();

    handle_shell_event(shell.state, GlobalKeyChanged{code("F8"), true});
    handle_shell_event(shell.state, GlobalKeyChanged{code("F9"), true});  // not registered
    handle_shell_event(shell.state, GlobalKeyChanged{code("F8"), false});
    EXPECT_EQ(shell.view.scripts, (std::vector<std::string>{
        R"(window.dispatchEvent(new CustomEvent("quillmoor:global-key",{detail:{"key":"F8","pressed":true}}));)",
        R"(window.dispatchEvent(new CustomEvent("quillmoor:global-key",{detail:{"key":"F8","pressed":false}}));)"}));

    // With the focus the page has its own key events.
    shell.view.scripts.clear();
    handle_window_event(shell.state, FocusGained{});
    handle_shell_event(shell.state, GlobalKeyChanged{code("F8"), true});
    EXPECT_TRUE(shell.view.scripts.empty());
    handle_window_event(shell.state, FocusLost{});
    handle_shell_event(shell.state, GlobalKeyChanged{code("F8"), false});
    EXPECT_EQ(shell.view.scripts.size(), 1u);
}

TEST(GlobalKeys, ANewPageStartsWithNothingWatched) {
    Shell shell;
    handle_shell_event(shell.state, RegisterGlobalKeys{{"F8"}});
    handle_shell_event(shell.state, PageLoadStarted{});
    ASSERT_EQ(shell.source.watched.size(), 2u);
    EXPECT_TRUE(shell.source.watched.back().empty());
    shell.view.scripts.clear();
    handle_shell_event(shell.state, GlobalKeyChanged{code("F8"), true});
    EXPECT_TRUE(shell.view.scripts.empty());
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
