/*
 * Checks strict Ed25519 verification in both directions: known vectors must pass, and altered or
 * specially built signatures, keys and point encodings must be refused. Small helpers turn hex
 * text into fixed-size arrays and recompute the challenge scalar, so that a test can build a
 * signature whose equation holds and yet must not be accepted. libsodium supplies the curve
 * arithmetic that sets up each case, while the verdict comes from the functions under test. The
 * tests share no state.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sodium.h>

#include "common/json.hpp"
#include "updater/ed25519.hpp"

namespace quillmoor::updater {
namespace {

// Two hex digits make one byte, so half the text length is exactly enough room. With no end
// pointer passed, sodium_hex2bin fails unless it consumes the whole text, so a stray character or
// an odd digit fails the test. Empty text gives an empty vector.
std::vector<unsigned char> unhex(const std::string& hex) {
    std::vector<unsigned char> out(hex.size() / 2);
    size_t length = 0;
    EXPECT_EQ(sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &length, nullptr), 0);
    out.resize(length);
    return out;
}

// A wrong length is recorded as a failure, but the copy stays within both buffers and the
// remainder is zero.
template <std::size_t N>
std::array<unsigned char, N> to_array(const std::vector<unsigned char>& bytes) {
    std::array<unsigned char, N> out{};
    EXPECT_EQ(bytes.size(), N);
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
    return out;
}

// A key with a known secret scalar a, to forge signatures that only lax verifiers take.
struct ScalarKey {
    std::array<unsigned char, 32> a{};
    Ed25519PublicKey public_key{};
    // The scalar is used unclamped: clamping would change a, and public_key would no longer equal
    // [a]B for the a kept here. The checks are EXPECT because a constructor cannot use ASSERT,
    // which returns.
    ScalarKey() {
        EXPECT_GE(sodium_init(), 0);
        crypto_core_ed25519_scalar_random(a.data());
        EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(public_key.data(), a.data()), 0);
    }
};

// k = SHA-512(R || A || M) mod l
std::array<unsigned char, 32> challenge(const unsigned char* r, const unsigned char* a, std::string_view m) {
    std::array<unsigned char, 64> hash{};
    crypto_hash_sha512_state state;
    crypto_hash_sha512_init(&state);
    crypto_hash_sha512_update(&state, r, 32);
    crypto_hash_sha512_update(&state, a, 32);
    crypto_hash_sha512_update(&state, reinterpret_cast<const unsigned char*>(m.data()), m.size());
    crypto_hash_sha512_final(&state, hash.data());
    std::array<unsigned char, 32> k{};
    crypto_core_ed25519_scalar_reduce(k.data(), hash.data());
    return k;
}

// A view without a copy: the text must outlive the span.
std::span<const unsigned char> bytes_of(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

TEST(Ed25519, Rfc8032Vectors) {
    std::ifstream file(std::string(QM_SHARED_TESTDATA) + "/ed25519/rfc8032.json");
    ASSERT_TRUE(file) << "rfc8032.json missing";
    std::stringstream text;
    text << file.rdbuf();
    const auto vectors = json::parse_strict(text.str());
    ASSERT_TRUE(vectors) << vectors.error();
    // Without the exact count, an empty or shortened file would let the loop pass while checking
    // less.
    ASSERT_EQ(vectors->size(), 5u);
    for (const auto& vector : *vectors) {
        const auto key = to_array<32>(unhex(vector["public_key"].get<std::string>()));
        auto signature = to_array<64>(unhex(vector["signature"].get<std::string>()));
        auto message = unhex(vector["message"].get<std::string>());
        EXPECT_TRUE(ed25519_verify_strict(key, signature, message)) << vector["name"];
        // One bit of the message, of R or of S changed: refused.
        if (!message.empty()) {
            message[0] ^= 1;
            EXPECT_FALSE(ed25519_verify_strict(key, signature, message)) << vector["name"];
            // Each flip is undone before the next, so every refusal has a single cause.
            message[0] ^= 1;
        }
        signature[3] ^= 0x10;
        EXPECT_FALSE(ed25519_verify_strict(key, signature, message)) << vector["name"];
        signature[3] ^= 0x10;
        // Bytes 0 to 31 hold R and 32 to 63 hold S, so index 40 falls in S where index 3 fell in
        // R.
        signature[40] ^= 0x01;
        EXPECT_FALSE(ed25519_verify_strict(key, signature, message)) << vector["name"];
    }
}

TEST(Ed25519, RefusesNonCanonicalS) {
    // S + l verifies in a lax verifier (same point), never here.
    unsigned char pk[32], sk[64];
    crypto_sign_keypair(pk, sk);
    Ed25519PublicKey key{};
    std::copy_n(pk, 32, key.begin());
    const std::string_view m = "payload";
    Ed25519Signature signature{};
    crypto_sign_detached(signature.data(), nullptr, bytes_of(m).data(), m.size(), sk);
    // The signature is accepted before the change, so the refusal below is due to the altered S
    // alone.
    ASSERT_TRUE(ed25519_verify_strict(key, signature, bytes_of(m)));
    const std::array<unsigned char, 32> l = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                             0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        // Little-endian addition, lowest byte first: 0x20 + 0xed = 0x10d stores 0x0d and carries
        // 1.
        const unsigned sum = signature[32 + i] + l[i] + carry;
        signature[32 + i] = static_cast<unsigned char>(sum);
        carry = sum >> 8;
    }
    // A carry out of the top byte would mean the stored value is no longer S + l.
    ASSERT_EQ(carry, 0u);
    EXPECT_FALSE(ed25519_verify_strict(key, signature, bytes_of(m)));
}

TEST(Ed25519, RefusesSmallOrderR) {
    // R = identity with S = k*a: [S]B - [k]A is the identity, so R' == R byte for byte.
    const ScalarKey key;
    const std::string_view m = "payload";
    Ed25519Signature signature{};
    // A point is encoded as its little-endian y, so a lone 1 in the first byte is y = 1, the
    // identity.
    signature[0] = 1;
    const auto k = challenge(signature.data(), key.public_key.data(), m);
    crypto_core_ed25519_scalar_mul(signature.data() + 32, k.data(), key.a.data());
    EXPECT_TRUE(ed25519_has_small_order(std::span<const unsigned char, 32>(signature.data(), 32)));
    EXPECT_FALSE(ed25519_verify_strict(key.public_key, signature, bytes_of(m)));
}

TEST(Ed25519, RefusesSmallOrderKey) {
    // A = identity: R = [S]B satisfies the equation for every message.
    for (const unsigned char low : {0x01, 0x00}) {
        Ed25519PublicKey identity{};
        identity[0] = low;  // 0x01: the identity; 0x00: a point of order 4
        Ed25519Signature signature{};
        // S must not be zero, or the base multiplication fails. With 7, R is a point of large
        // order, leaving the key as the only small-order part.
        signature[32] = 7;
        ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(signature.data(), signature.data() + 32), 0);
        EXPECT_TRUE(ed25519_has_small_order(identity));
        EXPECT_FALSE(ed25519_verify_strict(identity, signature, bytes_of("anything")));
    }
}

TEST(Ed25519, PointEncodings) {
    const ScalarKey key;
    EXPECT_TRUE(ed25519_is_canonical_point(key.public_key));
    EXPECT_FALSE(ed25519_has_small_order(key.public_key));
    // Non-canonical y (y + p for small y), "negative zero" x, and a y with no x.
    std::array<unsigned char, 32> encoding{};
    encoding.fill(0xff);
    encoding[31] = 0x7f;
    // The low byte runs from 0xed to 0xff and then wraps to 0, which ends the loop after 19
    // encodings: y = p, read as 0, up to p + 18, read as 18.
    for (unsigned char low = 0xed; low != 0x00; ++low) {
        encoding[0] = low;
        EXPECT_FALSE(ed25519_is_canonical_point(encoding)) << int(low);
    }
    std::array<unsigned char, 32> negative_zero{};
    negative_zero[0] = 1;
    negative_zero[31] = 0x80;
    EXPECT_FALSE(ed25519_is_canonical_point(negative_zero));
    // The two checks are independent: an encoding that is not canonical must still be recognised
    // as small order, whatever its sign bit.
    EXPECT_TRUE(ed25519_has_small_order(negative_zero));
    std::array<unsigned char, 32> off_curve{};
    off_curve[0] = 2;  // y = 2 has no x on the curve
    EXPECT_FALSE(ed25519_is_canonical_point(off_curve));
    // The order-8 entries of the small-order list: doubling three times gives the
    // identity, twice does not.
    const std::vector<std::string> order8 = {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
                                             "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"};
    for (const auto& hex : order8) {
        auto point = to_array<32>(unhex(hex));
        for (int sign = 0; sign < 2; ++sign) {
            // The top bit of the last byte is the sign of x. Both values are tried, since a point
            // and its negative have the same order.
            point[31] = static_cast<unsigned char>((point[31] & 0x7f) | (sign << 7));
            EXPECT_TRUE(ed25519_has_small_order(point));
            std::array<unsigned char, 32> multiple = point;
            const std::array<unsigned char, 32> identity_encoding = {1};
            for (int doubling = 0; doubling < 3; ++doubling) {
                // Compared before each doubling, so P, 2P and 4P are shown to differ from the
                // identity; only 8P, after the loop, equals it.
                EXPECT_NE(multiple, identity_encoding);
                ASSERT_EQ(crypto_core_ed25519_add(multiple.data(), multiple.data(), multiple.data()), 0);
            }
            EXPECT_EQ(multiple, identity_encoding);
            // libsodium agrees: its own verifier refuses it as a key.
            Ed25519Signature signature{};
            signature[32] = 1;
            crypto_scalarmult_ed25519_base_noclamp(signature.data(), signature.data() + 32);
            EXPECT_NE(crypto_sign_verify_detached(signature.data(), nullptr, 0, point.data()), 0);
        }
    }
}

}  // namespace
}  // namespace quillmoor::updater
