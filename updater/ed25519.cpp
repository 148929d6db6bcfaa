// The group arithmetic is libsodium's crypto_sign_verify_detached, which computes
// R' = [S]B - [k]A and compares its encoding with R byte for byte. Since 1.0.18 it
// also refuses a non-canonical S and small-order R and A; the same conditions are
// checked here first so that the rule does not depend on the library's version or
// build flags (ED25519_COMPAT builds skip them).
#include "updater/ed25519.hpp"

#include <algorithm>
#include <mutex>

#include <sodium.h>

namespace quillmoor::updater {
namespace {

// Group order l = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::array<unsigned char, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// The y-coordinates (little-endian, sign bit cleared) of every point of order 1, 2,
// 4 or 8, including the non-canonical encodings y + p of y = 0 and y = 1. Both signs
// of x are covered by ignoring the top bit.
constexpr std::array<std::array<unsigned char, 32>, 7> kSmallOrderY = {{
    // y = 0: order 4
    {0},
    // y = 1: the identity
    {1},
    // order 8
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    // order 8
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    // y = p - 1: order 2
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    // y = p (non-canonical 0): order 4
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    // y = p + 1 (non-canonical 1): the identity
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
}};

// Compares little-endian 256-bit numbers: true when a < b.
bool less_than(std::span<const unsigned char, 32> a, std::span<const unsigned char, 32> b) {
    for (std::size_t i = 32; i-- > 0;) {
        if (a[i] != b[i]) return a[i] < b[i];
    }
    return false;
}

bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

bool ed25519_is_canonical_point(std::span<const unsigned char, 32> encoding) {
    if (!sodium_ready()) return false;
    // y = encoding with the sign bit cleared must be below p = 2^255 - 19.
    std::array<unsigned char, 32> y{};
    std::copy(encoding.begin(), encoding.end(), y.begin());
    const bool x_sign = (y[31] & 0x80) != 0;
    y[31] &= 0x7f;
    constexpr std::array<unsigned char, 32> p = {
        0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
    if (!less_than(y, p)) return false;
    // x = 0 only for y = 1 and y = -1; their encoding with the sign bit set is not canonical.
    if (x_sign) {
        const std::array<unsigned char, 32> one = {1};
        std::array<unsigned char, 32> minus_one = p;
        minus_one[0] = 0xec;
        if (y == one || y == minus_one) return false;
    }
    // The point must be on the curve: adding the identity decodes it (and fails when
    // no x exists for this y).
    std::array<unsigned char, 32> identity = {1};
    std::array<unsigned char, 32> sum{};
    return crypto_core_ed25519_add(sum.data(), encoding.data(), identity.data()) == 0;
}

bool ed25519_has_small_order(std::span<const unsigned char, 32> encoding) {
    std::array<unsigned char, 32> y{};
    std::copy(encoding.begin(), encoding.end(), y.begin());
    y[31] &= 0x7f;
    return std::find(kSmallOrderY.begin(), kSmallOrderY.end(), y) != kSmallOrderY.end();
}

bool ed25519_verify_strict(const Ed25519PublicKey& public_key, const Ed25519Signature& signature,
                           std::span<const unsigned char> message) {
    if (!sodium_ready()) return false;
    const std::span<const unsigned char, 32> r(signature.data(), 32);
    const std::span<const unsigned char, 32> s(signature.data() + 32, 32);
    // S must be a canonical scalar: below l (which also clears its top bits).
    if (!less_than(s, kGroupOrder)) return false;
    // A and R must not be of small order; A must be a canonical point encoding. R's
    // decoding is implied by the final byte comparison (R' is always canonical).
    if (ed25519_has_small_order(r) || ed25519_has_small_order(public_key)) return false;
    if (!ed25519_is_canonical_point(public_key)) return false;
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

}  // namespace quillmoor::updater
