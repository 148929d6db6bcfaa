// Ed25519 signature verification (RFC 8032) in its strict form.
#pragma once

#include <array>
#include <span>

namespace quillmoor::updater {

using Ed25519PublicKey = std::array<unsigned char, 32>;
using Ed25519Signature = std::array<unsigned char, 64>;

// True when the 32 bytes are the canonical encoding of a curve point (RFC 8032
// section 5.1.3: y below p, no "negative zero" x).
bool ed25519_is_canonical_point(std::span<const unsigned char, 32> encoding);

// True when the encoding (canonical or not) names a point whose order divides 8.
bool ed25519_has_small_order(std::span<const unsigned char, 32> encoding);

// Strict verification: S canonical (below the group order), R and A canonical points
// not of small order, and [S]B - [k]A encoded equal to R byte for byte, with
// k = SHA-512(R || A || M) mod l. The message is taken exactly as given.
bool ed25519_verify_strict(const Ed25519PublicKey& public_key, const Ed25519Signature& signature,
                           std::span<const unsigned char> message);

}  // namespace quillmoor::updater
