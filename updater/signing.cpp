#include "updater/signing.hpp"

#include <algorithm>

#include <sodium.h>

#include "updater/base64.hpp"

namespace quillmoor::updater {
namespace {

// The DER of an Ed25519 PrivateKeyInfo up to the 32 key bytes (RFC 8410 section 7):
// SEQUENCE { INTEGER 0, SEQUENCE { OID 1.3.101.112 }, OCTET STRING { OCTET STRING (32) } }.
constexpr std::array<unsigned char, 16> kPkcs8Prefix = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                        0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::string_view kPemBegin = "-----BEGIN PRIVATE KEY-----";
constexpr std::string_view kPemEnd = "-----END PRIVATE KEY-----";

bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::span<const unsigned char> bytes_of(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace

Result<SigningKey> generate_signing_key() {
    if (!sodium_ready()) return fail("Не удалось подготовить библиотеку подписи.");
    std::array<unsigned char, 32> seed{};
    randombytes_buf(seed.data(), seed.size());
    SigningKey key = signing_key_from_seed(seed);
    sodium_memzero(seed.data(), seed.size());
    return key;
}

SigningKey signing_key_from_seed(std::span<const unsigned char, 32> seed) {
    (void)sodium_ready();
    SigningKey key;
    std::copy(seed.begin(), seed.end(), key.seed.begin());
    crypto_sign_seed_keypair(key.public_key.data(), key.expanded.data(), key.seed.data());
    return key;
}

std::string public_key_text(const SigningKey& key) { return base64_encode(key.public_key); }

std::string write_signing_key_file(const SigningKey& key) {
    std::array<unsigned char, kPkcs8Prefix.size() + 32> der{};
    std::copy(kPkcs8Prefix.begin(), kPkcs8Prefix.end(), der.begin());
    std::copy(key.seed.begin(), key.seed.end(), der.begin() + kPkcs8Prefix.size());
    std::string text = std::string(kPemBegin) + "\n" + base64_encode(der) + "\n" + std::string(kPemEnd) + "\n";
    sodium_memzero(der.data(), der.size());
    return text;
}

Result<SigningKey> read_signing_key_file(std::string_view text) {
    constexpr std::string_view kBad = "Файл ключа не является закрытым ключом Ed25519 в формате PEM.";
    // Lines between the markers; line ends may be CRLF; nothing else may follow.
    std::string body;
    bool inside = false, done = false;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        at = end + 1;
        if (done) {
            if (!line.empty()) return fail(std::string(kBad));
        } else if (!inside) {
            if (line == kPemBegin) inside = true;
            else if (!line.empty()) return fail(std::string(kBad));
        } else if (line == kPemEnd) {
            done = true;
        } else {
            body += line;
        }
    }
    if (!done) return fail(std::string(kBad));
    auto der = base64_decode_canonical(body);
    if (!der || der->size() != kPkcs8Prefix.size() + 32 ||
        !std::equal(kPkcs8Prefix.begin(), kPkcs8Prefix.end(), der->begin())) {
        if (der) sodium_memzero(der->data(), der->size());
        return fail(std::string(kBad));
    }
    std::array<unsigned char, 32> seed{};
    std::copy(der->begin() + kPkcs8Prefix.size(), der->end(), seed.begin());
    sodium_memzero(der->data(), der->size());
    SigningKey key = signing_key_from_seed(seed);
    sodium_memzero(seed.data(), seed.size());
    return key;
}

std::string write_payload(const Payload& payload) {
    json::Value value = json::Value::object();
    value["version"] = payload.version;
    value["notes"] = payload.notes;
    value["publishedAt"] = payload.published_at;
    value["url"] = payload.url;
    value["sha256"] = payload.sha256;
    value["size"] = payload.size;
    value["platform"] = payload.platform;
    return json::write_compact(value);
}

std::string write_envelope(const Envelope& envelope) { return json::write_compact(envelope_to_json(envelope)); }

Envelope sign_payload_bytes(const SigningKey& key, std::string_view payload_bytes) {
    (void)sodium_ready();
    Ed25519Signature signature{};
    const auto message = bytes_of(payload_bytes);
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), key.expanded.data());
    return Envelope{base64_encode(message), base64_encode(signature)};
}

Envelope sign_payload(const SigningKey& key, const Payload& payload) {
    return sign_payload_bytes(key, write_payload(payload));
}

}  // namespace quillmoor::updater
