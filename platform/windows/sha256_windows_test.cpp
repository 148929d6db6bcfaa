/*
 * Hashes messages with known digests through start, update and finish, and compares the results as
 * lower-case hex. Every message starts a fresh hash for each piece size, so no state passes from
 * one round to the next.
 */
#include "platform/sha256.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quillmoor::platform {
namespace {

// The high half of a byte comes first, as in the printed digests: 0xBA gives "ba".
std::string hex(const std::array<std::uint8_t, 32>& digest) {
    constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (auto byte : digest) {
        text += kHex[byte >> 4];
        text += kHex[byte & 15];
    }
    return text;
}

std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

// FIPS 180-2 examples, fed in pieces of every given size so that the state carries
// across calls.
TEST(Sha256, GivesTheStandardsDigestsWhateverThePieces) {
    struct Case {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        // 63 is one less than SHA-256's 64-byte block, so the pieces keep crossing block borders.
        // 65536 takes the short messages in one call and the million bytes in 16.
        for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{65536}}) {
            if (piece == 1 && c.input.size() > 1000) continue;
            auto hash = Sha256::start();
            ASSERT_TRUE(hash.ok()) << hash.error();
            // The empty message skips this loop, so finish() is also tried with no update() before
            // it.
            for (std::size_t at = 0; at < c.input.size(); at += piece) {
                ASSERT_TRUE(hash->update(bytes_of(std::string_view(c.input).substr(at, piece))).ok());
            }
            auto digest = hash->finish();
            ASSERT_TRUE(digest.ok()) << digest.error();
            EXPECT_EQ(hex(*digest), c.digest) << c.input.size() << " bytes in pieces of " << piece;
        }
    }
}

}  // namespace
}  // namespace quillmoor::platform
