// The publisher's side of the signed update description: the Ed25519 signing key, its
// key file, the Payload written in its document order and the Envelope signed over
// exactly those bytes. The release tool and the tests make their descriptions here,
// so what they sign is what verify_update_description reads.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "updater/description.hpp"

namespace quillmoor::updater {

struct SigningKey {
    std::array<unsigned char, 32> seed{};        // the private key (RFC 8032's 32-byte secret)
    VerificationKey public_key{};
    std::array<unsigned char, 64> expanded{};    // libsodium's form: seed and public key
};

// A fresh key from the system's random source.
[[nodiscard]] Result<SigningKey> generate_signing_key();
SigningKey signing_key_from_seed(std::span<const unsigned char, 32> seed);

// The public key as the build setting and the verifier take it: 44 characters of Base64.
std::string public_key_text(const SigningKey& key);

// The key file: the private key as PKCS #8 in PEM ("PRIVATE KEY", RFC 8410), which
// OpenSSL and other tools read as well.
std::string write_signing_key_file(const SigningKey& key);
[[nodiscard]] Result<SigningKey> read_signing_key_file(std::string_view text);

// Compact JSON, members in the order version, notes, publishedAt, url, sha256, size,
// platform.
std::string write_payload(const Payload& payload);
// Compact JSON {"payload":...,"signature":...}.
std::string write_envelope(const Envelope& envelope);

// Signs the bytes as given: the signature covers exactly them.
Envelope sign_payload_bytes(const SigningKey& key, std::string_view payload_bytes);
Envelope sign_payload(const SigningKey& key, const Payload& payload);

}  // namespace quillmoor::updater
