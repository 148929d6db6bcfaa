#include <algorithm>

#include <gtest/gtest.h>

#include "test_signing.hpp"
#include "updater/description.hpp"

namespace quillmoor::updater {
namespace {

using testing::TestKeys;

constexpr std::string_view kOrigin = "https://quillmoor.lan";
constexpr std::string_view kSignatureFailed = "Подпись обновления не прошла проверку. Файл не будет установлен.";
constexpr std::string_view kUnsupported = "Обновление содержит неподдерживаемую версию, платформу или размер файла.";
constexpr std::string_view kUntrusted = "Обновление должно находиться на доверенном HTTPS-сервере Quillmoor.";
constexpr std::string_view kSizeExceeded = "Описание обновления превышает допустимый размер.";

const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

json::Value payload_json(const UpdatePlatform& platform) {
    json::Value p = json::Value::object();
    p["version"] = "0.3.0";
    p["notes"] = "Новое\nИсправления";
    p["publishedAt"] = "2025-03-01T10:00:00Z";
    p["url"] = std::string(kOrigin) + std::string(platform.release_prefix) + "quillmoor-0.3.0" +
               std::string(platform.release_suffix);
    p["sha256"] = kDigest;
    p["size"] = 123456;
    p["platform"] = platform.platform_tag;
    return p;
}

class Description : public ::testing::TestWithParam<UpdatePlatform> {
protected:
    Result<Payload> verify(const Envelope& envelope) const {
        return verify_update_description(envelope, keys.public_key, GetParam(), kOrigin);
    }
    Result<Payload> verify_signed(const std::string& payload_text) const { return verify(keys.envelope(payload_text)); }
    Result<Payload> verify_signed(const json::Value& payload) const { return verify_signed(json::write_compact(payload)); }

    TestKeys keys;
};

TEST_P(Description, AcceptsASignedPayloadInBothForms) {
    const json::Value p = payload_json(GetParam());
    const auto verified = verify_signed(p);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->version, "0.3.0");
    EXPECT_EQ(verified->notes, "Новое\nИсправления");
    EXPECT_EQ(verified->published_at, "2025-03-01T10:00:00Z");
    EXPECT_EQ(verified->url, p["url"].get<std::string>());
    EXPECT_EQ(verified->sha256, kDigest);
    EXPECT_EQ(verified->size, 123456u);
    EXPECT_EQ(verified->platform, GetParam().platform_tag);

