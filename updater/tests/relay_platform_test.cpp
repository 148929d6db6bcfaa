// The platform side of the relay for real: started processes, waits on processes
// that are not our children, the swap that keeps a backup, the runnable copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "tests/support/temp_env.hpp"
#include "updater/apply_helper.hpp"
#include "updater/handoff.hpp"

namespace quillmoor::platform {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempFolder;
using testing_support::write_file;
using namespace std::chrono_literals;

// Waits for a file that a started process writes.
std::string wait_for_file(const fs::path& path) {
    // 400 passes of 10 ms give the writer about four seconds. After that the empty string comes
    // back, and the caller has to treat it as a failure.
    for (int i = 0; i < 400; ++i) {
        // A shell redirection creates the file before anything is written into it, so existence
        // alone could hand back an empty text.
        if (fs::exists(path) && fs::file_size(path) > 0) {
            // A file with some bytes in it may still be in the middle of a write; the short pause
            // lets the writer finish before the read.
            std::this_thread::sleep_for(20ms);
            return read_file(path);
        }
        std::this_thread::sleep_for(10ms);
    }
    return "";
}

// The child reports on itself: its open descriptors, where its streams lead, its environment and
// its session, written to a file that the test reads after the child has ended.
TEST(RelayProcesses, AStartedProcessGetsNoDescriptorsNoStreamsAndTheChosenEnvironment) {
    TempFolder temp;
    const fs::path report = temp.path() / "report";
    // A descriptor of ours without close-on-exec must not reach the child.
    const int leaked = ::open("/dev/null", O_RDONLY);
    // A number below 3 would be one of the standard streams, and the list of descriptors below
    // could not show whether this one got through.
    ASSERT_GE(leaked, 3);
    // A stale value in our own environment. The child must not inherit it, because its name is
    // passed to start_process as the variable to leave out.
    ScopedEnv receipt("QUILLMOOR_UPDATE_RECEIPT", "/stale/startup-ok.json");
    ScopedEnv kept("QM_RELAY_TEST_KEPT", "yes");
    // The shell form ${NAME-unset} prints "unset" only when the variable does not exist, so a
    // variable passed on as empty would show. The output goes to "tmp" and is then renamed, so
    // "report" is complete as soon as it exists.
    const std::string script =
        "{ ls /proc/self/fd | sort -n | tr '\\n' ' '; echo; readlink /proc/self/fd/0 /proc/self/fd/2; "
        "echo \"receipt=${QUILLMOOR_UPDATE_RECEIPT-unset} kept=$QM_RELAY_TEST_KEPT added=$QM_RELAY_TEST_ADDED\"; "
        "echo \"sid=$(ps -o sid= -p $$ | tr -d ' ') pid=$$\"; } > " + (temp.path() / "tmp").string() + " && mv " +
        (temp.path() / "tmp").string() + " " + report.string();
    auto started = start_process("/bin/sh", {"-c", script}, "QUILLMOOR_UPDATE_RECEIPT",
                                 EnvVariable{"QM_RELAY_TEST_ADDED", "1"});
    ::close(leaked);
    ASSERT_TRUE(started.ok()) << started.error();
    auto ended = wait_for_exit(*started, 10s);
    // Two different answers: ok() says that the wait itself worked, the value says that the
    // process ended within the limit.
    ASSERT_TRUE(ended.ok() && *ended);
    const std::string text = read_file(report);
    // 0, 1, 2 and the descriptor ls itself opens on /proc/self/fd (standard output
    // is the report file here; standard input and error are the null device).
    EXPECT_TRUE(text.starts_with("0 1 2 3 \n")) << text;
    EXPECT_NE(text.find("/dev/null\n/dev/null\n"), std::string::npos) << text;
    EXPECT_NE(text.find("receipt=unset kept=yes added=1"), std::string::npos) << text;
    const std::string pid = std::to_string(started->id());
    // A session id equal to the process id means that the child leads a session of its own instead
    // of sharing the one of the test.
    EXPECT_NE(text.find("sid=" + pid + " pid=" + pid), std::string::npos) << text;

    // With the receipt path given, the child sees that one.
    auto with_receipt = start_process("/bin/sh", {"-c", "echo \"$QUILLMOOR_UPDATE_RECEIPT\" > " + report.string()},
                                      "QUILLMOOR_UPDATE_RECEIPT",
                                      EnvVariable{"QUILLMOOR_UPDATE_RECEIPT", "/job/startup-ok.json"});
    ASSERT_TRUE(with_receipt.ok());
    ASSERT_TRUE(*wait_for_exit(*with_receipt, 10s));
    // The same name is both left out and given here, so the given value has to be added after the
    // inherited one is dropped. The newline comes from echo.
    EXPECT_EQ(read_file(report), "/job/startup-ok.json\n");
}

TEST(RelayProcesses, AProgramThatCannotStartFailsWithTheSystemsText) {
    auto started = start_process("/nonexistent/quillmoor", {}, nullptr, std::nullopt);
    // The failed exec must come back from start_process itself. A caller that got a process here
    // would take the program for started.
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "No such file or directory");
}

