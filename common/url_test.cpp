// Tests of the WHATWG URL parser: every case of the web-platform-tests data set
// urltestdata.json (shared/testdata/url), plus a few cases the data set leaves out.
#include "common/url.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using quillmoor::url::parse;
using quillmoor::url::Url;

struct UrlCase {
    std::size_t index = 0;  // position in the JSON array (comments included)
    nlohmann::json data;
};

// Shows the case's input in test listings instead of the object's bytes.
void PrintTo(const UrlCase& test, std::ostream* os) {
    *os << "#" << test.index << " " << test.data.value("input", std::string());
}

const std::string kDataPath = std::string(QM_SHARED_TESTDATA) + "/url/urltestdata.json";

std::vector<UrlCase> load_cases() {
    std::vector<UrlCase> cases;
    std::ifstream file(kDataPath, std::ios::binary);
    if (!file) return cases;
    const auto all = nlohmann::json::parse(file, nullptr, /*allow_exceptions=*/false);
    if (!all.is_array()) return cases;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].is_object()) cases.push_back({i, all[i]});  // strings are comments
    }
    return cases;
}

const std::vector<UrlCase>& cases() {
    static const std::vector<UrlCase> loaded = load_cases();
    return loaded;
}

// Cases out of reach of the IDNA tables of the libidn2 in use, by index in the
// JSON array, each with its reason. None at present: url_host.cpp works around
// libidn2's IDNA2008 extras, and every case of the data set passes.
const std::map<std::size_t, const char*> kSkipped = {};

class UrlTestData : public testing::TestWithParam<UrlCase> {};

TEST_P(UrlTestData, Parses) {
    const UrlCase& test = GetParam();
    const auto& data = test.data;
    const std::string input = data.at("input").get<std::string>();
    SCOPED_TRACE("input: " + input);
    if (const auto skip = kSkipped.find(test.index); skip != kSkipped.end()) {
        GTEST_SKIP() << skip->second;
    }

    std::optional<Url> base;
    if (data.contains("base") && !data.at("base").is_null()) {
        const std::string base_text = data.at("base").get<std::string>();
        base = parse(base_text);
        ASSERT_TRUE(base.has_value()) << "base does not parse: " << base_text;
    }
    const auto url = parse(input, base ? &*base : nullptr);

    if (data.value("failure", false)) {
        EXPECT_FALSE(url.has_value()) << "expected failure, got " << url->href();
        return;
    }
    ASSERT_TRUE(url.has_value()) << "expected " << data.at("href").get<std::string>();
    EXPECT_EQ(url->href(), data.at("href").get<std::string>());
    if (data.contains("origin")) {
        EXPECT_EQ(url->origin(), data.at("origin").get<std::string>());
    }
    EXPECT_EQ(url->protocol(), data.at("protocol").get<std::string>());
    EXPECT_EQ(url->username, data.at("username").get<std::string>());
    EXPECT_EQ(url->password, data.at("password").get<std::string>());
    EXPECT_EQ(url->host_and_port(), data.at("host").get<std::string>());
    EXPECT_EQ(url->hostname(), data.at("hostname").get<std::string>());
    EXPECT_EQ(url->port_text(), data.at("port").get<std::string>());
    EXPECT_EQ(url->pathname(), data.at("pathname").get<std::string>());
    EXPECT_EQ(url->search(), data.at("search").get<std::string>());
    EXPECT_EQ(url->hash(), data.at("hash").get<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Wpt, UrlTestData, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<UrlCase>& info) {
                             return "case_" + std::to_string(info.param.index);
                         });

