/*
 * Checks which page messages become events, running handle_page_message from end to end against
 * sinks that stand in for the event loop. Each table row gives a sender address, a message text
 * and the expected event written as text; describe turns the posted event into that same form, so
 * one comparison covers both the event's type and its contents. An empty expectation means that
 * nothing may be posted. A separate test covers a sink that refuses the event.
 */
#include "app/page_messages.hpp"

#include <gtest/gtest.h>

namespace quillmoor::app {
namespace {

struct RecordingSink : EventSink {
    std::vector<ShellEvent> events;
    // Keeps events in posting order and reports success, so a test can tell a dropped message (no
    // entry) from one posted twice (two entries).
    bool post(ShellEvent event) override {
        events.push_back(std::move(event));
        return true;
    }
};

std::string describe(const ShellEvent& event) {
    // std::visit needs a call operator for every alternative of ShellEvent, so types that page
    // messages do not produce, such as CheckResult, are listed too. There is no catch-all: a new
    // alternative stops this file from compiling until it gets its own text here.
    struct {
        std::string operator()(const Connect& e) const { return "Connect " + e.url; }
        std::string operator()(const OpenSettings&) const { return "OpenSettings"; }
        std::string operator()(const DesktopReady&) const { return "DesktopReady"; }
        // The flag is part of the text because "check_updates" and "check_updates_background" post
        // the same type and differ in nothing else; mixing them up would otherwise pass.
        std::string operator()(const CheckUpdates& e) const { return e.interactive ? "CheckUpdates yes" : "CheckUpdates no"; }
        std::string operator()(const InstallUpdate&) const { return "InstallUpdate"; }
        std::string operator()(const CancelUpdate&) const { return "CancelUpdate"; }
        std::string operator()(const CheckResult&) const { return "CheckResult"; }
        std::string operator()(const DownloadProgress&) const { return "DownloadProgress"; }
        std::string operator()(const Installing&) const { return "Installing"; }
        std::string operator()(const InstallFinished&) const { return "InstallFinished"; }
        // Positions follow in their order, each after a space, so a changed order fails the
        // comparison. An empty list gives the bare name, which still differs from the "" of a
        // dropped message.
        std::string operator()(const RegisterGlobalKeys& e) const {
            std::string text = "RegisterGlobalKeys";
            for (const auto& position : e.positions) text += " " + position;
            return text;
        }
        std::string operator()(const ChooseGlobalKeys& e) const {
            std::string text = "ChooseGlobalKeys";
            for (const auto& position : e.positions) text += " " + position;
            return text;
        }
        std::string operator()(const ForgetCaptureDecisions&) const { return "ForgetCaptureDecisions"; }
        std::string operator()(const CallStateChanged& e) const { return e.in_call ? "CallState in" : "CallState out"; }
        std::string operator()(const GlobalKeyChanged&) const { return "GlobalKeyChanged"; }
        std::string operator()(const PageLoadStarted&) const { return "PageLoadStarted"; }
    } visitor;
    return std::visit(visitor, event);
}

// The text is an owned string because padded builds some of the messages at run time; the other
// two members point at literals, which live as long as the program.
struct MessageCase {
    const char* source;
    std::string text;
    const char* posted;  // "" when dropped
};

class PageMessage : public testing::TestWithParam<MessageCase> {};

TEST_P(PageMessage, PostsTheActionsEventOrDrops) {
    RecordingSink sink;
    handle_page_message(GetParam().source, GetParam().text, sink);
    if (std::string_view(GetParam().posted).empty()) {
        // The streamed part is evaluated only when the expectation fails, that is when an event
        // exists, so front() is not called on an empty vector.
        EXPECT_TRUE(sink.events.empty()) << describe(sink.events.front());
    } else {
        // ASSERT, not EXPECT: the test has to stop here when nothing was posted, since the next
        // line reads the first event.
        ASSERT_EQ(sink.events.size(), 1u);
        EXPECT_EQ(describe(sink.events.front()), GetParam().posted);
    }
}

// Two pages of the same local origin. They differ in path alone, so a row that passes with one and
// is dropped with the other shows the effect of the path test.
constexpr const char* kStart = "https://qmapp.localhost/";
constexpr const char* kSettings = "https://qmapp.localhost/settings";

// A valid message padded with white space to exactly `size` bytes.
std::string padded(std::string text, std::size_t size) {
    // The spaces go in front, where JSON allows them, so the text stays valid and size alone
    // decides. The size must not be below the text's length, because the unsigned difference would
    // wrap. {"action":"settings"} has 21 characters, so 4096 takes 4075 spaces.
    text.insert(0, size - text.size(), ' ');
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PageMessage,
    testing::Values(
        MessageCase{kStart, R"({"action":"check_updates"})", "CheckUpdates yes"},
        MessageCase{"qmapp://localhost/", R"({"action":"check_updates_background"})", "CheckUpdates no"},
        MessageCase{"https://example.com/", R"({"action":"check_updates"})", ""},
        MessageCase{"https://qmapp.localhost:8443/", R"({"action":"check_updates"})", ""},
        MessageCase{"", R"({"action":"settings"})", ""},
        MessageCase{kStart, R"({"action":"connect","url":"https://home.lan"})", ""},
        MessageCase{kSettings, R"({"action":"connect","url":"https://home.lan"})", "Connect https://home.lan"},
        MessageCase{"qmapp://localhost/settings?x=1#f", R"({"url":" odd text ","action":"connect"})", "Connect  odd text "},
        MessageCase{"https://qmapp.localhost/settings/", R"({"action":"connect","url":"https://home.lan"})", ""},
        MessageCase{kSettings, R"({"action":"connect"})", ""},
        MessageCase{kSettings, R"({"action":"connect","url":null})", ""},
        MessageCase{kSettings, R"(["connect","https://home.lan"])", "Connect https://home.lan"},
        MessageCase{kStart, R"(["install_update",null])", "InstallUpdate"},
        MessageCase{kStart, R"(["install_update"])", ""},
        MessageCase{kStart, R"(["install_update",null,null])", ""},
        MessageCase{kStart, R"({"action":"cancel_update"})", "CancelUpdate"},
        MessageCase{"https://example.com/", R"({"action":"cancel_update"})", ""},
        MessageCase{kStart, R"({"action":"settings","action":"settings"})", ""},
        MessageCase{kStart, R"({"action":"settings","extra":1})", "OpenSettings"},
        MessageCase{kStart, R"({"action":"settings","url":5})", ""},
        MessageCase{kStart, R"({"action":"Settings"})", ""},
        MessageCase{kStart, R"({"action":"desktop_ready"} x)", ""},
        MessageCase{kStart, " \n{\"action\":\"desktop_ready\"}\t", "DesktopReady"},
        MessageCase{kStart, R"({"action":"\u0073ettings"})", "OpenSettings"},
        MessageCase{kStart, R"({"action":5})", ""},
        MessageCase{kStart, R"("settings")", ""},
        MessageCase{kStart, "", ""},
        // The client page in a call or not.
        MessageCase{kStart, R"({"action":"call_state","in_call":true})", "CallState in"},
        MessageCase{kStart, R"({"action":"call_state","in_call":false})", "CallState out"},
        MessageCase{kStart, R"({"action":"call_state","in_call":1})", ""},
        MessageCase{kStart, R"({"action":"call_state"})", ""},
        // Forgetting the kept capture decisions: the settings page only.
        MessageCase{kSettings, R"({"action":"forget_permissions"})", "ForgetCaptureDecisions"},
        MessageCase{kStart, R"({"action":"forget_permissions"})", ""},
        // Keys to watch outside the window: known positions, at most four, no repeats.
        MessageCase{kStart, R"({"action":"global_keys","keys":["F8","KeyV"]})", "RegisterGlobalKeys F8 KeyV"},
        MessageCase{kStart, R"({"action":"global_keys","keys":[]})", "RegisterGlobalKeys"},
        MessageCase{kStart, R"({"action":"global_keys","keys":["F1","F2","F3","ControlRight"]})",
                    "RegisterGlobalKeys F1 F2 F3 ControlRight"},
        MessageCase{kStart, R"({"action":"global_keys","keys":["F1","F2","F3","F4","F5"]})", ""},
        MessageCase{kStart, R"({"action":"global_keys","keys":["F8","F8"]})", ""},
        MessageCase{kStart, R"({"action":"global_keys","keys":["f8"]})", ""},
        MessageCase{kStart, R"({"action":"global_keys","keys":["MouseLeft"]})", ""},
        MessageCase{kStart, R"({"action":"global_keys","keys":[8]})", ""},
        MessageCase{kStart, R"({"action":"global_keys","keys":"F8"})", ""},
        MessageCase{kStart, R"({"action":"global_keys"})", ""},
        MessageCase{kStart, R"(["global_keys",null])", ""},
        MessageCase{"https://example.com/", R"({"action":"global_keys","keys":["F8"]})", ""},
        // The user's chosen keys, complete, under the same rules.
        MessageCase{kStart, R"({"action":"global_keys_chosen","keys":["F8","KeyM"]})", "ChooseGlobalKeys F8 KeyM"},
        MessageCase{kStart, R"({"action":"global_keys_chosen","keys":[]})", "ChooseGlobalKeys"},
        MessageCase{kStart, R"({"action":"global_keys_chosen","keys":["F8","F8"]})", ""},
        MessageCase{kStart, R"({"action":"global_keys_chosen"})", ""},
        MessageCase{kStart, padded(R"({"action":"settings"})", 4096), "OpenSettings"},
        MessageCase{kStart, padded(R"({"action":"settings"})", 4097), ""}));

TEST(PageMessage, PostingFailureIsIgnored) {
    // Counts the calls and refuses each event, which RecordingSink cannot do.
    struct ClosedSink : EventSink {
        int attempts = 0;
        bool post(ShellEvent) override {
            ++attempts;
            return false;
        }
    } sink;
    handle_page_message(kStart, R"({"action":"desktop_ready"})", sink);
    // Exactly one attempt: the result of post is discarded, so a refused event is neither retried
    // nor reported to the caller.
    EXPECT_EQ(sink.attempts, 1);
}

}  // namespace
}  // namespace quillmoor::app