// The apply helper has to wait for the app that started it, which is its parent. waitpid works on
// children only, so a process that is not our child needs another way, and this test covers it.
TEST(RelayProcesses, WaitsOnAProcessThatIsNotOurChildAndReadsItsExecutable) {
    TempFolder temp;
    const fs::path pid_file = temp.path() / "pid";
    // The shell starts sleep in the background and ends: sleep is not our child.
    auto shell = start_process("/bin/sh", {"-c", "sleep 30 & echo $! > " + pid_file.string()}, nullptr, std::nullopt);
    ASSERT_TRUE(shell.ok());
    // start_process returns while the shell may still be running, so the id has to be waited for.
    const std::string pid_text = wait_for_file(pid_file);
    ASSERT_FALSE(pid_text.empty());
    const auto pid = static_cast<std::uint32_t>(std::stoul(pid_text));

    auto opened = open_process(pid);
    ASSERT_TRUE(opened.ok()) << opened.error();
    ASSERT_TRUE(opened->process.has_value());
    const Process& sleeper = *opened->process;
    EXPECT_FALSE(sleeper.is_child());
    auto image = process_executable(sleeper);
    ASSERT_TRUE(image.ok()) << image.error();
    // Both sides are resolved because /bin/sleep may be reached through links, for example where
    // /bin is a link to /usr/bin.
    EXPECT_EQ(fs::canonical(*image), fs::canonical("/bin/sleep"));

    const auto before = std::chrono::steady_clock::now();
    // Sleep runs for 30 seconds, so the 200 ms run out. That is a plain false and not an error,
    // and the next check shows that the time was really spent waiting.
    EXPECT_FALSE(*wait_for_exit(sleeper, 200ms));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms);
    terminate_and_wait(sleeper);
    // A timeout of zero only asks. The answer is already true because terminate_and_wait returns
    // after the process has ended.
    EXPECT_TRUE(*wait_for_exit(sleeper, 0ms));
}

TEST(RelayProcesses, AnIdWithoutAProcessIsGone) {
    auto child = start_process("/bin/true", {}, nullptr, std::nullopt);
    ASSERT_TRUE(child.ok());
    // The id is kept in a variable because the handle it comes from is replaced before the id is
    // looked up again.
    const std::uint32_t id = child->id();
    ASSERT_TRUE(*wait_for_exit(*child, 10s));
    // An ended child keeps its id as a zombie until its parent collects it, so before this
    // assignment the id would still belong to a process.
    child = Process();  // reaped here
    auto opened = open_process(id);
    ASSERT_TRUE(opened.ok());
    // A process that no longer exists is a successful answer with gone set. Id 0, below, is an
    // error instead and must not be taken for an app that has closed.
    EXPECT_TRUE(opened->gone);
    EXPECT_FALSE(opened->process.has_value());
    EXPECT_FALSE(open_process(0).ok());
}

TEST(RelayFiles, TheSwapKeepsTheOldFileUnderTheBackupName) {
    TempFolder temp;
    const fs::path target = temp.path() / "quillmoor";
    const fs::path replacement = temp.path() / ".quillmoor-job-1-new";
    const fs::path backup = temp.path() / ".quillmoor-job-1-previous";
    write_file(target, "old");
    write_file(replacement, "new");
    // The inode number is taken before the swap, to prove later that the backup is the very file
    // that was installed.
    struct stat old_info {};
    ::stat(target.c_str(), &old_info);
    auto& relay = updater::system_relay();
    ASSERT_TRUE(updater::replace_with_backup(relay, target, replacement, backup, "test").ok());
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(read_file(backup), "old");
    EXPECT_FALSE(fs::exists(replacement));
    struct stat backup_info {};
    ::stat(backup.c_str(), &backup_info);
    EXPECT_EQ(backup_info.st_ino, old_info.st_ino);  // the same file, not a copy

    // A backup name that is taken: nothing changes, the replacement stays.
    write_file(replacement, "newer");
    auto refused = updater::replace_with_backup(relay, target, replacement, backup, "test");
    ASSERT_FALSE(refused.ok());
    // The text comes from the link to the backup name, which is made before the rename. It fails
    // while the target is still untouched.
    EXPECT_EQ(refused.error(), "Не удалось заменить приложение: File exists");
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(read_file(replacement), "newer");

    // A replacement that is missing: the backup name is not left behind.
    fs::remove(backup);
    fs::remove(replacement);
    auto missing = updater::replace_with_backup(relay, target, replacement, backup, "test");
    ASSERT_FALSE(missing.ok());
    // Here the link to the backup name succeeds and the rename after it fails, so the new link has
    // to be taken away again.
    EXPECT_EQ(missing.error(), "Не удалось заменить приложение: No such file or directory");
    EXPECT_EQ(read_file(target), "new");
    EXPECT_FALSE(fs::exists(backup));
}

