/*
 * Checks which version texts the parser accepts and how is_newer orders the results. Both tests go
 * through v, which turns a literal into a Version and records a failure if it does not parse.
 */
#include <gtest/gtest.h>

#include "updater/semver.hpp"

namespace quillmoor::updater {
namespace {

// A text that does not parse is recorded as a failure, and the test goes on with a default Version
// instead of dereferencing an error.
Version v(std::string_view text) {
    auto parsed = parse_version(text);
    EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error());
    return parsed ? *parsed : Version{};
}

TEST(SemVer, ParsesTheGrammar) {
    const Version full = v("1.20.3-rc.1.x-y+build.007");
    EXPECT_EQ(full.major, 1u);
    EXPECT_EQ(full.minor, 20u);
    EXPECT_EQ(full.patch, 3u);
    // Only the first hyphen opens the pre-release part; later ones belong to the identifier, as in
    // "x-y".
    EXPECT_EQ(full.pre_release, (std::vector<std::string>{"rc", "1", "x-y"}));
    EXPECT_EQ(full.build, (std::vector<std::string>{"build", "007"}));
    // The largest 64-bit number parses; one more is in the refused list below.
    EXPECT_EQ(v("18446744073709551615.0.0").major, UINT64_MAX);
    // A leading zero is refused only in purely numeric pre-release identifiers: "0A" passes, "01"
    // does not.
    EXPECT_EQ(v("1.0.0-0A").pre_release, (std::vector<std::string>{"0A"}));

    for (const char* bad : {"", "1", "1.0", "v1.0.0", " 1.0.0", "1.0.0 ", "1.0.0.0", "01.0.0", "1.00.0", "1.0.-1",
                            "1.0.0-", "1.0.0+", "1.0.0-a..b", "1.0.0-01", "1.0.0-a_b", "1.0.0+a..b", "a.b.c",
                            "18446744073709551616.0.0", "1.0.0-é"}) {
        EXPECT_FALSE(parse_version(bad)) << bad;
    }
}

TEST(SemVer, PrecedenceIsTotal) {
    // Each entry orders strictly above the one before it.
    const std::vector<std::string> ascending = {
        "0.9.99",        "1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",   "1.0.0-beta.2",
        "1.0.0-beta.11", "1.0.0-rc.1",    "1.0.0-rc.1+b",  "1.0.0",            "1.0.0+1",      "1.0.0+01",
        "1.0.0+2",       "1.0.0+10",      "1.0.0+10.a",    "1.0.0+A",          "1.0.0+a",      "1.0.1",
        "1.2.0",         "1.10.0",        "2.0.0-0",       "2.0.0"};
    // Compares all 22 * 22 pairs, both directions and each entry with itself. Build metadata
    // counts here, unlike in SemVer's own precedence: 1.0.0 < 1.0.0+1 < 1.0.0+01 < 1.0.0+2.
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            EXPECT_EQ(is_newer(v(ascending[i]), v(ascending[j])), i > j) << ascending[i] << " vs " << ascending[j];
        }
    }
    EXPECT_FALSE(is_newer(v("0.2.12"), v("0.2.12")));
    EXPECT_TRUE(is_newer(v("0.2.13"), v("0.2.12")));
}

}  // namespace
}  // namespace quillmoor::updater
