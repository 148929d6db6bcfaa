// The Windows file layer on real files under a Cyrillic folder.
#include <chrono>
#include <cwctype>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/update_files.hpp"
#include "platform/windows/test_support.hpp"
#include "platform/windows/win32.hpp"

namespace quillmoor::platform {
namespace {

namespace fs = std::filesystem;
using testing::CyrillicFolder;

std::string read_all(const fs::path& path) {
    auto bytes = read_file_if_exists(path);
    EXPECT_TRUE(bytes.ok()) << path << ": " << bytes.error();
    // A missing file turns into a marker text, so a comparison fails with a readable value instead
    // of dereferencing an empty optional. A read error also fails the test by the check above.
    return bytes.ok() && bytes->has_value() ? **bytes : std::string("<missing>");
}

std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

TEST(WindowsFiles, UserFoldersAndVariablesAreUtf8Inside) {
    CyrillicFolder folder;
    const std::string utf8 = win32::utf8_path(folder.path());
    // The variables are changed for this test through scoped objects, and set_env further down
    // works on the same LOCALAPPDATA.
    testing_support::ScopedEnv roaming("APPDATA", utf8);
    testing_support::ScopedEnv local("LOCALAPPDATA", std::string());
    EXPECT_EQ(get_env("APPDATA"), utf8);
    EXPECT_EQ(roaming_data_folder(), folder.path());
    // Empty counts as unset: it would make every path relative.
    EXPECT_EQ(local_data_folder(), std::nullopt);
    // From here the variable is truly gone, where before it was set to an empty text; the folder
    // lookup must give nullopt in both states.
    ASSERT_TRUE(set_env("LOCALAPPDATA", std::nullopt).ok());
    EXPECT_EQ(get_env("LOCALAPPDATA"), std::nullopt);
    EXPECT_EQ(local_data_folder(), std::nullopt);
}

TEST(WindowsFiles, DurableWritesAndReplacesKeepOneWholeFile) {
    CyrillicFolder folder;
    const fs::path settings = folder.path() / "settings.json";
    const fs::path temporary = folder.path() / "settings.json.tmp";
    ASSERT_TRUE(write_file_durably(settings, "первый").ok());
    EXPECT_EQ(read_all(settings), "первый");
    // The second text is 1 byte against 12 for the first, so leftovers of the old content would
    // show if the file were not truncated.
    ASSERT_TRUE(write_file_durably(settings, "2").ok());
    EXPECT_EQ(read_all(settings), "2");

    // The pattern for settings: write the whole new content beside the target, then move it over
    // in one step, which also uses up the temporary name.
    ASSERT_TRUE(write_file_durably(temporary, "третий").ok());
    ASSERT_TRUE(replace_file(temporary, settings).ok());
    EXPECT_EQ(read_all(settings), "третий");
    EXPECT_FALSE(fs::exists(temporary));
    // A failed replace leaves the target as it was.
    EXPECT_FALSE(replace_file(temporary, settings).ok());
    EXPECT_EQ(read_all(settings), "третий");

    // The two reads meet different system errors, a missing file and a missing folder on the way
    // to it, and both must come back as success with no value.
    EXPECT_EQ(read_file_if_exists(folder.path() / "missing.json").value(), std::nullopt);
    EXPECT_EQ(read_file_if_exists(folder.path() / "missing" / "settings.json").value(), std::nullopt);
    // A folder exists but cannot be opened as a file, so it must be an error with a text and not
    // pass for a missing file.
    auto a_folder = read_file_if_exists(folder.path());
    ASSERT_FALSE(a_folder.ok());
    EXPECT_FALSE(a_folder.error().empty());

    ASSERT_TRUE(create_folders(folder.path() / "a" / "b").ok());
    EXPECT_TRUE(fs::is_directory(folder.path() / "a" / "b"));
    // The parent here is a regular file, so no folder can be made under it.
    EXPECT_FALSE(create_folders(settings / "c").ok());
}

TEST(WindowsUpdateFiles, CreateNewRefusesEveryExistingName) {
    CyrillicFolder folder;
    const fs::path part = folder.path() / "download.part";
    {
        auto created = create_new_file(part);
        ASSERT_TRUE(created.ok()) << created.error();
        ASSERT_TRUE(created->write_all(bytes_of("данные")).ok());
        ASSERT_TRUE(created->sync().ok());
        ASSERT_TRUE(created->close().ok());
        EXPECT_FALSE(created->is_open());
    }
    // The name is refused whether a file or a folder holds it, and the read after the loop shows
    // that the refusal left the file's content alone.
    for (const fs::path& taken : {part, folder.path()}) {
        auto again = create_new_file(taken);
        ASSERT_FALSE(again.ok()) << taken;
        EXPECT_FALSE(again.error().empty());
    }
    EXPECT_EQ(read_all(part), "данные");

    auto opened = open_for_reading(part);
    ASSERT_TRUE(opened.ok()) << opened.error();
    std::string back;
    // The block is small on purpose: the text is 6 letters of 2 bytes each, so its 12 bytes take
    // three reads of 4 before the read of 0 that ends the loop. Letters may be split between
    // blocks in general, which does no harm since bytes are joined before the comparison.
    std::byte block[4];
    for (;;) {
        auto count = opened->read_some(block);
        ASSERT_TRUE(count.ok()) << count.error();
        if (*count == 0) break;
        back.append(reinterpret_cast<const char*>(block), *count);
    }
    EXPECT_EQ(back, "данные");
    EXPECT_FALSE(open_for_reading(folder.path() / "missing").ok());

    // Three outcomes are told apart: true for a folder just made, false for one already there, and
    // an error when the parent is missing.
    EXPECT_TRUE(create_directory_new(folder.path() / "job").value());
    EXPECT_FALSE(create_directory_new(folder.path() / "job").value());
    EXPECT_FALSE(create_directory_new(folder.path() / "missing" / "job").ok());
}

TEST(WindowsUpdateFiles, CanonicalPathsCompareComponentByComponent) {
    CyrillicFolder folder;
    const fs::path job = folder.path() / "Updates" / "job-1";
    fs::create_directories(job);
    fs::create_directories(folder.path() / "other");
    auto plain = canonical_path(job);
    ASSERT_TRUE(plain.ok()) << plain.error();
    // The system's own form has no long-path prefix, so it compares with paths made
    // from the environment.
    EXPECT_NE(plain->native().rfind(L"\\\\?\\", 0), 0u) << plain->string();
    EXPECT_TRUE(plain->is_absolute());

    std::wstring upper = job.native();
    for (auto& c : upper) c = static_cast<wchar_t>(std::towupper(c));
    std::wstring slashes = job.native();
    for (auto& c : slashes) c = c == L'\\' ? L'/' : c;
    // Different spellings of paths to existing folders. The first leads to the parent of the job
    // folder; the rest lead to the job folder itself and must all give the same canonical path.
    const fs::path forms[] = {
        job / "..",
        folder.path() / "other" / ".." / "Updates" / "job-1",
        job / ".",
        fs::path(upper),
        fs::path(L"\\\\?\\" + fs::absolute(job).native()),
        fs::path(slashes),
    };
    EXPECT_EQ(canonical_path(forms[0]).value(), plain->parent_path());
    // Starts at 1 because the first form has its own expected value, checked above.
    for (std::size_t i = 1; i < std::size(forms); ++i) {
        auto same = canonical_path(forms[i]);
        ASSERT_TRUE(same.ok()) << forms[i] << ": " << same.error();
        EXPECT_EQ(*same, *plain) << forms[i];
    }
    EXPECT_NE(canonical_path(folder.path() / "other").value(), *plain);
    // The canonical name is taken from something that exists, so a missing last component is an
    // error and not a guess built from the text.
    EXPECT_FALSE(canonical_path(job / "missing").ok());
}

TEST(WindowsUpdateFiles, HardLinksShareOneIdentityAndKindsAreTold) {
    CyrillicFolder folder;
    const fs::path file = folder.path() / "quillmoor.exe";
    ASSERT_TRUE(write_file_durably(file, "12345").ok());
    auto info = link_info(file);
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->kind, FileKind::regular);
    EXPECT_EQ(info->size, 5u);
    EXPECT_EQ(link_info(folder.path()).value().kind, FileKind::directory);
    EXPECT_FALSE(link_info(folder.path() / "missing").ok());

