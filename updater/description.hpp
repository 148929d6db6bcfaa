// The signed update description: the published Envelope, the Payload it carries, the
// verification key, the verification procedure and the rule for download addresses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/url.hpp"
#include "updater/ed25519.hpp"
#include "updater/update_platform.hpp"

namespace quillmoor::updater {

// Size limits on the Envelope's texts before decoding.
inline constexpr std::size_t kMaxPayloadTextBytes = 98304;
inline constexpr std::size_t kMaxSignatureTextBytes = 128;
// Limits on the Payload's members.
inline constexpr std::size_t kMaxVersionBytes = 64;
inline constexpr std::size_t kMaxNotesBytes = 16384;
inline constexpr std::size_t kMaxPublishedAtBytes = 128;
inline constexpr std::size_t kMaxUrlBytes = 2048;
inline constexpr std::uint64_t kMaxReleaseSize = 536870912;

struct Envelope {
    std::string payload;    // Base64 of the payload bytes
    std::string signature;  // Base64 of the 64-byte Ed25519 signature over those bytes
};

struct Payload {
    std::string version;
    std::string notes;
    std::string published_at;
    std::string url;
    std::string sha256;
    std::uint64_t size = 0;
    std::string platform;
};

// A Payload that passed verify_update_description, with the Envelope it came in.
struct VerifiedUpdate {
    Payload payload;
    Envelope envelope;
};

using VerificationKey = Ed25519PublicKey;

// Readers: an object with exactly the record's members, or an array of the values in
// member order. Unknown, missing and duplicate members are refused. The failure text
// is the reader's own description (no context sentence).
[[nodiscard]] Result<Envelope> read_envelope(std::string_view json_text);
[[nodiscard]] Result<Payload> read_payload(std::string_view json_text);

// {"payload":...,"signature":...}
json::Value envelope_to_json(const Envelope& envelope);
// The seven members sorted by name, "size" as a number.
json::Value payload_to_sorted_json(const Payload& payload);

// Decodes the stored key text (whitespace around it trimmed).
[[nodiscard]] Result<VerificationKey> load_verification_key(std::string_view stored_text);
// The build's key.
[[nodiscard]] Result<VerificationKey> load_verification_key();

// Checks, in order: text sizes, Base64 of both texts, signature length, the strict
// Ed25519 signature over the decoded payload bytes, then the Payload document, its
// version, its limits and its address. Pure: no I/O.
[[nodiscard]] Result<Payload> verify_update_description(const Envelope& envelope, const VerificationKey& key,
                                                        const UpdatePlatform& platform,
                                                        std::string_view server_origin);
// With the build's platform table and server origin.
[[nodiscard]] Result<Payload> verify_update_description(const Envelope& envelope, const VerificationKey& key);

// The download-address rule: an absolute URL on the server origin, no credentials, no
// fragment, the path under the platform's release prefix and ending with its suffix.
[[nodiscard]] Result<url::Url> check_update_url(std::string_view text, const UpdatePlatform& platform,
                                                std::string_view server_origin);
[[nodiscard]] Result<url::Url> check_update_url(std::string_view text);

}  // namespace quillmoor::updater
