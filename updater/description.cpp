/*
 * Reads, verifies and writes the signed update description. JSON text becomes an Envelope of two
 * Base64 texts; verification decodes them, checks the signature over the decoded bytes and only
 * then parses those bytes as a Payload. The Payload must then pass the version, limit and address
 * rules before it is returned. Nothing is shared between calls, and the overloads with fewer
 * arguments take the missing values from the default configuration.
 */
#include "updater/description.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "updater/base64.hpp"
#include "updater/config.hpp"
#include "updater/record.hpp"
#include "updater/semver.hpp"

namespace quillmoor::updater {
namespace {

// One text serves every refusal in the limits step, so it does not tell which of the conditions
// failed.
constexpr std::string_view kUnsupported = "Обновление содержит неподдерживаемую версию, платформу или размер файла.";
constexpr std::string_view kUntrustedAddress = "Обновление должно находиться на доверенном HTTPS-сервере Quillmoor.";

std::string quote_name(std::string_view name) { return "\"" + std::string(name) + "\""; }

Result<std::string> string_member(std::string_view name, const json::Value& value) {
    if (!value.is_string()) return fail("поле " + quote_name(name) + " должно быть строкой");
    return value.get<std::string>();
}

// An empty text passes, so a caller has to check the length as well. Capital letters are refused.
bool is_lower_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Returns a view into the argument, which must outlive it. For "AB=\n" first is 0 and last is 2,
// so three characters remain; a text of white space alone gives an empty view.
std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

bool path_has_prefix_and_suffix(const url::Url& address, const UpdatePlatform& platform) {
    // An opaque path, as in "mailto:x", has no segments, so it is refused before path is examined.
    if (address.has_opaque_path) return false;
    const std::string path = address.pathname();
    if (!path.starts_with(platform.release_prefix)) return false;
    if (platform.release_suffix.empty()) {
        // No suffix on this platform: the file name (last segment) must not be empty.
        return !address.path.empty() && !address.path.back().empty();
    }
    return path.ends_with(platform.release_suffix);
}

}  // namespace

Result<Envelope> read_envelope(std::string_view json_text) {
    Envelope envelope;
    constexpr std::array<std::string_view, 2> kNames = {"payload", "signature"};
    // The callback receives one member at a time and may have stored some before a later one is
    // refused, so the envelope is returned only after outcome has been tested. The Base64 is not
    // decoded here.
    auto outcome = read_record(json_text, kNames, [&](std::string_view name, const json::Value& value) -> Result<void> {
        QM_TRY(std::string text, string_member(name, value));
        (name == "payload" ? envelope.payload : envelope.signature) = std::move(text);
        return {};
    });
    if (!outcome) return fail(outcome.error());
    return envelope;
}

Result<Payload> read_payload(std::string_view json_text) {
    Payload payload;
    // This order is also the one in which an array's values are read, so reordering the names
    // changes which documents are accepted.
    constexpr std::array<std::string_view, 7> kNames = {"version", "notes", "publishedAt", "url",
                                                        "sha256",  "size",  "platform"};
    auto outcome = read_record(json_text, kNames, [&](std::string_view name, const json::Value& value) -> Result<void> {
        if (name == "size") {
            // An unsigned 64-bit integer: no sign, no fraction, no exponent form beyond range.
            if (!value.is_number_unsigned()) {
                return fail("поле \"size\" должно быть целым неотрицательным числом не больше 2^64-1");
            }
            payload.size = value.get<std::uint64_t>();
            return {};
        }
        QM_TRY(std::string text, string_member(name, value));
        // The last branch has no test of its own: it takes whatever name is left, which is
        // "platform". A name added to kNames needs a branch here, or its text would land in
        // platform.
        if (name == "version") payload.version = std::move(text);
        else if (name == "notes") payload.notes = std::move(text);
        else if (name == "publishedAt") payload.published_at = std::move(text);
        else if (name == "url") payload.url = std::move(text);
        else if (name == "sha256") payload.sha256 = std::move(text);
        else payload.platform = std::move(text);
        return {};
    });
    if (!outcome) return fail(outcome.error());
    return payload;
}

json::Value envelope_to_json(const Envelope& envelope) {
    json::Value value = json::Value::object();
    value["payload"] = envelope.payload;
    value["signature"] = envelope.signature;
    return value;
}

json::Value payload_to_sorted_json(const Payload& payload) {
    json::Value value = json::Value::object();
    // Assigned in name order; a new member belongs at its sorted place.
    value["notes"] = payload.notes;
    value["platform"] = payload.platform;
    value["publishedAt"] = payload.published_at;
    value["sha256"] = payload.sha256;
    value["size"] = payload.size;
    value["url"] = payload.url;
    value["version"] = payload.version;
    return value;
}

Result<VerificationKey> load_verification_key(std::string_view stored_text) {
    // The 44 characters of a stored key end in one "=", giving 44 / 4 * 3 - 1 = 32 bytes. The trim
    // is needed because the stored text ends with a line feed.
    const auto decoded = base64_decode_canonical(trim(stored_text));
    if (!decoded) return fail("Некорректный ключ проверки обновлений.");
    if (decoded->size() != 32) return fail("Некорректная длина ключа обновлений.");
    VerificationKey key{};
    // Copies as many bytes as were decoded, so the length check has to stay ahead of it.
    std::copy(decoded->begin(), decoded->end(), key.begin());
    // Having 32 bytes is not enough: they must also be the canonical encoding of a curve point, so
    // a damaged key is reported here and not as a bad signature later.
    if (!ed25519_is_canonical_point(key)) return fail("Ключ проверки обновлений повреждён.");
    return key;
}

Result<VerificationKey> load_verification_key() { return load_verification_key(default_updater_config().verification_key_text); }

Result<Payload> verify_update_description(const Envelope& envelope, const VerificationKey& key,
                                          const UpdatePlatform& platform, std::string_view server_origin) {
    // 1. Sizes of the texts, before any decoding.
    if (envelope.payload.size() > kMaxPayloadTextBytes || envelope.signature.size() > kMaxSignatureTextBytes) {
        return fail("Описание обновления превышает допустимый размер.");
    }
    // 2-4. Decode the payload bytes and the signature.
    const auto message = base64_decode_canonical(envelope.payload);
    if (!message) return fail("Описание обновления повреждено.");
    const auto signature_bytes = base64_decode_canonical(envelope.signature);
    if (!signature_bytes) return fail("Подпись обновления повреждена.");
    if (signature_bytes->size() != 64) return fail("Некорректная длина подписи обновления.");
    Ed25519Signature signature{};
    std::copy(signature_bytes->begin(), signature_bytes->end(), signature.begin());
    // 5. The signature covers the payload bytes exactly as decoded; nothing in them is
    // looked at before it verifies.
    if (!ed25519_verify_strict(key, signature, *message)) {
        return fail("Подпись обновления не прошла проверку. Файл не будет установлен.");
    }
    // 6. The signed document.
    const std::string_view text(reinterpret_cast<const char*>(message->data()), message->size());
    auto payload = read_payload(text);
    if (!payload) return with_context("Не удалось прочитать подписанное описание обновления", payload.error());
    // 7. Its version.
    const auto version = parse_version(payload->version);
    if (!version) return with_context("Некорректная версия обновления", version.error());
    // 8. Limits.
    const Payload& p = *payload;
    // Only plain releases pass: "0.3.0" does, "0.3.0-rc.1" and "0.3.0+5" do not. A size of
    // 536870912 is accepted, while 0 and 536870913 are refused. The hash needs both its length and
    // its alphabet checked, since is_lower_hex ignores length.
    if (!version->pre_release.empty() || !version->build.empty() || p.platform != platform.platform_tag ||
        p.version.size() > kMaxVersionBytes || p.notes.size() > kMaxNotesBytes ||
        p.published_at.size() > kMaxPublishedAtBytes || p.url.size() > kMaxUrlBytes || p.size == 0 ||
        p.size > kMaxReleaseSize || p.sha256.size() != 64 || !is_lower_hex(p.sha256)) {
        return fail(std::string(kUnsupported));
    }
    // 9. Its address.
    QM_TRY([[maybe_unused]] const url::Url address, check_update_url(p.url, platform, server_origin));
    // p refers into payload, so it must not be used after this move.
    return std::move(payload).value();
}

Result<Payload> verify_update_description(const Envelope& envelope, const VerificationKey& key) {
    const UpdaterConfig config = default_updater_config();
    return verify_update_description(envelope, key, config.platform, config.server_origin);
}

Result<url::Url> check_update_url(std::string_view text, const UpdatePlatform& platform, std::string_view server_origin) {
    std::string why;
    // No base address is given, so a relative text such as "/updates/x" fails here instead of
    // being resolved.
    auto parsed = url::parse(text, nullptr, &why);
    if (!parsed) return with_context("Некорректный адрес обновления", why);
    // A reference into parsed, so the move in the return has to come after its last use. The
    // origin is compared as exact text: a server_origin written with a slash at the end would
    // never match.
    const url::Url& address = *parsed;
    // origin() leaves out the scheme's default port, so ":443" written out still matches.
    const bool trusted = address.origin() == server_origin && address.username.empty() && address.password.empty() &&
                         !address.fragment.has_value() && path_has_prefix_and_suffix(address, platform);
    if (!trusted) return fail(std::string(kUntrustedAddress));
    return std::move(*parsed);
}

Result<url::Url> check_update_url(std::string_view text) {
    const UpdaterConfig config = default_updater_config();
    return check_update_url(text, config.platform, config.server_origin);
}

}  // namespace quillmoor::updater
