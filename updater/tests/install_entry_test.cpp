// The rules by which the setup file's entry follows a self-update (which entry, which
// values), with real folders and an entry kept in memory; and the new version's wait
// for the relay's outcome.
#include "updater/install_entry.hpp"

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/utf8_path.hpp"
#include "platform/process.hpp"
#include "platform/update_files.hpp"
#include "tests/support/temp_env.hpp"
#include "updater/receipt.hpp"

namespace quillmoor::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempFolder;

void write_bytes(const fs::path& path, std::size_t count) {
    std::ofstream(path, std::ios::binary) << std::string(count, 'x');
}

// An install folder with its program (its path canonical, as the running
// executable's is), as the setup file leaves it.
struct Install {
    Install() {
        fs::create_directories(temp.path() / "Programs" / "Quillmoor");
        folder = platform::canonical_path(temp.path() / "Programs" / "Quillmoor").value();
        executable = folder / "quillmoor.exe";
        write_bytes(executable, 2048);
    }
    std::string location() const { return utf8_of(folder); }

    TempFolder temp;
    fs::path folder;
    fs::path executable;
};

TEST(InstallEntryFolder, TheEntryNamesTheFolderInAnyFormOfItsCanonicalPath) {
    const Install install;
    EXPECT_TRUE(names_folder(install.location(), install.folder));
    // With a separator at the end.
    EXPECT_TRUE(names_folder(utf8_of(install.folder / ""), install.folder));
    fs::create_directories(install.folder / "licenses");
    EXPECT_TRUE(names_folder(utf8_of(install.folder / "licenses" / ".."), install.folder));
    EXPECT_TRUE(names_folder(install.location(), install.folder / "licenses" / ".."));
#ifdef _WIN32
    // Windows names a folder in any case and with either separator.
    std::string upper = install.location();
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    std::string slashes = install.location();
    for (char& c : slashes) {
        if (c == '\\') c = '/';
    }
    EXPECT_TRUE(names_folder(upper, install.folder));
    EXPECT_TRUE(names_folder(slashes, install.folder));
#endif
}

TEST(InstallEntryFolder, AnotherEmptyRelativeOrMissingLocationNamesNothing) {
    const Install install;
    fs::create_directories(install.temp.path() / "Other");
    EXPECT_FALSE(names_folder(utf8_of(install.temp.path() / "Other"), install.folder));
    EXPECT_FALSE(names_folder(utf8_of(install.temp.path() / "Programs"), install.folder));
    EXPECT_FALSE(names_folder(utf8_of(install.folder / "quillmoor.exe"), install.folder));
    EXPECT_FALSE(names_folder("", install.folder));
    // Relative: whatever the current folder is, it names nothing.
    const fs::path before = fs::current_path();
    fs::current_path(install.folder);
    EXPECT_FALSE(names_folder(".", install.folder));
    fs::current_path(install.folder.parent_path());
    EXPECT_FALSE(names_folder("Quillmoor", install.folder));
    fs::current_path(before);
    EXPECT_FALSE(names_folder(utf8_of(install.temp.path() / "Gone"), install.folder));
    EXPECT_FALSE(names_folder(install.location(), install.temp.path() / "Gone"));
}

TEST(InstallEntrySize, CountsEveryFileInWholeKibWithoutTheStagedCopies) {
    const Install install;
    fs::create_directories(install.folder / "licenses" / "libidn2");
    write_bytes(install.folder / "uninstall.exe", 1000);
    write_bytes(install.folder / "licenses" / "libidn2" / "COPYING", 1023);
    // 2048 + 1000 + 1023 = 4071 bytes: 3 KiB, rounded down as the setup file does.
    EXPECT_EQ(installed_size_kib(install.folder).value(), 3u);
    // What an update stages beside the executable is not part of the install...
    write_bytes(install.folder / ".quillmoor-job-1-2-3-previous.exe", 4096);
    write_bytes(install.folder / ".quillmoor-job-1-2-3-new.exe", 4096);
    EXPECT_EQ(installed_size_kib(install.folder).value(), 3u);
    // ...but a file of that name further down is the user's.
    write_bytes(install.folder / "licenses" / ".quillmoor-note", 1024);
    EXPECT_EQ(installed_size_kib(install.folder).value(), 4u);
    EXPECT_FALSE(installed_size_kib(install.temp.path() / "Gone").ok());
}

TEST(InstallEntryChange, TheEntryOfThisFolderGetsTheRunningVersionAndSize) {
    const Install install;
    const InstallEntry entry{install.location(), "0.2.12", 5000};
    EXPECT_EQ(install_entry_change(entry, install.executable, "0.2.13"), (InstallEntryChange{"0.2.13", 2}));
    // Each value only when it differs.
    EXPECT_EQ(install_entry_change(InstallEntry{install.location(), "0.2.13", 5000}, install.executable, "0.2.13"),
              (InstallEntryChange{std::nullopt, 2}));
    EXPECT_EQ(install_entry_change(InstallEntry{install.location(), "0.2.12", 2}, install.executable, "0.2.13"),
              (InstallEntryChange{"0.2.13", std::nullopt}));
    EXPECT_TRUE(install_entry_change(InstallEntry{install.location(), "0.2.13", 2}, install.executable, "0.2.13").empty());
}

TEST(InstallEntryChange, OnlyTheValuesTheEntryHasChange) {
    const Install install;
    EXPECT_EQ(install_entry_change(InstallEntry{install.location(), "0.2.12", std::nullopt}, install.executable, "0.2.13"),
              (InstallEntryChange{"0.2.13", std::nullopt}));
    EXPECT_EQ(install_entry_change(InstallEntry{install.location(), std::nullopt, 5000}, install.executable, "0.2.13"),
              (InstallEntryChange{std::nullopt, 2}));
    EXPECT_TRUE(
        install_entry_change(InstallEntry{install.location(), std::nullopt, std::nullopt}, install.executable, "0.2.13")
            .empty());
}