// The data set must be there and whole, or the parameterised test runs nothing; and
// every test case of the file must be a registered test of this program.
TEST(UrlTestDataFile, EveryCaseOfTheFileIsRegistered) {
    std::ifstream file(kDataPath, std::ios::binary);
    ASSERT_TRUE(file) << kDataPath;
    const auto all = nlohmann::json::parse(file, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(all.is_array()) << kDataPath;
    std::size_t in_file = 0;
    for (const auto& entry : all) in_file += entry.is_object() ? 1 : 0;
    EXPECT_EQ(in_file, 866u) << "the data set changed: " << kDataPath;

    std::size_t registered = 0;
    const auto* unit = testing::UnitTest::GetInstance();
    for (int i = 0; i < unit->total_test_suite_count(); ++i) {
        const auto* suite = unit->GetTestSuite(i);
        if (std::string_view(suite->name()) == "Wpt/UrlTestData") registered += static_cast<std::size_t>(suite->total_test_count());
    }
    EXPECT_EQ(registered, in_file);
}

// --- Cases of our own, where the data set leaves a gap relevant to us. ---

TEST(Url, DefaultPortAndCaseAreDropped) {
    const auto url = parse("https://EXAMPLE.com:443/x");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->hostname(), "example.com");
    EXPECT_FALSE(url->port.has_value());
    EXPECT_EQ(url->port_text(), "");
    EXPECT_EQ(url->href(), "https://example.com/x");
    EXPECT_EQ(url->origin(), "https://example.com");
}

TEST(Url, NonDefaultPortIsKept) {
    const auto url = parse("https://quillmoor.lan:8443");
    ASSERT_TRUE(url);
    ASSERT_TRUE(url->port.has_value());
    EXPECT_EQ(*url->port, 8443);
    EXPECT_EQ(url->host_and_port(), "quillmoor.lan:8443");
    EXPECT_EQ(url->href(), "https://quillmoor.lan:8443/");
    EXPECT_EQ(url->origin(), "https://quillmoor.lan:8443");
}

TEST(Url, AppScheme) {
    const auto url = parse("qmapp://localhost/settings");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "qmapp");
    EXPECT_FALSE(url->is_special());
    ASSERT_TRUE(url->host.has_value());
    EXPECT_EQ(*url->host, "localhost");
    EXPECT_EQ(url->pathname(), "/settings");
    EXPECT_FALSE(url->has_opaque_path);
    ASSERT_EQ(url->path.size(), 1u);
    EXPECT_EQ(url->path[0], "settings");
    EXPECT_EQ(url->origin(), "null");
    EXPECT_EQ(url->href(), "qmapp://localhost/settings");
}

TEST(Url, InternationalDomainGoesToPunycode) {
    const auto url = parse("https://пример.рф/путь?q=й#ф");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->hostname(), "xn--e1afmkfd.xn--p1ai");
    EXPECT_EQ(url->pathname(), "/%D0%BF%D1%83%D1%82%D1%8C");
    EXPECT_EQ(url->search(), "?q=%D0%B9");
    EXPECT_EQ(url->hash(), "#%D1%84");
    // Upper case maps to lower case before Punycode; "xn--" input is checked and kept.
    const auto upper = parse("https://ПРИМЕР.РФ");
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->hostname(), "xn--e1afmkfd.xn--p1ai");
    const auto ace = parse("https://XN--E1AFMKFD.xn--p1ai/");
    ASSERT_TRUE(ace);
    EXPECT_EQ(ace->hostname(), "xn--e1afmkfd.xn--p1ai");
    // Percent-encoded UTF-8 in a special host is decoded before IDNA.
    const auto encoded = parse("https://%D0%BF%D1%80%D0%B8%D0%BC%D0%B5%D1%80.%D1%80%D1%84/");
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->hostname(), "xn--e1afmkfd.xn--p1ai");
}

