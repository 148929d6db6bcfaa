#include "updater/receipt.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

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
    ::setenv(kReceiptVariable, value.c_str(), 1);
    write_startup_receipt_from(value);
    // Other threads may read the environment at any time: it is never changed.
    ASSERT_NE(std::getenv(kReceiptVariable), nullptr);
    EXPECT_EQ(std::string(std::getenv(kReceiptVariable)), value);
    const std::string expected = "{\"version\":\"" QM_VERSION "\",\"processId\":" + std::to_string(::getpid()) +
                                 ",\"executable\":\"" + fs::canonical("/proc/self/exe").string() + "\"}";
    EXPECT_EQ(read_all(job_ / "startup-ok.json"), expected);

    // Without a value there is nothing to write.
    fs::remove(job_ / "startup-ok.json");
    write_startup_receipt_from(std::nullopt);
    EXPECT_FALSE(fs::exists(job_ / "startup-ok.json"));
}

TEST_F(ReceiptTest, ReachesTheJobFolderThroughALink) {
    fs::create_directory_symlink(job_, root_ / "link");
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
        {job_ / "missing" / "startup-ok.json", "No such file or directory"},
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
    EXPECT_EQ(result.error(), "Не удалось сохранить состояние обновления: File exists");
    EXPECT_EQ(read_all(job_ / "startup-ok.json"), "stale");
}

}  // namespace
}  // namespace quillmoor::updater