TEST(InstallEntryChange, TheEntryOfAnotherFolderOrOfNoFolderStaysAsItIs) {
    const Install install;
    fs::create_directories(install.temp.path() / "Copy");
    const fs::path copy = platform::canonical_path(install.temp.path() / "Copy").value() / "quillmoor.exe";
    write_bytes(copy, 100);
    // A copy elsewhere: the installed program is still what the entry says.
    EXPECT_TRUE(install_entry_change(InstallEntry{install.location(), "0.2.12", 5000}, copy, "0.2.13").empty());
    EXPECT_TRUE(install_entry_change(InstallEntry{std::nullopt, "0.2.12", 5000}, install.executable, "0.2.13").empty());
    EXPECT_TRUE(install_entry_change(InstallEntry{"", "0.2.12", 5000}, install.executable, "0.2.13").empty());
    EXPECT_TRUE(install_entry_change(InstallEntry{"Quillmoor", "0.2.12", 5000}, install.executable, "0.2.13").empty());
}

// An entry kept in memory; a failure can be asked of either step.
struct MemoryEntry : InstallEntryStore {
    std::optional<InstallEntry> entry;
    std::optional<std::string> read_failure;
    std::optional<std::string> write_failure;
    std::vector<InstallEntryChange> written;

    Result<std::optional<InstallEntry>> read() override {
        if (read_failure) return fail(*read_failure);
        return entry;
    }
    Result<void> write(const InstallEntryChange& change) override {
        if (write_failure) return fail(*write_failure);
        written.push_back(change);
        if (change.display_version) entry->display_version = change.display_version;
        if (change.estimated_size_kib) entry->estimated_size_kib = change.estimated_size_kib;
        return {};
    }
};

TEST(FollowInstallEntry, WritesTheChangeOnceAndNothingWhenThereIsNone) {
    const Install install;
    MemoryEntry store;
    store.entry = InstallEntry{install.location(), "0.2.12", 5000};
    EXPECT_TRUE(follow_install_entry(store, install.executable, "0.2.13").value());
    ASSERT_EQ(store.written, (std::vector<InstallEntryChange>{{"0.2.13", 2}}));
    EXPECT_EQ(store.entry->install_location, install.location());
    // Up to date: nothing more is written.
    EXPECT_FALSE(follow_install_entry(store, install.executable, "0.2.13").value());
    EXPECT_EQ(store.written.size(), 1u);
}

TEST(FollowInstallEntry, NoEntryAndFailuresWriteNothing) {
    const Install install;
    MemoryEntry none;
    EXPECT_FALSE(follow_install_entry(none, install.executable, "0.2.13").value());
    EXPECT_TRUE(none.written.empty());

    MemoryEntry unreadable;
    unreadable.entry = InstallEntry{install.location(), "0.2.12", 5000};
    unreadable.read_failure = "Отказано в доступе";
    auto read = follow_install_entry(unreadable, install.executable, "0.2.13");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), "Отказано в доступе");
    EXPECT_TRUE(unreadable.written.empty());

    MemoryEntry unwritable;
    unwritable.entry = InstallEntry{install.location(), "0.2.12", 5000};
    unwritable.write_failure = "Раздел реестра удалён";
    auto written = follow_install_entry(unwritable, install.executable, "0.2.13");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "Раздел реестра удалён");
    EXPECT_EQ(unwritable.entry->display_version, "0.2.12");
}

TEST(RelayOutcome, KeptOnceTheHelperHasEndedNotBefore) {
    int asked = 0;
    EXPECT_TRUE(wait_until_kept([&asked] { return ++asked < 3; }, 10s, 1ms));
    EXPECT_EQ(asked, 3);
    // A helper that has ended already: kept without a wait, whatever the limit.
    EXPECT_TRUE(wait_until_kept([] { return false; }, 0ms, 1ms));
    // One that still runs at the limit: not known, so not kept.
    asked = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_until_kept([&asked] { return ++asked > 0; }, 50ms, 5ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_GT(asked, 1);
}

TEST(RelayOutcome, NoHelperRunsForAJobWithoutOne) {
    const TempFolder temp;
    fs::create_directories(temp.path() / "job-1");
    // This process is in the system's list of processes, and nothing runs the helper.
    EXPECT_FALSE(job_helper_runs(platform::canonical_path(temp.path() / "job-1").value()));
}

#ifndef _WIN32
TEST(RelayOutcome, TheJobsHelperRunsUntilItEnds) {
    const TempFolder temp;
    const fs::path job = temp.path() / "job-1";
    fs::create_directories(job);
    fs::copy_file("/bin/sleep", job / "updater");
    fs::permissions(job / "updater", fs::perms::owner_all);
    auto helper = platform::start_process(job / "updater", {"30"}, nullptr, std::nullopt);
    ASSERT_TRUE(helper.ok()) << helper.error();
    const fs::path canonical_job = platform::canonical_path(job).value();
    EXPECT_TRUE(job_helper_runs(canonical_job));
    // Another job's helper is not this one's.
    fs::create_directories(temp.path() / "job-2");
    EXPECT_FALSE(job_helper_runs(platform::canonical_path(temp.path() / "job-2").value()));
    platform::terminate_and_wait(*helper);
    EXPECT_FALSE(job_helper_runs(canonical_job));
}
#endif

}  // namespace
}  // namespace quillmoor::updater
