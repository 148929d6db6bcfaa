// The host parser's domain to ASCII against the UTS #46 test data of
// web-platform-tests (tests/fixtures/wpt/IdnaTestV2.json): each case's input is parsed
// as the host of "https://<input>/x" and must give the expected host, or no URL when
// the expected output is null.
#include "common/url.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <iterator>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

struct IdnaCase {
    std::size_t index = 0;  // position in the JSON array (comments included)
    nlohmann::json data;
};

void PrintTo(const IdnaCase& test, std::ostream* os) {
    *os << "#" << test.index << " " << test.data.value("input", std::string());
}

const std::string kDataPath = std::string(QM_SOURCE_DIR) + "/tests/fixtures/wpt/IdnaTestV2.json";

bool is_surrogate_escape(const std::string& text, std::size_t at, char first, char last) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return false;
    const char d = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at + 2])));
    const char n = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at + 3])));
    return d == 'd' && n >= first && n <= last;
}

// The data holds a few lone surrogate escapes ("\ud900"), which JavaScript strings
// can carry and which become U+FFFD when a page hands the string to the URL parser
// (a USVString). A strict JSON reader refuses them, so they are read as U+FFFD here.
std::string lone_surrogates_as_replacement(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
            out.append(text, i, 2);
            ++i;
            continue;
        }
        const bool high = is_surrogate_escape(text, i, '8', 'b');
        const bool low = is_surrogate_escape(text, i, 'c', 'f');
        if (high && is_surrogate_escape(text, i + 6, 'c', 'f')) {
            out.append(text, i, 12);
            i += 11;
        } else if (high || low) {
            out += "\\ufffd";
            i += 5;
        } else {
            out += text[i];
        }
    }
    return out;
}

nlohmann::json load_file() {
    std::ifstream file(kDataPath, std::ios::binary);
    if (!file) return nullptr;
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    return nlohmann::json::parse(lone_surrogates_as_replacement(text), nullptr,
                                 /*allow_exceptions=*/false);
}

std::vector<IdnaCase> load_cases() {
    std::vector<IdnaCase> cases;
    const auto all = load_file();
    if (!all.is_array()) return cases;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].is_object()) cases.push_back({i, all[i]});
    }
    return cases;
}

const std::vector<IdnaCase>& cases() {
    static const std::vector<IdnaCase> loaded = load_cases();
    return loaded;
}

// Cases left out, by index in the JSON array, each with its reason. All of them
// are hosts the standard accepts and this parser refuses; none goes the other way.
// The first four reasons are changes of the UTS #46 mapping table newer than the
// tables of libidn2 2.3.3 (Debian 12), which decides what a code point maps to.
constexpr const char* kGeorgianCapitals =
    "Georgian capital letters U+10A0..U+10C5 map to their small letters in newer UTS #46 "
    "tables; libidn2 2.3.3 disallows them";
constexpr const char* kNewCaseMappings =
    "U+2132, U+2183 and U+04C0 map to small letters in newer UTS #46 tables; libidn2 2.3.3 "
    "disallows them";
constexpr const char* kNewlyIgnored =
    "Hangul fillers (U+115F, U+1160, U+3164, U+FFA0), U+17B4 and U+1D175 are ignored in "
    "newer UTS #46 tables; libidn2 2.3.3 disallows them";
constexpr const char* kCompatibilityIdeographs =
    "CJK compatibility ideographs U+2F868, U+2F874, U+2F91F, U+2F95F and U+2F9BF map to "
    "unified ideographs in newer UTS #46 tables; libidn2 2.3.3 disallows them";
// The last two come from the Bidi Rule: libidn2 checks it only in its
// non-transitional mode, which also applies IDNA2008's rules, so the ways around
// those rules (the transitional retry, placeholder digits) are closed in Bidi
// domain names rather than skip CheckBidi there.
constexpr const char* kBidiIdna2008 =
    "a code point that IDNA2008 disallows (a symbol or a digit of a right-to-left script) in "
    "a Bidi domain name";
constexpr const char* kBidiHyphen = "a label with a leading hyphen in a Bidi domain name";

