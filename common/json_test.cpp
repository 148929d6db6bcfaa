#include "common/json.hpp"

#include <gtest/gtest.h>

namespace quillmoor::json {
namespace {

TEST(JsonReader, AcceptsValuesWithSurroundingWhiteSpace) {
    auto value = parse_strict(" \n{\"a\":[1,\"\\u00e9\",null,true],\"b\":{\"c\":-2.5}}\t\r\n");
    ASSERT_TRUE(value.ok()) << value.error();
    EXPECT_EQ((*value)["a"][1], "é");
    EXPECT_EQ((*value)["b"]["c"], -2.5);
    // Member order is kept as read.
    EXPECT_EQ(write_compact(*value), "{\"a\":[1,\"é\",null,true],\"b\":{\"c\":-2.5}}");
}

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
