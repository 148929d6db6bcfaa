/*
 * Checks the strict reader's verdicts and failure texts, and the compact writer's output. Two
 * tables drive parameterised suites: one compares the complete failure text, the other asks only
 * whether a text is accepted and, if not, whether the failure opens with a position. Plain tests
 * cover what the tables leave out, such as the exact positions of NUL bytes, excessive depth and
 * number overflow. Expected columns count bytes from 1, so editing an input usually shifts the
 * column expected beside it.
 */
#include "common/json.hpp"

#include <cctype>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace quillmoor::json {
namespace {

// Arrays nested deeper than the reader allows, and as deep as it allows.
const std::string& deep_nesting() {
    // The static string outlives the string_view that the case table keeps of it; a temporary
    // would leave that view dangling.
    static const std::string text = std::string(100000, '[') + std::string(100000, ']');
    return text;
}
const std::string& moderate_nesting() {
    // Exactly at the limit: the reader refuses an opening bracket when 512 containers are already
    // open, so the 512th passes and a 513th would not.
    static const std::string text = std::string(512, '[') + std::string(512, ']');
    return text;
}

TEST(JsonReader, AcceptsValuesWithSurroundingWhiteSpace) {
    auto value = parse_strict(" \n{\"a\":[1,\"\\u00e9\",null,true],\"b\":{\"c\":-2.5}}\t\r\n");
    // The assertion must come before the dereference, because reading the value of a failed Result
    // throws.
    ASSERT_TRUE(value.ok()) << value.error();
    EXPECT_EQ((*value)["a"][1], "é");
    // -2.5 has an exact binary form, so comparing for equality is reliable.
    EXPECT_EQ((*value)["b"]["c"], -2.5);
    // Member order is kept as read.
    EXPECT_EQ(write_compact(*value), "{\"a\":[1,\"é\",null,true],\"b\":{\"c\":-2.5}}");
}

// Both members are C strings, so a text holding a NUL byte would be cut short here; such cases
// belong in the Strictness table.
struct Refusal {
    const char* text;
    const char* error;
};

class JsonRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(JsonRefusal, NamesLineColumnAndReason) {
    auto value = parse_strict(GetParam().text);
    ASSERT_FALSE(value.ok());
    EXPECT_EQ(value.error(), GetParam().error);
}

// A repeated member is reported just past its name: in the second case the closing quote of the
// second "a" is byte 10, so the column is 11. Other faults name the offending byte itself: in
// {"a":tru} the brace is byte 9, and the letter before it makes the reason a broken literal
// instead of an unexpected character.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonRefusal,
    testing::Values(
        Refusal{"", "строка 1, столбец 1: текст оборвался"},
        Refusal{"{\"a\":1,\"a\":2}", "строка 1, столбец 11: член \"a\" повторяется"},
        Refusal{"{\"x\":{\"a\":1},\n \"y\":{\"b\":1,\"b\":2}}", "строка 2, столбец 16: член \"b\" повторяется"},
        Refusal{"{} x", "строка 1, столбец 4: лишний текст после значения"},
        Refusal{"[1]\n]", "строка 2, столбец 1: лишний текст после значения"},
        Refusal{"\xEF\xBB\xBF{}", "строка 1, столбец 1: метка порядка байтов перед значением"},
        Refusal{"{\"a\":\"\xff\"}", "строка 1, столбец 7: некорректный UTF-8"},
        Refusal{"{\"a\":tru}", "строка 1, столбец 9: недопустимое значение «}»"},
        Refusal{"{\"a\":1,}", "строка 1, столбец 8: неожиданный символ «}»"}));

// RFC 8259 edge cases: what a strict reader must refuse. Each refusal names a
// line and a column; the exact wording is checked above.
struct Strictness {
    std::string_view name;
    // A view carries its length, so NUL bytes inside the text reach the reader.
    std::string_view text;
    bool accepted;
};

// gtest finds this by argument-dependent lookup when it prints a parameter; without it the struct
// would be shown as raw bytes.
void PrintTo(const Strictness& c, std::ostream* os) { *os << c.name; }

class JsonStrictness : public testing::TestWithParam<Strictness> {};

TEST_P(JsonStrictness, AcceptsOnlyJson) {
    const auto& c = GetParam();
    auto value = parse_strict(c.text);
    if (c.accepted) {
        // gtest evaluates the streamed operands only when the check fails, which matters because
        // error() throws on a successful Result.
        EXPECT_TRUE(value.ok()) << c.name << ": " << value.error();
    } else {
        ASSERT_FALSE(value.ok()) << c.name << " was accepted";
        EXPECT_TRUE(value.error().starts_with("строка ")) << c.name << ": " << value.error();
    }
}

using namespace std::string_view_literals;