const std::map<std::size_t, const char*> kSkipped = {
    {356, kCompatibilityIdeographs}, {397, kGeorgianCapitals}, {398, kGeorgianCapitals},
    {511, kBidiIdna2008}, {512, kBidiIdna2008}, {513, kBidiIdna2008}, {514, kBidiIdna2008},
    {515, kBidiIdna2008}, {521, kGeorgianCapitals}, {522, kGeorgianCapitals},
    {524, kGeorgianCapitals}, {528, kGeorgianCapitals}, {531, kGeorgianCapitals},
    {534, kGeorgianCapitals}, {645, kGeorgianCapitals}, {646, kGeorgianCapitals},
    {648, kGeorgianCapitals}, {650, kGeorgianCapitals}, {653, kGeorgianCapitals},
    {654, kGeorgianCapitals}, {658, kGeorgianCapitals}, {660, kGeorgianCapitals},
    {920, kGeorgianCapitals}, {921, kGeorgianCapitals}, {925, kGeorgianCapitals},
    {1038, kNewCaseMappings}, {1039, kNewCaseMappings}, {1138, kNewCaseMappings},
    {1139, kNewCaseMappings}, {1242, kNewCaseMappings}, {1243, kNewCaseMappings},
    {1244, kNewCaseMappings}, {1245, kNewCaseMappings}, {1300, kGeorgianCapitals},
    {1301, kGeorgianCapitals}, {1342, kNewlyIgnored}, {1343, kNewlyIgnored},
    {1359, kGeorgianCapitals}, {1360, kGeorgianCapitals}, {1521, kGeorgianCapitals},
    {1523, kGeorgianCapitals}, {1525, kGeorgianCapitals}, {1671, kGeorgianCapitals},
    {1672, kGeorgianCapitals}, {1717, kNewlyIgnored}, {1718, kNewlyIgnored},
    {1730, kGeorgianCapitals}, {1732, kGeorgianCapitals}, {1737, kGeorgianCapitals},
    {1748, kBidiIdna2008}, {1749, kBidiIdna2008}, {1750, kGeorgianCapitals},
    {1751, kGeorgianCapitals}, {1785, kGeorgianCapitals}, {1786, kGeorgianCapitals},
    {1789, kGeorgianCapitals}, {1790, kGeorgianCapitals}, {1793, kGeorgianCapitals},
    {1794, kGeorgianCapitals}, {1798, kGeorgianCapitals}, {1799, kGeorgianCapitals},
    {1800, kGeorgianCapitals}, {1801, kGeorgianCapitals}, {1877, kBidiIdna2008},
    {1878, kBidiIdna2008}, {1918, kBidiIdna2008}, {1919, kBidiIdna2008}, {1920, kBidiIdna2008},
    {1921, kBidiIdna2008}, {1922, kBidiIdna2008}, {1944, kGeorgianCapitals},
    {1948, kGeorgianCapitals}, {1986, kGeorgianCapitals}, {2292, kGeorgianCapitals},
    {2293, kGeorgianCapitals}, {2390, kNewlyIgnored}, {2479, kNewlyIgnored},
    {2480, kNewlyIgnored}, {2505, kBidiHyphen}, {2506, kBidiHyphen}, {2507, kBidiHyphen},
    {2528, kGeorgianCapitals}, {2530, kGeorgianCapitals}, {2532, kGeorgianCapitals},
    {2535, kGeorgianCapitals}, {2536, kGeorgianCapitals},
};

class IdnaTestData : public testing::TestWithParam<IdnaCase> {};

TEST_P(IdnaTestData, DomainToAscii) {
    const IdnaCase& test = GetParam();
    const std::string input = test.data.at("input").get<std::string>();
    SCOPED_TRACE("input: " + input + "  " + test.data.value("comment", std::string()));
    // An empty input makes "https:///x", which names a different host; the web
    // platform's own runner leaves it out for the same reason.
    if (input.empty()) GTEST_SKIP() << "an empty host cannot be written into a URL";

    const auto url = quillmoor::url::parse("https://" + input + "/x");
    const auto& expected = test.data.at("output");
    if (const auto skip = kSkipped.find(test.index); skip != kSkipped.end()) {
        // A listed case stays listed only while the difference is still there.
        ASSERT_FALSE(url.has_value()) << "now gives " << url->hostname()
                                      << "; take it off the list of left-out cases";
        GTEST_SKIP() << skip->second;
    }
    if (expected.is_null()) {
        EXPECT_FALSE(url.has_value()) << "expected failure, got host " << url->hostname();
        return;
    }
    ASSERT_TRUE(url.has_value()) << "expected host " << expected.get<std::string>();
    EXPECT_EQ(url->hostname(), expected.get<std::string>());
    EXPECT_EQ(url->href(), "https://" + expected.get<std::string>() + "/x");
}

INSTANTIATE_TEST_SUITE_P(Wpt, IdnaTestData, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<IdnaCase>& info) {
                             return "case" + std::to_string(info.param.index);
                         });

TEST(IdnaTestDataFile, EveryCaseOfTheFileIsRegistered) {
    const auto all = load_file();
    ASSERT_TRUE(all.is_array()) << kDataPath << " is not a JSON array";
    std::size_t objects = 0;
    for (const auto& entry : all) objects += entry.is_object() ? 1 : 0;
    EXPECT_EQ(cases().size(), objects);
    EXPECT_GT(objects, 0U);
    for (const auto& [index, reason] : kSkipped) {
        ASSERT_LT(index, all.size()) << "skip entry past the end: " << reason;
        EXPECT_TRUE(all[index].is_object()) << "skip entry is not a case: " << reason;
    }
}

}  // namespace