    json::Value positional = json::Value::array();
    for (const auto& [name, value] : p.items()) positional.push_back(value);
    const auto from_array = verify_signed(positional);
    ASSERT_TRUE(from_array) << from_array.error();
    EXPECT_EQ(from_array->url, verified->url);
}

TEST_P(Description, SignatureCoversTheExactBytes) {
    const std::string text = json::write_compact(payload_json(GetParam()));
    Envelope envelope = keys.envelope(text);
    // The same JSON values with one more space: same document, other bytes.
    const Envelope respaced{keys.envelope(" " + text).payload, envelope.signature};
    EXPECT_EQ(verify(respaced).error(), kSignatureFailed);
    // Every single byte of the payload matters.
    for (std::size_t i = 0; i < text.size(); i += 7) {
        std::string changed = text;
        changed[i] = static_cast<char>(changed[i] ^ 0x01);
        Envelope tampered = envelope;
        tampered.payload = keys.envelope(changed).payload;
        EXPECT_EQ(verify(tampered).error(), kSignatureFailed) << i;
    }
    // Another key's signature.
    EXPECT_EQ(verify(TestKeys().envelope(text)).error(), kSignatureFailed);
}

TEST_P(Description, StepsFailInOrderWithTheirMessages) {
    const std::string good = json::write_compact(payload_json(GetParam()));
    const Envelope envelope = keys.envelope(good);
    // Text sizes come first, before any decoding: 98304 payload bytes and 128
    // signature bytes pass on to decoding, one more does not.
    const std::string max_payload(98304, 'A');
    const std::string max_signature = base64_encode(std::vector<unsigned char>(96, 0));
    ASSERT_EQ(max_signature.size(), 128u);
    EXPECT_EQ(verify({max_payload, envelope.signature}).error(), kSignatureFailed);
    EXPECT_EQ(verify({max_payload + "A", envelope.signature}).error(), kSizeExceeded);
    EXPECT_EQ(verify({envelope.payload, max_signature}).error(), "Некорректная длина подписи обновления.");
    EXPECT_EQ(verify({envelope.payload, max_signature + "A"}).error(), kSizeExceeded);
    EXPECT_EQ(verify({"!!!!" + max_payload, "%"}).error(), kSizeExceeded);
    // Base64 of each text.
    EXPECT_EQ(verify({envelope.payload + "=", envelope.signature}).error(), "Описание обновления повреждено.");
    EXPECT_EQ(verify({envelope.payload, "Zh=="}).error(), "Подпись обновления повреждена.");
    EXPECT_EQ(verify({"Zh==", "Zh=="}).error(), "Описание обновления повреждено.");
    // Signature length: 63 and 65 bytes.
    for (const std::size_t length : {63u, 65u, 0u}) {
        EXPECT_EQ(verify({envelope.payload, base64_encode(std::vector<unsigned char>(length, 1))}).error(),
                  "Некорректная длина подписи обновления.")
            << length;
    }
}

TEST_P(Description, SignedButUnreadablePayloads) {
    json::Value eighth = payload_json(GetParam());
    eighth["channel"] = "stable";
    const auto with_eighth = verify_signed(eighth);
    EXPECT_EQ(with_eighth.error(), "Не удалось прочитать подписанное описание обновления: неизвестное поле \"channel\"");

    json::Value missing = payload_json(GetParam());
    missing.erase("sha256");
    EXPECT_EQ(verify_signed(missing).error(), "Не удалось прочитать подписанное описание обновления: нет поля \"sha256\"");

    std::string duplicate = json::write_compact(payload_json(GetParam()));
    duplicate.insert(1, "\"notes\":\"x\",");
    EXPECT_TRUE(verify_signed(duplicate).error().starts_with("Не удалось прочитать подписанное описание обновления: "))
        << verify_signed(duplicate).error();
    EXPECT_TRUE(verify_signed(std::string("{\"version\":")).error().starts_with(
        "Не удалось прочитать подписанное описание обновления: строка 1"));

    for (const char* size : {"-1", "1.5", "1e3", "\"1\"", "18446744073709551616"}) {
        std::string text = json::write_compact(payload_json(GetParam()));
        const auto at = text.find("123456");
        text.replace(at, 6, size);
        EXPECT_TRUE(verify_signed(text).error().starts_with("Не удалось прочитать подписанное описание обновления: "))
            << size;
    }
    json::Value six = json::Value::array({"0.3.0", "", "", "", kDigest, 1});
    EXPECT_TRUE(verify_signed(six).error().starts_with("Не удалось прочитать подписанное описание обновления: "));
}

TEST_P(Description, VersionAndLimits) {
    struct Case {
        std::string member;
        json::Value value;
        std::string expected;  // empty: accepted
    };
    const std::string url = payload_json(GetParam())["url"].get<std::string>();
    const std::vector<Case> cases = {
        {"version", "1.0.0-beta.1", std::string(kUnsupported)},
        {"version", "1.0.0+42", std::string(kUnsupported)},
        {"version", "v1.0.0", "Некорректная версия обновления: "},
        {"version", "1.0", "Некорректная версия обновления: "},
        {"version", "0.2.11", ""},  // older is still a valid description; the caller compares
        {"sha256", "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08", std::string(kUnsupported)},
        {"sha256", kDigest.substr(1), std::string(kUnsupported)},
        {"sha256", kDigest + "0", std::string(kUnsupported)},
        {"sha256", "g" + kDigest.substr(1), std::string(kUnsupported)},
        {"size", 0, std::string(kUnsupported)},
        {"size", 1, ""},
        {"size", 536870912, ""},
        {"size", 536870913, std::string(kUnsupported)},
        {"platform", "windows-arm64", std::string(kUnsupported)},
        {"notes", std::string(16384, 'n'), ""},
        {"notes", std::string(16385, 'n'), std::string(kUnsupported)},
        {"publishedAt", std::string(128, 'p'), ""},
        {"publishedAt", std::string(129, 'p'), std::string(kUnsupported)},
        {"url", url + "?" + std::string(2048 - url.size() - 1, 'q'), ""},
        {"url", url + "?" + std::string(2048 - url.size(), 'q'), std::string(kUnsupported)},
        {"url", "https://evil.example" + std::string(GetParam().release_prefix) + "a" +
                    std::string(GetParam().release_suffix), std::string(kUntrusted)},
    };
    for (const auto& c : cases) {
        json::Value p = payload_json(GetParam());
        p[c.member] = c.value;
        const auto verified = verify_signed(p);
        if (c.expected.empty()) {
            EXPECT_TRUE(verified) << c.member << ": " << verified.error();
        } else if (c.expected.ends_with(": ")) {
            EXPECT_TRUE(!verified && verified.error().starts_with(c.expected) && verified.error().size() > c.expected.size())
                << c.member << " " << c.value << ": " << (verified ? "accepted" : verified.error());
        } else {
            EXPECT_EQ(verified ? "accepted" : verified.error(), c.expected) << c.member << " " << c.value;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Platforms, Description, ::testing::Values(kWindowsUpdatePlatform, kLinuxUpdatePlatform),
                         [](const auto& info) {
                             std::string name(info.param.platform_tag);
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST(Envelope, ReaderForms) {
    const auto object = read_envelope(R"({"payload":"cA==","signature":"cw=="})");
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(object->payload, "cA==");
    EXPECT_EQ(object->signature, "cw==");
    const auto array = read_envelope(R"(["cA==","cw=="])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->signature, "cw==");
    EXPECT_EQ(json::write_compact(envelope_to_json(*object)), R"({"payload":"cA==","signature":"cw=="})");

    for (const char* bad : {R"({"payload":"cA=="})", R"({"payload":"cA==","signature":"cw==","x":1})",
                            R"({"payload":"cA==","signature":"cw==","payload":"cA=="})", R"(["cA=="])",
                            R"(["cA==","cw==","x"])", R"({"payload":1,"signature":"cw=="})", R"("cA==")",
                            "", "{} x"}) {
        const auto read = read_envelope(bad);
        EXPECT_FALSE(read) << bad;
        if (!read) {
            EXPECT_FALSE(read.error().empty());
        }
    }
}

TEST(UpdateUrl, WindowsRule) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://quillmoor.lan/updates/windows/a.exe", true},
        {"https://quillmoor.lan:443/updates/windows/a.exe", true},
        {"https://QUILLMOOR.lan/updates/windows/a.exe", true},  // hosts are lower-cased by the parser
        {"https://quillmoor.lan/updates/windows/a.exe?t=1", true},
        {"https://quillmoor.lan/updates/windows/.exe", true},
        {"https://quillmoor.lan:8443/updates/windows/a.exe", false},
        {"https://quillmoor.lan/updates/windows/a.exe#x", false},
        {"https://quillmoor.lan/updates/windows/a.exe#", false},
        {"https://quillmoor.lan/updates/windows/a.EXE", false},
        {"https://quillmoor.lan/updates/Windows/a.exe", false},
        {"https://quillmoor.lan/updates/a.exe", false},
        {"https://quillmoor.lan/updates/windows/a.exe/", false},
        {"https://user@quillmoor.lan/updates/windows/a.exe", false},
        {"https://:pw@quillmoor.lan/updates/windows/a.exe", false},
        {"http://quillmoor.lan/updates/windows/a.exe", false},
        {"https://quillmoor.lan.evil/updates/windows/a.exe", false},
        {"https://quillmoor.lan/updates/windows/../linux/a.exe", false},
    };
    for (const auto& [text, accepted] : cases) {
        const auto checked = check_update_url(text, kWindowsUpdatePlatform, kOrigin);
        EXPECT_EQ(checked.ok(), accepted) << text;
        if (!accepted && !checked) {
            EXPECT_EQ(checked.error(), kUntrusted) << text;
        }
    }
    const auto unparsable = check_update_url("/updates/windows/a.exe", kWindowsUpdatePlatform, kOrigin);
    ASSERT_FALSE(unparsable);
    // The parser's own description of what is wrong follows the context sentence.
    EXPECT_EQ(unparsable.error(), "Некорректный адрес обновления: нет схемы (например, «https://»)");
    const std::vector<std::pair<std::string, std::string>> unparsable_cases = {
        {"https://quillmoor.lan:99999/updates/windows/a.exe", "порт больше 65535"},
        {"https://quillmoor.lan:4x3/updates/windows/a.exe", "недопустимый символ в номере порта"},
        {"https://user@/updates/windows/a.exe", "логин или пароль без имени хоста"},
        {"https://quillmoor lan/updates/windows/a.exe", "недопустимое имя хоста"},
        {"https://[::1/updates/windows/a.exe", "некорректный адрес IPv6 в квадратных скобках"},
    };
    for (const auto& [text, why] : unparsable_cases) {
        const auto checked = check_update_url(text, kWindowsUpdatePlatform, kOrigin);
        ASSERT_FALSE(checked) << text;
        EXPECT_EQ(checked.error(), "Некорректный адрес обновления: " + why) << text;
    }
}

TEST(UpdateUrl, LinuxRuleWantsAFileName) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://quillmoor.lan/updates/linux/quillmoor-0.3.0", true},
        {"https://quillmoor.lan/updates/linux/a.exe", true},
        {"https://quillmoor.lan/updates/linux/x/quillmoor?t=1", true},
        {"https://quillmoor.lan/updates/linux/", false},
        {"https://quillmoor.lan/updates/linux/x/", false},
        {"https://quillmoor.lan/updates/linux", false},
        {"https://quillmoor.lan/updates/windows/a.exe", false},
        {"https://quillmoor.lan/updates/linux/a#", false},
    };
    for (const auto& [text, accepted] : cases) {
        EXPECT_EQ(check_update_url(text, kLinuxUpdatePlatform, kOrigin).ok(), accepted) << text;
    }
}

TEST(VerificationKey, LoadsAndRefuses) {
    const TestKeys keys;
    const auto loaded = load_verification_key("  " + keys.public_key_text() + "\n");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, keys.public_key);
    EXPECT_EQ(load_verification_key("not base64!").error(), "Некорректный ключ проверки обновлений.");
    EXPECT_EQ(load_verification_key(base64_encode(std::vector<unsigned char>(31, 9))).error(),
              "Некорректная длина ключа обновлений.");
    std::vector<unsigned char> off_curve(32, 0);
    off_curve[0] = 2;
    EXPECT_EQ(load_verification_key(base64_encode(off_curve)).error(), "Ключ проверки обновлений повреждён.");
    std::vector<unsigned char> non_canonical(32, 0xff);
    non_canonical[0] = 0xef;
    non_canonical[31] = 0x7f;
    EXPECT_EQ(load_verification_key(base64_encode(non_canonical)).error(), "Ключ проверки обновлений повреждён.");
    // The key this build carries loads.
    const auto built_in = load_verification_key();
    EXPECT_TRUE(built_in) << built_in.error();
}

}  // namespace
}  // namespace quillmoor::updater
