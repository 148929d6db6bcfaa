#include "updater/receipt.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/update_files.hpp"
#include "tests/support/temp_env.hpp"

namespace quillmoor::updater {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

class ReceiptTest : public ::testing::Test {
protected:
    ReceiptTest()
        : updates_(temp_.path() / "local" / "Quillmoor" / "updates"),
          job_(updates_ / "job-1"),
          local_("LOCALAPPDATA", (temp_.path() / "local").string()),
          receipt_variable_(kReceiptVariable, nullptr) {
        fs::create_directories(job_);
    }

    testing_support::TempFolder temp_;
    const fs::path& root_ = temp_.path();
    fs::path updates_, job_;
    testing_support::ScopedEnv local_;
    testing_support::ScopedEnv receipt_variable_;
};

TEST_F(ReceiptTest, WritesTheReceiptWithoutTouchingTheEnvironment) {
    const std::string value = (job_ / "startup-ok.json").string();
    testing_support::ScopedEnv set(kReceiptVariable, value);
    write_startup_receipt_from(value);
    // Other threads may read the environment at any time: it is never changed.
    EXPECT_EQ(platform::get_env(kReceiptVariable), value);
    auto executable = platform::current_executable();
    ASSERT_TRUE(executable.ok()) << executable.error();
    // The path as JSON text: a Windows path's backslashes are escaped.
    std::string executable_json;
    for (const char c : executable->string()) {
        if (c == '\\') executable_json += '\\';
        executable_json += c;
    }
    const std::string expected = "{\"version\":\"" QM_VERSION "\",\"processId\":" +
                                 std::to_string(platform::current_process_id()) + ",\"executable\":\"" +
                                 executable_json + "\"}";
    EXPECT_EQ(read_all(job_ / "startup-ok.json"), expected);

    // Without a value there is nothing to write.
    fs::remove(job_ / "startup-ok.json");
    write_startup_receipt_from(std::nullopt);
    EXPECT_FALSE(fs::exists(job_ / "startup-ok.json"));
}

TEST_F(ReceiptTest, ReachesTheJobFolderThroughALink) {
    std::error_code no_link;
    fs::create_directory_symlink(job_, root_ / "link", no_link);
    if (no_link) GTEST_SKIP() << "symbolic links cannot be made here: " << no_link.message();
    ASSERT_TRUE(write_startup_receipt_at(root_ / "link" / "startup-ok.json").ok());
    EXPECT_TRUE(fs::exists(job_ / "startup-ok.json"));
}

TEST_F(ReceiptTest, RefusesAnythingButStartupOkInAJobFolder) {
    const std::string outside = "Подтверждение обновления находится вне папки Quillmoor.";
    fs::create_directories(job_ / "nested");
    fs::create_directories(root_ / "elsewhere");
    struct Case {
        fs::path path;
        std::string error;
    } cases[] = {
        {"startup-ok.json", "Некорректное подтверждение обновления."},
        {job_ / "startup-OK.json", outside},
        {job_ / "receipt.json", outside},
        {job_ / "nested" / "startup-ok.json", outside},
        {updates_ / "startup-ok.json", outside},
        {root_ / "elsewhere" / "startup-ok.json", outside},
        // The system's own words for a missing folder ("No such file or directory").
        {job_ / "missing" / "startup-ok.json", platform::canonical_path(job_ / "missing").error()},
    };
    for (const auto& c : cases) {
        auto result = write_startup_receipt_at(c.path);
        ASSERT_FALSE(result.ok()) << c.path;
        EXPECT_EQ(result.error(), c.error) << c.path;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
        EXPECT_NE(entry.path().filename(), "startup-ok.json") << entry.path();
    }
}

TEST_F(ReceiptTest, NeverOverwritesAnExistingReceipt) {
    std::ofstream(job_ / "startup-ok.json") << "stale";
    auto result = write_startup_receipt_at(job_ / "startup-ok.json");
    ASSERT_FALSE(result.ok());
    // The system's own words for an existing name ("File exists").
    EXPECT_EQ(result.error(),
              "Не удалось сохранить состояние обновления: " + platform::create_new_file(job_ / "startup-ok.json").error());
    EXPECT_EQ(read_all(job_ / "startup-ok.json"), "stale");
}

}  // namespace
}  // namespace quillmoor::updater