TEST(Url, UnicodeIdnaRulesNotIdna2008) {
    // The URL Standard uses UTS #46 non-transitional processing with
    // CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength false; libidn2 adds
    // IDNA2008 rules that the parser works around (url_host.cpp).
    const std::pair<const char*, const char*> accepted[] = {
        {"https://\u2603.example/", "xn--n3h.example"},         // ☃, IDNA2008 DISALLOWED
        {"https://\U0001F4A9.la/", "xn--ls8h.la"},              // 💩
        {"https://xn--ls8h.la/", "xn--ls8h.la"},
        {"https://fa\u00DF.de/", "xn--fa-hia.de"},              // ß stays (non-transitional)
        {"https://-\u00FC-.example/", "xn-----xka.example"},    // hyphens at the ends
        {"https://ab--\u00FC.example/", "xn--ab---3ra.example"},  // "--" at 3-4
        {"https://r3---sn-a.\u00FC.example/", "r3---sn-a.xn--tda.example"},
        {"https://\u00FC_a.example/", "xn--_a-wka.example"},    // '_' beside non-ASCII
        {"https://xn--_a-wka.example/", "xn--_a-wka.example"},
        {"https://\u05E2\u05D1\u05E8\u05D9\u05EA.example/", "xn--5dbqzzl.example"},
    };
    for (const auto& [escaped, host] : accepted) {
        const std::string input = nlohmann::json::parse("\"" + std::string(escaped) + "\"").get<std::string>();
        const auto url = parse(input);
        ASSERT_TRUE(url) << escaped;
        EXPECT_EQ(url->hostname(), host) << escaped;
    }
    const char* refused[] = {
        "https://xn--wca.example/",                    // decodes to "Ü", which is mapped, not valid
        "https://-\u05E2\u05D1\u05E8\u05D9\u05EA.example/",  // Bidi Rule: RTL label starts with ES
        "https://\u2603.\u05E2\u05D1\u05E8\u05D9\u05EA/",   // Bidi Rule: LTR label starts with ON
        "https://a\u200Cb.example/",                  // ZWNJ without context (CheckJoiners)
        "https://\uFDD0.example/",                    // non-character: disallowed
        "https://a\uFF0Fb.example/",                  // fullwidth solidus maps to '/'
    };
    for (const char* escaped : refused) {
        const std::string input = nlohmann::json::parse("\"" + std::string(escaped) + "\"").get<std::string>();
        EXPECT_FALSE(parse(input)) << escaped;
    }
}

// Domain to ASCII with the URL Standard's UTS #46 settings: non-transitional
// processing (the deviations ZWJ, ZWNJ, ß and ς stay), CheckBidi and CheckJoiners
// on, CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off. The whole UTS #46
// test data runs in url_idna_test.cpp; this table keeps the cases around the ways
// this parser gets past libidn2, with expected hosts that are the RFC 3492 Punycode
// of each label's UTS #46 mapping, encoded with an independent encoder (Python's
// "punycode" codec).
TEST(Url, DomainToAsciiFollowsTheStandardsUts46Settings) {
    auto repeat = [](const std::string& text, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += text;
        return out;
    };
    struct Case {
        std::string host;
        std::string expected;  // empty: refused
    };
    const Case cases[] = {
        // Deviations are kept: ZWJ after a virama, ZWNJ in a joining context, ß, ς.
        {"\u0dc1\u0dca\u200d\u0dbb\u0dd3", "xn--10cl1a0b660p"},
        {"\u0dc1\u0dca\u200d\u0dbb\u0dd3.lk", "xn--10cl1a0b660p.lk"},
        {"\u0646\u0627\u0645\u0647\u200c\u0627\u06cc", "xn--mgba3gch31f060k"},
        {"fa\u00df.de", "xn--fa-hia.de"},
        {"\u03b2\u03cc\u03bb\u03bf\u03c2", "xn--nxasmm1c"},
        // ...also beside a symbol that IDNA2008 disallows, and ẞ maps to ß.
        {"\u00df\u2603", "xn--zca031q"},
        {"\u03c2\u2603.example", "xn--3xa256o.example"},
        {"FA\u1e9e.de", "xn--fa-hia.de"},
        // CheckJoiners: ZWJ/ZWNJ without their context.
        {"a\u200db.example", ""},
        {"a\u200cb.example", ""},
        // VerifyDnsLength is false: labels longer than 63 octets in ASCII form.
        {repeat("\u00e4", 70) + ".com", "xn--4c" + std::string(70, 'a') + ".com"},
        {repeat("\u00c4", 70) + ".com", "xn--4c" + std::string(70, 'a') + ".com"},
        {repeat("a\u0308", 70) + ".com", "xn--4c" + std::string(70, 'a') + ".com"},
        {repeat("\uff41", 70) + ".com", std::string(70, 'a') + ".com"},
        {repeat("\u1100\u1161", 40), "xn--o39a" + std::string(39, 'a')},
        {repeat("fa\u00df", 30) + ".de", "xn--" + repeat("fa", 30) + "-wze" + std::string(29, 'c') + ".de"},
        {repeat("\u043f\u0440\u0438\u043c\u0435\u0440", 12) + ".\u0440\u0444",
         "xn--e1aaaaaaaaaaaa1abbbbbbbbbbb2fccccccccccc0fdddddddddddfdbdbdbdbdbdbdbdbdbdbdbd.xn--p1ai"},
        // All ten digits and punctuation beside non-ASCII letters; its A-label reads back.
        {"WW\u0435&\u044000000002971381220773054236)*\u044c", "xn--ww&00000002971381220773054236)*-z1yws4o"},
        {"xn--ww&00000002971381220773054236)*-z1yws4o", "xn--ww&00000002971381220773054236)*-z1yws4o"},
        // A long label is still checked: a leading combining mark, a bare ZWJ.
        {"\u0308" + std::string(70, 'a') + ".com", ""},
        {std::string(62, 'a') + "\u200db.com", ""},
    };
    for (const auto& [escaped, expected] : cases) {
        const std::string host = nlohmann::json::parse("\"" + escaped + "\"").get<std::string>();
        const auto url = parse("https://" + host + "/");
        if (expected.empty()) {
            EXPECT_FALSE(url) << escaped << " -> " << (url ? url->hostname() : "");
            continue;
        }
        ASSERT_TRUE(url) << escaped;
        EXPECT_EQ(url->hostname(), expected) << escaped;
    }
}