// The swap on a real vfat file system, which makes no hard links: mounted from an
// image on a loop device, so it needs root, mkfs.vfat and a kernel with vfat.
TEST(RelayFiles, OnVfatTheSwapAndTheRollbackGoByRenames) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a vfat image needs root";
    TempFolder temp;
    const fs::path image = temp.path() / "vfat.img", mount_point = temp.path() / "mnt";
    fs::create_directories(mount_point);
    const auto run = [](const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); };
    if (run("truncate -s 8M " + image.string()) != 0 || run("mkfs.vfat " + image.string()) != 0) {
        GTEST_SKIP() << "mkfs.vfat is not available (package dosfstools)";
    }
    if (run("mount -t vfat -o loop " + image.string() + " " + mount_point.string()) != 0) {
        GTEST_SKIP() << "this machine cannot mount a vfat image (no loop device or no vfat in the kernel)";
    }
    // Declared after temp, so it is destroyed first: the image is unmounted before the temporary
    // folder goes, also when an ASSERT leaves the test early.
    struct Unmount {
        fs::path at;
        ~Unmount() { (void)std::system(("umount " + at.string() + " >/dev/null 2>&1").c_str()); }
    } unmount{mount_point};

    const fs::path target = mount_point / "quillmoor", replacement = mount_point / ".quillmoor-job-1-new",
                   backup = mount_point / ".quillmoor-job-1-previous";
    write_file(target, "old");
    write_file(replacement, "new");
    auto linked = link_durably(target, mount_point / "second-name");
    ASSERT_TRUE(linked.ok()) << linked.error();
    // A file system without hard links gives a successful false and not an error. That lets the
    // swap choose renames instead of giving up.
    EXPECT_FALSE(*linked);
    auto& relay = updater::system_relay();
    ASSERT_TRUE(updater::replace_with_backup(relay, target, replacement, backup, "test").ok());
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(read_file(backup), "old");
    EXPECT_FALSE(fs::exists(replacement));
    // The rollback: the previous file back, the failed one under the staged name.
    ASSERT_TRUE(updater::replace_with_backup(relay, target, backup, replacement, "rollback",
                                             updater::OnLinkFailure::rename)
                    .ok());
    // The same function did the rollback with the roles changed: the backup was the replacement,
    // and the failed version moved to the staged name that the first swap had freed.
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(read_file(replacement), "new");
    EXPECT_FALSE(fs::exists(backup));
}

TEST(RelayFiles, TheCopyIsRunnableAndRefusesToOverwriteUnlessAsked) {
    TempFolder temp;
    const fs::path source = temp.path() / "source";
    std::string bytes;
    // The step of 7 is odd, so the bytes run through all 256 values, zero included, and a copy
    // that stopped at a zero byte would differ.
    for (int i = 0; i < 100000; ++i) bytes += static_cast<char>(i * 7);
    // The source gets mode 0644 next, so the run permission found on the copy can only come from
    // the copying function.
    write_file(source, bytes);
    ::chmod(source.c_str(), 0644);
    const fs::path copy = temp.path() / "copy";
    ASSERT_TRUE(updater::copy_to_runnable_file(source, copy, false, 8192).ok());
    EXPECT_EQ(read_file(copy), bytes);
    EXPECT_TRUE(is_runnable_file(copy));
    EXPECT_EQ(*updater::sha256_file(copy), *updater::sha256_file(source));

    auto again = updater::copy_to_runnable_file(source, copy, false, 8192);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "File exists");
    // Opening an existing file for writing keeps its mode. With shorter content and mode 0600 in
    // place, the overwriting copy has to replace the bytes and also set the run permission.
    write_file(copy, "shorter");
    ::chmod(copy.c_str(), 0600);
    ASSERT_TRUE(updater::copy_to_runnable_file(source, copy, true, 65536).ok());
    EXPECT_EQ(read_file(copy), bytes);
    EXPECT_TRUE(is_runnable_file(copy));
}

}  // namespace
}  // namespace quillmoor::platform
