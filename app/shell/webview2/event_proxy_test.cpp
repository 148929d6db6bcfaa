// The event-loop proxy under a real Win32 message loop: several threads post at
// once, the main thread handles every event once and in each poster's order, an
// event posted while another is handled comes after it, and posting fails once the
// loop has ended.
#include "app/shell/webview2/event_proxy.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quillmoor::shell {
namespace {

// Pumps messages until `done` or until the time is up (a generous limit for a loaded
// machine; the test fails rather than hangs).
bool pump_until(const std::function<bool()>& done) {
    const ULONGLONG deadline = GetTickCount64() + 120000;
    MSG message;
    while (!done()) {
        if (GetTickCount64() > deadline) return false;
        if (MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT) == WAIT_OBJECT_0) {
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        }
    }
    return true;
}

TEST(EventProxy, KeepsEachPostersOrderAcrossThreads) {
    auto created = EventProxy::create();
    ASSERT_TRUE(created) << created.error();
    std::shared_ptr<EventProxy> proxy = *created;
    constexpr std::uint64_t kThreads = 4;
    constexpr std::uint64_t kEach = 2000;
    std::vector<std::vector<std::uint64_t>> seen(kThreads);
    std::size_t handled = 0;
    const DWORD main_thread = GetCurrentThreadId();
    bool on_main_thread = true;
    proxy->set_handler([&](app::ShellEvent& event) {
        on_main_thread = on_main_thread && GetCurrentThreadId() == main_thread;
        const auto& progress = std::get<app::DownloadProgress>(event);
        seen[progress.total].push_back(progress.downloaded);
        ++handled;
    });
    std::vector<std::thread> posters;
    for (std::uint64_t t = 0; t < kThreads; ++t) {
        posters.emplace_back([proxy, t] {
            for (std::uint64_t i = 0; i < kEach; ++i) EXPECT_TRUE(proxy->post(app::DownloadProgress{i, t}));
        });
    }
    EXPECT_TRUE(pump_until([&] { return handled == kThreads * kEach; }));
    for (auto& poster : posters) poster.join();
    EXPECT_TRUE(on_main_thread);
    for (std::uint64_t t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), kEach);
        for (std::uint64_t i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
}

TEST(EventProxy, AnEventPostedWhileHandlingComesAfterItAndNothingAfterTheEnd) {
    auto created = EventProxy::create();
    ASSERT_TRUE(created) << created.error();
    std::shared_ptr<EventProxy> proxy = *created;
    std::vector<std::string> order;
    proxy->set_handler([&](app::ShellEvent& event) {
        if (std::holds_alternative<app::OpenSettings>(event)) {
            // Posted from inside a handler, as the page-message handler does.
            EXPECT_TRUE(proxy->post(app::DesktopReady{}));
            order.push_back("settings");
        } else if (std::holds_alternative<app::DesktopReady>(event)) {
            order.push_back("ready");
        } else {
            order.push_back("other");
        }
    });
    ASSERT_TRUE(proxy->post(app::OpenSettings{}));
    ASSERT_TRUE(proxy->post(app::InstallUpdate{}));
    EXPECT_TRUE(pump_until([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<std::string>{"settings", "other", "ready"}));

    // Events posted before the handler exists wait for it.
    auto later = EventProxy::create();
    ASSERT_TRUE(later);
    ASSERT_TRUE((*later)->post(app::InstallUpdate{}));
    int waited = 0;
    (*later)->set_handler([&](app::ShellEvent&) { ++waited; });
    EXPECT_TRUE(pump_until([&] { return waited == 1; }));

    proxy->end();
    EXPECT_FALSE(proxy->post(app::DesktopReady{}));
    std::thread([proxy] { EXPECT_FALSE(proxy->post(app::DesktopReady{})); }).join();
}

}  // namespace
}  // namespace quillmoor::shell