TEST(Url, PunycodeThatDecodesToAsciiOrNothingFails) {
    EXPECT_FALSE(parse("https://xn--abc-.example/"));  // decodes to "abc"
    EXPECT_FALSE(parse("https://xn--.example/"));      // decodes to nothing
    EXPECT_FALSE(parse("https://xn--zz9z.example/"));  // not valid Punycode
}

TEST(Url, HyphensAndLongNamesNeedNoDnsRules) {
    // CheckHyphens and VerifyDnsLength are false in the URL Standard.
    const auto hyphens = parse("https://-a-.b--c.example/");
    ASSERT_TRUE(hyphens);
    EXPECT_EQ(hyphens->hostname(), "-a-.b--c.example");
    const std::string label(70, 'a');
    const std::string long_name = label + "." + label + "." + label + "." + label + ".example";
    const auto long_url = parse("https://" + long_name + "/");
    ASSERT_TRUE(long_url);
    EXPECT_EQ(long_url->hostname(), long_name);
    // More than 253 octets with one international label.
    const auto long_idn = parse("https://" + std::string(60, 'b') + "." + std::string(60, 'c') + "." +
                                std::string(60, 'd') + "." + std::string(60, 'e') + ".пример.рф/");
    ASSERT_TRUE(long_idn);
    EXPECT_EQ(long_idn->hostname(), std::string(60, 'b') + "." + std::string(60, 'c') + "." +
                                         std::string(60, 'd') + "." + std::string(60, 'e') +
                                         ".xn--e1afmkfd.xn--p1ai");
}

TEST(Url, Ipv4NumberForms) {
    const std::pair<const char*, const char*> forms[] = {
        {"http://0x7f.1/", "127.0.0.1"},
        {"http://0177.0.0.01/", "127.0.0.1"},
        {"http://2130706433/", "127.0.0.1"},
        {"http://127.1/", "127.0.0.1"},
        {"http://127.0.1./", "127.0.0.1"},
        {"http://0x/", "0.0.0.0"},
        {"http://%31%32%37.1/", "127.0.0.1"},
    };
    for (const auto& [input, host] : forms) {
        const auto url = parse(input);
        ASSERT_TRUE(url) << input;
        EXPECT_EQ(url->hostname(), host) << input;
    }
    EXPECT_FALSE(parse("http://256.0.0.1/"));
    EXPECT_FALSE(parse("http://1.2.3.4.5/"));
    EXPECT_FALSE(parse("http://4294967296/"));
    EXPECT_FALSE(parse("http://example.09/"));  // ends in a number, but 09 is bad octal
    EXPECT_FALSE(parse("http://1.2.3.0x100000000000000000000/"));
}