// Texts with a raw NUL need the sv suffix: "\0"sv is one byte long, while the plain literal would
// convert to an empty view. In "[1,\0 2]" the space also ends the octal escape, as "\02" would be
// a single byte. Among the numbers, 1e-999999 underflows to zero and is accepted, and
// 18446744073709551616, one past the largest unsigned 64-bit integer, is read as a double.
INSTANTIATE_TEST_SUITE_P(
    Rfc8259, JsonStrictness,
    testing::Values(
        Strictness{"block comment", "{/* x */\"a\":1}", false},
        Strictness{"line comment", "{\"a\":1} // x", false},
        Strictness{"comment before value", "// x\n{}", false},
        Strictness{"trailing comma in array", "[1,2,]", false},
        Strictness{"trailing comma in object", "{\"a\":1,}", false},
        Strictness{"NaN", "[NaN]", false},
        Strictness{"Infinity", "[Infinity]", false},
        Strictness{"negative Infinity", "[-Infinity]", false},
        Strictness{"single quotes", "{'a':1}", false},
        Strictness{"leading zero", "[01]", false},
        Strictness{"leading plus", "[+1]", false},
        Strictness{"bare fraction", "[.5]", false},
        Strictness{"hex number", "[0x10]", false},
        Strictness{"raw tab in string", "[\"a\tb\"]", false},
        Strictness{"raw line feed in string", "[\"a\nb\"]", false},
        Strictness{"lone high surrogate", "[\"\\ud800\"]", false},
        Strictness{"lone low surrogate", "[\"\\udc00\"]", false},
        Strictness{"reversed surrogates", "[\"\\udc00\\ud800\"]", false},
        Strictness{"overlong slash", "[\"\xC0\xAF\"]", false},
        Strictness{"overlong three bytes", "[\"\xE0\x80\xAF\"]", false},
        Strictness{"encoded surrogate", "[\"\xED\xA0\x80\"]", false},
        Strictness{"beyond U+10FFFF", "[\"\xF4\x90\x80\x80\"]", false},
        Strictness{"truncated sequence", "[\"\xE2\x82\"]", false},
        Strictness{"byte-order mark", "\xEF\xBB\xBF[]", false},
        Strictness{"NUL alone", "\0"sv, false},
        Strictness{"NUL inside a string", "[\"a\0b\"]"sv, false},
        Strictness{"NUL after the value", "{\"a\":1}\0garbage"sv, false},
        Strictness{"NUL right after the value", "{}\0"sv, false},
        Strictness{"NUL between values", "[1,\0 2]"sv, false},
        Strictness{"NUL before the value", "\0{}"sv, false},
        Strictness{"huge exponent", "[1e999999]", false},
        Strictness{"huge negative exponent", "[-1e400]", false},
        Strictness{"very deep nesting", std::string_view(deep_nesting()), false},
        Strictness{"tiny exponent", "[1e-999999]", true},
        Strictness{"escaped surrogate pair", "[\"\\ud83d\\ude00\"]", true},
        Strictness{"escaped NUL", "[\"\\u0000\"]", true},
        Strictness{"four-byte UTF-8", "[\"\xF0\x9F\x98\x80\"]", true},
        Strictness{"big integer", "[18446744073709551616]", true},
        Strictness{"moderate nesting", std::string_view(moderate_nesting()), true}),
    [](const testing::TestParamInfo<Strictness>& info) {
        std::string name;
        // gtest allows only ASCII letters, digits and underscores in these names, so "beyond
        // U+10FFFF" becomes "beyond_U_10FFFF". Two case names must not become equal after this
        // replacement. The cast keeps isalnum from receiving a negative value.
        for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

TEST(JsonReader, RefusesCommentsAndNulWithTheirPosition) {
    auto comment = parse_strict("{\n  /* x */ \"a\": 1}");
    ASSERT_FALSE(comment.ok());
    EXPECT_EQ(comment.error(), "строка 2, столбец 3: неожиданный символ «/»");
    // The underlying parser stops at the NUL and reports success, so this refusal comes from the
    // separate NUL search.
    auto nul = parse_strict("{\"a\":1}\n\0x"sv);
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error(), "строка 2, столбец 1: недопустимый символ U+0000");
    // Here parsing does fail, at the NUL itself, and the NUL must be named in place of a text that
    // broke off.
    auto cut = parse_strict("[1,\0"sv);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error(), "строка 1, столбец 4: недопустимый символ U+0000");
    // The brackets are never closed, yet depth is the reason given, since the 513th bracket is
    // refused before the end is reached.
    auto deep = parse_strict(std::string(100000, '['));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error(), "строка 1, столбец 513: слишком глубокая вложенность");
    // The position is the number's first character, found by stepping back over the token, not the
    // place where reading stopped.
    auto huge = parse_strict("[1,\n 2e400]");
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error(), "строка 2, столбец 2: число вне допустимого диапазона");
}

// Repeated names are looked up only in the innermost open object, so each array element starts
// afresh.
TEST(JsonReader, SameNameInSiblingObjectsIsFine) {
    auto value = parse_strict("[{\"a\":1},{\"a\":2}]");
    ASSERT_TRUE(value.ok()) << value.error();
    EXPECT_EQ((*value)[1]["a"], 2);
}

TEST(JsonWriter, QuoteEscapesOnlyWhatJsonRequires) {
    EXPECT_EQ(quote("Сервер \"a\\b\"\n\x01"), "\"Сервер \\\"a\\\\b\\\"\\n\\u0001\"");
    Value record = Value::object();
    record["serverUrl"] = "https://x";
    record["version"] = "0.2.12";
    EXPECT_EQ(write_compact(record), "{\"serverUrl\":\"https://x\",\"version\":\"0.2.12\"}");
}

}  // namespace
}  // namespace quillmoor::json
