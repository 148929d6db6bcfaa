// The Windows processes for real: this test program started again as a child.
#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/windows/test_support.hpp"
#include "platform/windows/win32.hpp"

namespace quillmoor::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// On failure the check is recorded and an empty path returned, so the calling test goes on and
// fails at its own start or comparison.
fs::path self() {
    auto path = current_executable();
    EXPECT_TRUE(path.ok()) << path.error();
    return path.ok() ? *path : fs::path();
}

// A missing or unreadable report gives no lines, which then fails the caller's comparison instead
// of stopping here.
std::vector<std::string> report_lines(const fs::path& path) {
    auto bytes = read_file_if_exists(path);
    std::vector<std::string> lines;
    if (!bytes.ok() || !bytes->has_value()) return lines;
    std::istringstream in(**bytes);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(WindowsProcess, ArgumentsAndEnvironmentArriveAsGiven) {
    testing::CyrillicFolder folder;
    const fs::path report = folder.path() / "report.txt";
    // Each value exercises a case of the command-line quoting. The empty one needs a pair of
    // quotes to exist at all, "trailing\" has nothing that calls for quoting and goes through
    // unchanged, and the single backslash before the quote in the sixth becomes three, two for
    // itself and one to escape the quote.
    const std::vector<std::string> tricky = {
        "plain", "with space", "", "quote\"inside", "trailing\\", "back\\\\slash\\\"quote", "Привет, мир", "tab\there",
    };
    std::vector<std::string> arguments = {"--child-report", win32::utf8_path(report)};
    arguments.insert(arguments.end(), tricky.begin(), tricky.end());
    // The child reports arguments until it meets "--variables" and treats the rest as variable
    // names, so none of the values above may equal that word.
    for (const char* name : {"--variables", "QM_TEST_DROPPED", "QM_TEST_ADDED", "QM_TEST_KEPT"}) {
        arguments.push_back(name);
    }
    // These must be set before the start, because the child's block is built from this process's
    // environment at that moment.
    testing_support::ScopedEnv dropped("QM_TEST_DROPPED", std::string("x"));
    testing_support::ScopedEnv kept("QM_TEST_KEPT", std::string("остаётся"));
    // The old value is there so that the added variable has to replace an existing entry, not just
    // appear beside it.
    testing_support::ScopedEnv replaced("QM_TEST_ADDED", std::string("old"));

    auto child = start_process(self(), arguments, "QM_TEST_DROPPED", EnvVariable{"QM_TEST_ADDED", "Ёж\\путь"});
    ASSERT_TRUE(child.ok()) << child.error();
    EXPECT_TRUE(child->is_child());
    EXPECT_NE(child->id(), current_process_id());
    // The report is complete only once the child has ended, so the wait comes before reading it.
    ASSERT_TRUE(wait_for_exit(*child, 30s).value());

    std::vector<std::string> expected;
    for (const auto& argument : tricky) expected.push_back("arg:" + argument);
    expected.push_back("QM_TEST_DROPPED unset");
    expected.push_back("QM_TEST_ADDED=Ёж\\путь");
    expected.push_back("QM_TEST_KEPT=остаётся");
    EXPECT_EQ(report_lines(report), expected);
}

// Two handles to one child are used side by side: the one from starting it and one opened by id.
// Ending it through the second must be seen through the first.
TEST(WindowsProcess, OpenWaitReadTheImageAndKill) {
    auto child = start_process(self(), {"--child-sleep"}, nullptr, std::nullopt);
    ASSERT_TRUE(child.ok()) << child.error();
    // A zero timeout only polls, and a child that is still running is false, not an error.
    EXPECT_FALSE(wait_for_exit(*child, 0ms).value());
    EXPECT_FALSE(wait_for_exit(*child, 50ms).value());

    auto opened = open_process(child->id());
    ASSERT_TRUE(opened.ok()) << opened.error();
    ASSERT_FALSE(opened->gone);
    ASSERT_TRUE(opened->process);
    EXPECT_FALSE(opened->process->is_child());
    // The image name, in the same canonical form as our own executable's.
    auto image = process_executable(*opened->process);
    ASSERT_TRUE(image.ok()) << image.error();
    // The two sides can be compared because both names are resolved through final_path_of.
    EXPECT_EQ(*image, self());

    terminate_and_wait(*opened->process);
    EXPECT_TRUE(wait_for_exit(*opened->process, 0ms).value());
    EXPECT_TRUE(wait_for_exit(*child, 5s).value());
    // The id is kept first, since both Process objects are emptied next to close their handles
    // before the id is tried again.
    const std::uint32_t id = child->id();
    *opened = OpenedProcess{};
    *child = Process();
    // An ended process is gone, whether the system refuses its id or (Wine) still
    // hands out a handle that is already signalled.
    auto again = open_process(id);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(again->gone);
    EXPECT_FALSE(again->process);
}

TEST(WindowsProcess, AChildThatEndsOnItsOwnIsSeenEnded) {
    auto child = start_process(self(), {"--child-exit", "3"}, nullptr, std::nullopt);
    ASSERT_TRUE(child.ok()) << child.error();
    EXPECT_TRUE(wait_for_exit(*child, 30s).value());
    // Starts at 0 so that the 3 can only have come from the system, which got it from the child's
    // "--child-exit" argument.
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(child->handle(), &code));
    EXPECT_EQ(code, 3u);
    // Killing an ended process changes nothing and does not hang.
    terminate_and_wait(*child);
}

// The failure must come from start_process itself, with a text to show, and not from a child that
// started and then ended.
TEST(WindowsProcess, AMissingProgramIsAFailureWithTheSystemsText) {
    testing::CyrillicFolder folder;
    auto child = start_process(folder.path() / "missing.exe", {}, nullptr, std::nullopt);
    ASSERT_FALSE(child.ok());
    EXPECT_FALSE(child.error().empty());
}

}  // namespace
}  // namespace quillmoor::platform