    // A hard link is a second name for the same file, not a copy, so device and inode must both
    // match those of the first name.
    ASSERT_TRUE(link_durably(file, folder.path() / "backup.exe").ok());
    auto linked = link_info(folder.path() / "backup.exe");
    ASSERT_TRUE(linked.ok());
    EXPECT_EQ(linked->device, info->device);
    EXPECT_EQ(linked->inode, info->inode);
    // A taken name is never replaced by a link.
    ASSERT_TRUE(write_file_durably(folder.path() / "taken.exe", "taken").ok());
    EXPECT_FALSE(link_durably(file, folder.path() / "taken.exe").ok());
    EXPECT_EQ(read_all(folder.path() / "taken.exe"), "taken");

    auto opened = open_for_reading_no_follow(file);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_FALSE(opened->was_symlink);
    // The same identity must come from an open handle as from the path, so that a caller can tell
    // that the file it opened is the one it examined.
    auto by_handle = file_info(opened->file);
    ASSERT_TRUE(by_handle.ok());
    EXPECT_EQ(by_handle->inode, info->inode);
    EXPECT_EQ(by_handle->size, 5u);
}

TEST(WindowsUpdateFiles, TheSwapKeepsTheInstalledNameAndABackup) {
    CyrillicFolder folder;
    const fs::path installed = folder.path() / "Quillmoor.exe";
    const fs::path replacement = folder.path() / ".quillmoor-job-new.exe";
    const fs::path backup = folder.path() / ".quillmoor-job-previous.exe";
    ASSERT_TRUE(write_file_durably(installed, "old").ok());
    ASSERT_TRUE(write_file_durably(replacement, "new").ok());
    // The backup is linked before the move, so the old program has a second name when the new one
    // takes over the installed name. The move then drops only one of the two names, and the
    // installed name needs no gap in between.
    ASSERT_TRUE(link_durably(installed, backup).ok());
    ASSERT_TRUE(move_durably(replacement, installed).ok());
    EXPECT_EQ(read_all(installed), "new");
    EXPECT_EQ(read_all(backup), "old");
    EXPECT_FALSE(fs::exists(replacement));
    // Back again, as a rollback does.
    ASSERT_TRUE(rename_replacing(backup, installed).ok());
    EXPECT_EQ(read_all(installed), "old");
    EXPECT_FALSE(fs::exists(backup));
}

TEST(WindowsUpdateFiles, ARunningProgramCanBeRenamedButNotReplacedOrRemoved) {
    CyrillicFolder folder;
    auto self = current_executable();
    ASSERT_TRUE(self.ok()) << self.error();
    const fs::path app = folder.path() / "Quillmoor.exe";
    // The running program is a copy of this test executable, so the renames below do not touch the
    // real one.
    fs::copy_file(*self, app);
    ASSERT_TRUE(write_file_durably(folder.path() / "new.exe", "new").ok());
    auto running = start_process(app, {"--child-sleep"}, nullptr, std::nullopt);
    ASSERT_TRUE(running.ok()) << running.error();

    // The refused move must leave new.exe in place, since it is moved again further down.
    EXPECT_FALSE(move_durably(folder.path() / "new.exe", app).ok());
    // remove_file reports nothing, so only the check that the file still exists shows that the
    // deletion was refused.
    remove_file(app);
    EXPECT_TRUE(fs::exists(app));
    EXPECT_TRUE(link_durably(app, folder.path() / "backup.exe").ok());
    // Windows lets the image of a running process change its name, which frees the old name; the
    // same move that failed above then succeeds.
    EXPECT_TRUE(move_durably(app, folder.path() / "moved.exe").ok());
    EXPECT_TRUE(move_durably(folder.path() / "new.exe", app).ok());
    EXPECT_EQ(read_all(app), "new");
    // The child still runs from moved.exe, and its image stays locked against deletion until the
    // process has ended.
    terminate_and_wait(*running);
}

TEST(WindowsUpdateFiles, RunnableFilesAreExeFilesAndCopiesStartEmpty) {
    CyrillicFolder folder;
    for (const char* name : {"a.exe", "b.EXE", "c.txt", "d", "e.exe.txt"}) {
        ASSERT_TRUE(write_file_durably(folder.path() / name, "MZ").ok());
    }
    fs::create_directory(folder.path() / "f.exe");
    // Only the last extension counts, in either case: b.EXE passes and e.exe.txt does not. The
    // name alone is not enough either, since a folder called f.exe and a missing file are refused.
    struct Case {
        const char* name;
        bool runnable;
    } cases[] = {{"a.exe", true}, {"b.EXE", true}, {"c.txt", false}, {"d", false},
                 {"e.exe.txt", false}, {"f.exe", false}, {"missing.exe", false}};
    for (const auto& c : cases) EXPECT_EQ(is_runnable_file(folder.path() / c.name), c.runnable) << c.name;

    // The flag says whether an existing file may be replaced: with false the call fails and the
    // old bytes stay, with true it succeeds.
    EXPECT_FALSE(create_runnable_file(folder.path() / "a.exe", false).ok());
    EXPECT_EQ(read_all(folder.path() / "a.exe"), "MZ");
    auto replaced = create_runnable_file(folder.path() / "a.exe", true);
    ASSERT_TRUE(replaced.ok()) << replaced.error();
    UpdateFile file(*replaced);
    ASSERT_TRUE(file.write_all(bytes_of("X")).ok());
    ASSERT_TRUE(file.close().ok());
    // One byte written over two: had the old content been kept, this would read XZ.
    EXPECT_EQ(read_all(folder.path() / "a.exe"), "X");
}

TEST(WindowsUpdateFiles, TheClockCountsFromTheUnixEpoch) {
    auto now = nanoseconds_since_epoch();
    ASSERT_TRUE(now.ok());
    const auto reference = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    // The two clocks are read one after the other, so they may differ a little; 2 seconds is
    // allowed. Windows file time counts from 1601, so a missing shift to 1970 would be off by
    // centuries.
    EXPECT_LT(std::llabs(static_cast<long long>(*now) - reference), 2'000'000'000LL);
}

}  // namespace
}  // namespace quillmoor::platform
