/*
 * Exercises the updater's work on local files with no server involved: hashing a file, holding it
 * against a signed size and digest, allocating a numbered job folder, finding the updates folder
 * and thinning out progress reports. Tests that touch the disk do so in a TempFolder of their own
 * and share no state. Failures are told apart by their Russian text, so that wording is part of
 * the tested behaviour. Where a text ends in ": ", only the part before the system's detail is
 * compared.
 */
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <sodium.h>

#include "tests/support/temp_env.hpp"
#include "updater/download.hpp"

namespace quillmoor::updater {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempFolder;

// One text covers a wrong size, a wrong digest, a link and a directory, so a caller cannot tell
// from it which check refused the file.
constexpr std::string_view kMismatch = "Размер или контрольная сумма обновления не совпали. Установка отменена.";

// The temporary stream closes at the end of the statement, so the content is on disk before the
// caller reads it. Opening truncates, which lets a test reuse one path, and binary mode keeps size
// and digest exact.
void write_file(const fs::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
}

TEST(Sha256File, KnownDigestsAcrossBlockBoundaries) {
    const TempFolder temp;
    const fs::path file = temp.path() / "f";
    write_file(file, "abc");
    EXPECT_EQ(*sha256_file(file), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // An empty file is valid input: no data is read, and the result is the digest of zero bytes,
    // not an error.
    write_file(file, "");
    EXPECT_EQ(*sha256_file(file), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Several read blocks (each one different, so a block hashed twice or out of
    // order shows) and a few bytes more, checked against a one-shot digest.
    std::string long_text(3 * kHashBlockBytes + 7, '\0');
    // i * 31 cut to a char repeats every 256 bytes, so blocks whose length is a multiple of 256
    // would be identical without the second term. It adds 0, 1 and 2 for the full blocks and 3 for
    // the 7-byte tail.
    for (std::size_t i = 0; i < long_text.size(); ++i) long_text[i] = static_cast<char>(i * 31 + i / kHashBlockBytes);
    write_file(file, long_text);
    unsigned char expected[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(expected, reinterpret_cast<const unsigned char*>(long_text.data()), long_text.size());
    // Two hex digits for each of the 32 bytes plus the terminating NUL, 65 in all.
    char expected_hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(expected_hex, sizeof expected_hex, expected, sizeof expected);
    EXPECT_EQ(*sha256_file(file), expected_hex);
    const auto missing = sha256_file(temp.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Не удалось прочитать файл обновления: ")) << missing.error();
    // A directory fails with a different prefix than a missing file, so the two cases must stay
    // distinguishable.
    const auto folder = sha256_file(temp.path());
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().starts_with("Не удалось проверить файл обновления: ")) << folder.error();
}

TEST(ReleaseFile, PlainFileOfExactSizeAndDigest) {
    const TempFolder temp;
    const fs::path file = temp.path() / "release";
    write_file(file, "abc");
    // Only size and digest are filled in; verification must succeed without a version, URL or
    // platform.
    Payload payload;
    payload.size = 3;
    payload.sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_TRUE(verify_release_file(file, payload).ok());

    // Each variant copies the good payload and changes one field, so a refusal has a single cause.
    Payload wrong_size = payload;
    wrong_size.size = 4;
    EXPECT_EQ(verify_release_file(file, wrong_size).error(), kMismatch);
    Payload wrong_digest = payload;
    // Turns the leading 'b' into 'c', which leaves 64 valid lower-case hex digits: only the
    // comparison can fail.
    wrong_digest.sha256[0] = 'c';
    EXPECT_EQ(verify_release_file(file, wrong_digest).error(), kMismatch);
    Payload upper = payload;
    // The same digest in capitals is refused, so the comparison is case-sensitive and descriptions
    // must carry lower-case hex.
    upper.sha256 = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
    EXPECT_EQ(verify_release_file(file, upper).error(), kMismatch);

    // A link to a good file, or a directory under the name: refused the same way.
    const fs::path link = temp.path() / "link";
    // Where the system does not let the test make a link, this check is skipped and the rest still
    // runs.
    if (testing_support::make_symlink(file, link)) {
        EXPECT_EQ(verify_release_file(link, payload).error(), kMismatch);
    }
    const fs::path folder = temp.path() / "folder";
    fs::create_directory(folder);
    EXPECT_EQ(verify_release_file(folder, payload).error(), kMismatch);

    const auto missing = verify_release_file(temp.path() / "missing", payload);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Файл обновления недоступен: ")) << missing.error();
}

TEST(JobFolder, NumbersWithinOneInstant) {
    const TempFolder temp;
    // Passing the same process number and instant twice forces a name collision, which only the
    // trailing number can resolve.
    const auto first = allocate_job_folder(temp.path(), 4242, 1700000000123456789u);
    const auto second = allocate_job_folder(temp.path(), 4242, 1700000000123456789u);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->filename(), "job-4242-1700000000123456789-0");
    EXPECT_EQ(second->filename(), "job-4242-1700000000123456789-1");
    EXPECT_TRUE(fs::is_directory(*second));
    // A file under the next name counts as taken too.
    write_file(temp.path() / "job-4242-1700000000123456789-2", "");
    EXPECT_EQ(allocate_job_folder(temp.path(), 4242, 1700000000123456789u)->filename(), "job-4242-1700000000123456789-3");
    // Numbers 0, 1 and 3 are folders and 2 is a file; the loop takes 4 to 99. With all hundred
    // gone the next call gives up instead of trying 100.
    for (int n = 4; n < 100; ++n) ASSERT_TRUE(allocate_job_folder(temp.path(), 4242, 1700000000123456789u));
    EXPECT_EQ(allocate_job_folder(temp.path(), 4242, 1700000000123456789u).error(), "Не удалось выделить папку для обновления.");
    // The parent must already exist: allocation does not create it.
    const auto no_parent = allocate_job_folder(temp.path() / "absent", 1, 2);
    ASSERT_FALSE(no_parent);
    EXPECT_TRUE(no_parent.error().starts_with("Не удалось подготовить загрузку обновления: ")) << no_parent.error();
}

TEST(UpdatesFolder, CreatedUnderLocalAppDataAsCanonicalPath) {
    const TempFolder temp;
    fs::create_directory(temp.path() / "real");
    // Through a link where one can be made, else by the folder's own name.
    const bool linked = testing_support::make_symlink(temp.path() / "real", temp.path() / "alias");
    {
        const ScopedEnv local("LOCALAPPDATA", temp.path() / (linked ? "alias" : "real"));
        const auto folder = updates_folder();
        ASSERT_TRUE(folder) << folder.error();
        // The expected path goes through "real" even when the variable named "alias". The
        // temporary folder is made canonical too, since it may itself lie behind a link.
        EXPECT_EQ(*folder, fs::canonical(temp.path()) / "real" / "Quillmoor" / "updates");
        EXPECT_TRUE(fs::is_directory(*folder));
    }
    {
        write_file(temp.path() / "file", "");
        // A regular file stands where the parent folder should be, so nothing can be created below
        // it.
        const ScopedEnv local("LOCALAPPDATA", temp.path() / "file");
        const auto blocked = updates_folder();
        ASSERT_FALSE(blocked);
        EXPECT_TRUE(blocked.error().starts_with("Не удалось создать папку обновлений: ")) << blocked.error();
    }
    {
        // All three variables are overridden with null so that none of them can supply a folder.
        const ScopedEnv local("LOCALAPPDATA", nullptr), xdg("XDG_DATA_HOME", nullptr), home("HOME", nullptr);
        EXPECT_EQ(updates_folder().error(), "Windows не сообщил путь к LocalAppData.");
    }
}

TEST(Progress, OneReportPerWholePercent) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    // The callback records what gets through. 5 of 1000 is still 0 % and 19 of 1000 is still 1 %,
    // so both are dropped, as is the repeated 100 %.
    ProgressReporter reporter([&](std::uint64_t done, std::uint64_t total) { seen.emplace_back(done, total); });
    reporter.report(0, 1000);
    reporter.report(5, 1000);    // still 0 %
    reporter.report(10, 1000);   // 1 %
    reporter.report(19, 1000);   // 1 %
    reporter.report(1000, 1000); // 100 %
    reporter.report(1000, 1000);
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1000}, {10, 1000}, {1000, 1000}}));
    // The product with 100 stops at UINT64_MAX, and dividing that by the total gives 1. A wrapping
    // product would give 0.
    EXPECT_EQ(ProgressReporter::percentage(UINT64_MAX, UINT64_MAX), 1u);  // saturated product
    // A zero total must not divide by zero; the result equals 5 * 100 / 1.
    EXPECT_EQ(ProgressReporter::percentage(5, 0), 500u);
    // 2^29 * 100 does not fit in 32 bits: cut to 32 bits it would yield 4 instead of 100.
    EXPECT_EQ(ProgressReporter::percentage(536870912, 536870912), 100u);
}

}  // namespace
}  // namespace quillmoor::updater
