#include "updater/receipt.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quillmoor::updater {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

class ReceiptTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("qm-receipt-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        updates_ = root_ / "local" / "Quillmoor" / "updates";
        job_ = updates_ / "job-1";
        fs::create_directories(job_);
        if (const char* old = std::getenv("LOCALAPPDATA")) saved_ = old;
        ::setenv("LOCALAPPDATA", (root_ / "local").c_str(), 1);
    }
    void TearDown() override {
        if (saved_) {
            ::setenv("LOCALAPPDATA", saved_->c_str(), 1);
        } else {
            ::unsetenv("LOCALAPPDATA");
        }
        ::unsetenv(kReceiptVariable);
        fs::remove_all(root_);
    }

    fs::path root_, updates_, job_;
    std::optional<std::string> saved_;
};

TEST_F(ReceiptTest, TakesTheVariableAtStartAndLeavesTheEnvironmentAloneLater) {
    ::setenv(kReceiptVariable, (job_ / "startup-ok.json").c_str(), 1);
    const auto request = take_receipt_request();
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(*request, job_ / "startup-ok.json");
    EXPECT_EQ(std::getenv(kReceiptVariable), nullptr);
    EXPECT_EQ(take_receipt_request(), std::nullopt);

    // Writing happens later, while other threads may read the environment: it
    // neither reads nor changes it.
    ::setenv(kReceiptVariable, "untouched", 1);
    write_startup_receipt(request);
    ASSERT_NE(std::getenv(kReceiptVariable), nullptr);
    EXPECT_STREQ(std::getenv(kReceiptVariable), "untouched");
    const std::string expected = "{\"version\":\"" QM_VERSION "\",\"processId\":" + std::to_string(::getpid()) +
                                 ",\"executable\":\"" + fs::canonical("/proc/self/exe").string() + "\"}";
    EXPECT_EQ(read_all(job_ / "startup-ok.json"), expected);

    // Without a request nothing is written.
    fs::remove(job_ / "startup-ok.json");
    write_startup_receipt(std::nullopt);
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