TEST(Url, Ipv6Forms) {
    const std::pair<const char*, const char*> forms[] = {
        {"http://[::1]:8080/", "[::1]"},
        {"http://[0:0:0:0:0:0:0:1]/", "[::1]"},
        {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]"},
        {"http://[::ffff:192.168.0.1]/", "[::ffff:c0a8:1]"},
        {"http://[1:2:3:4:5:6:7:8]/", "[1:2:3:4:5:6:7:8]"},
        {"http://[ABCD::]/", "[abcd::]"},
    };
    for (const auto& [input, host] : forms) {
        const auto url = parse(input);
        ASSERT_TRUE(url) << input;
        EXPECT_EQ(url->hostname(), host) << input;
    }
    EXPECT_FALSE(parse("http://[1:2:3:4:5:6:7:8:9]/"));
    EXPECT_FALSE(parse("http://[::1::]/"));
    EXPECT_FALSE(parse("http://[1:2:3:4:5:6:7:1.2.3.4]/"));
    EXPECT_FALSE(parse("http://[::1.2.3.04]/"));
}

TEST(Url, InvalidUtf8BecomesReplacementCharacter) {
    // The input is decoded as the Encoding Standard's UTF-8 decoder does.
    const auto url = parse(std::string("https://x/a\xFF" "b?\xC3#\xE2\x82"));
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), "https://x/a%EF%BF%BDb?%EF%BF%BD#%EF%BF%BD");
    EXPECT_FALSE(parse(std::string("https://\xFF.example/")));
    EXPECT_FALSE(parse("https://%FF.example/"));
}

TEST(Url, InvalidUtf8IsReplacedPerMaximalSubpart) {
    // Each maximal subpart becomes one U+FFFD, and the byte that ended it is read
    // again: as a lead byte, as ASCII, or as one more stray continuation byte.
    const std::string kFffd = "%EF%BF%BD";
    const std::pair<std::string, std::string> paths[] = {
        {"\xE2\x82" "A", kFffd + "A"},  // cut short by ASCII
        {"\xF0\x90\x80" "x", kFffd + "x"},  // three of four bytes
        {"\xE0\x80", kFffd + kFffd},  // overlong: E0 needs A0..BF next
        {"\xED\xA0\x80", kFffd + kFffd + kFffd},  // a surrogate: ED needs 80..9F next
        {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
        {"\xC0\xAF", kFffd + kFffd},  // C0 never starts a sequence
        {"\xC3\xE2\x82\xAC", kFffd + "%E2%82%AC"},  // a new lead byte ends the subpart
        {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},  // valid, kept as it is
    };
    for (const auto& [bytes, encoded] : paths) {
        const auto url = parse("https://x/" + bytes);
        ASSERT_TRUE(url) << encoded;
        EXPECT_EQ(url->pathname(), "/" + encoded) << encoded;
    }
}

TEST(Url, RelativeResolution) {
    const auto base = parse("https://quillmoor.lan/api/v1/items?x=1#top");
    ASSERT_TRUE(base);
    const std::pair<const char*, const char*> refs[] = {
        {"../v2/list", "https://quillmoor.lan/api/v2/list"},
        {"/root", "https://quillmoor.lan/root"},
        {"?y=2", "https://quillmoor.lan/api/v1/items?y=2"},
        {"#frag", "https://quillmoor.lan/api/v1/items?x=1#frag"},
        {"//other.lan:81/", "https://other.lan:81/"},
        {"", "https://quillmoor.lan/api/v1/items?x=1"},
        {"qmapp:x", "qmapp:x"},
    };
    for (const auto& [ref, expected] : refs) {
        const auto url = parse(ref, &*base);
        ASSERT_TRUE(url) << ref;
        EXPECT_EQ(url->href(), expected) << ref;
    }
}

TEST(Url, HrefParsesBackToItself) {
    const char* inputs[] = {
        "web+demo:/.//not-a-host/", "file:///C|/a/../b", "sc:opaque  ?q",
        "http://user:p@ss@host/%2e%2E/x", "HTTPS://a.b/\\c?d'e#f`g",
    };
    for (const char* input : inputs) {
        const auto url = parse(input);
        ASSERT_TRUE(url) << input;
        const auto again = parse(url->href());
        ASSERT_TRUE(again) << url->href();
        EXPECT_EQ(again->href(), url->href());
    }
}

}  // namespace
