#include <gtest/gtest.h>

#include "updater/base64.hpp"

namespace quillmoor::updater {
namespace {

struct Base64Case {
    std::string text;
    std::optional<std::string> decoded;  // nothing: refused
};

TEST(Base64, CanonicalStandardAlphabetOnly) {
    const std::vector<Base64Case> cases = {
        {"", std::string()},
        {"Zg==", std::string("f")},
        {"Zm8=", std::string("fo")},
        {"Zm9v", std::string("foo")},
        {"+/+/", std::string("\xfb\xff\xbf")},
        {"Zh==", std::nullopt},     // spare bits set
        {"Zm9=", std::nullopt},     // spare bits set
        {"Zg", std::nullopt},       // fill missing
        {"Zg=", std::nullopt},
        {"Zg===", std::nullopt},
        {"Z===", std::nullopt},
        {"Zg==Zg==", std::nullopt}, // fill in the middle
        {"Zm=v", std::nullopt},
        {" Zm9v", std::nullopt},    // whitespace around or inside
        {"Zm9v\n", std::nullopt},
        {"Zm 9v", std::nullopt},
        {"-_-_", std::nullopt},     // URL-safe alphabet
    };
    for (const auto& c : cases) {
        const auto decoded = base64_decode_canonical(c.text);
        ASSERT_EQ(decoded.has_value(), c.decoded.has_value()) << c.text;
        if (decoded) {
            EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.decoded) << c.text;
        }
    }
}

TEST(Base64, EncodeRoundTripsEveryLength) {
    std::vector<unsigned char> bytes;
    for (int i = 0; i < 70; ++i) {
        const std::string text = base64_encode(bytes);
        EXPECT_EQ(text.size() % 4, 0u);
        const auto back = base64_decode_canonical(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, bytes);
        bytes.push_back(static_cast<unsigned char>(i * 37 + 11));
    }
}

}  // namespace
}  // namespace quillmoor::updater
