// The audio guard's Windows backend for real. Wine has no session enumerator
// (GetSessionEnumerator is a stub), so no session is ever counted here: what shows
// is that a pass runs through the real calls, finds the process tree, skips what the
// system cannot give and reports zero, and that the real thread is named and writes.
#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "audio_guard/audio_guard.hpp"
#include "platform/audio_sessions.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/windows/test_support.hpp"
#include "platform/windows/win32.hpp"

#include <tlhelp32.h>

namespace quillmoor::platform {
namespace {

using namespace std::chrono_literals;

// Every thread of this process's description (GetThreadDescription), in UTF-8.
std::vector<std::string> thread_descriptions() {
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    auto get = reinterpret_cast<GetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    std::vector<std::string> names;
    if (get == nullptr) return names;
    win32::OwnedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot.get(), &entry); more; more = Thread32Next(snapshot.get(), &entry)) {
        if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
        win32::OwnedHandle thread(OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID));
        PWSTR description = nullptr;
        if (thread && get(thread.get(), &description) >= 0 && description != nullptr) {
            names.push_back(win32::to_utf8(description));
            LocalFree(description);
        }
    }
    return names;
}

TEST(WindowsAudioGuard, APassFindsTheProcessTreeAndCountsNothingWithoutSessions) {
    auto self = current_executable();
    ASSERT_TRUE(self.ok()) << self.error();
    auto child = start_process(*self, {"--child-sleep"}, nullptr, std::nullopt);
    ASSERT_TRUE(child.ok()) << child.error();

    auto backend = make_audio_guard_backend();
    ASSERT_TRUE(backend->start());
    EXPECT_EQ(backend->own_process_id(), current_process_id());
    auto processes = backend->process_list();
    ASSERT_TRUE(processes);
    const auto tree = audio_guard::build_process_tree(backend->own_process_id(), *processes);
    EXPECT_TRUE(tree.contains(current_process_id()));
    EXPECT_TRUE(tree.contains(child->id())) << "the started child is not in the snapshot under us";

    // Wine: the devices may list, but no output gives its sessions; whatever the
    // system gives, the test process plays nothing, so nothing is protected.
    EXPECT_EQ(audio_guard::run_pass(*backend), 0u);
    if (auto outputs = backend->open_outputs()) {
        for (std::size_t i = 0; i < outputs->output_count(); ++i) {
            if (auto sessions = outputs->open_output(i)) {
                const auto count = sessions->session_count();
                for (std::size_t s = 0; count && s < *count; ++s) {
                    EXPECT_NE(sessions->session_process_id(s), std::optional<std::uint32_t>(current_process_id()));
                }
            }
        }
    }
    terminate_and_wait(*child);
}

TEST(WindowsAudioGuard, TheThreadIsNamedAndWritesItsFirstPass) {
    testing::CyrillicFolder folder;
    const auto path = folder.path() / "Quillmoor" / "audio-guard.json";
    ASSERT_TRUE(audio_guard::start_audio_guard(path));
    const std::string expected = "{\"enabled\":true,\"protectedSessions\":0}\n";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::optional<std::string> seen;
    // The file may be caught between its truncation and its write.
    while (std::chrono::steady_clock::now() < deadline) {
        auto bytes = read_file_if_exists(path);
        if (bytes.ok() && *bytes == expected) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(read_file_if_exists(path).value(), expected);
    // Windows keeps the whole name.
    const auto names = thread_descriptions();
    EXPECT_NE(std::find(names.begin(), names.end(), "quillmoor-audio-guard"), names.end());
}

}  // namespace
}  // namespace quillmoor::platform
