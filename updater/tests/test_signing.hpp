// Test helpers: a key pair made at run time and signed envelopes built from it, through
// the same signing code as the release tool.
#pragma once

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

#include "updater/base64.hpp"
#include "updater/description.hpp"
#include "updater/signing.hpp"

namespace quillmoor::updater::testing {

struct TestKeys {
    SigningKey key;
    VerificationKey public_key{};

    TestKeys() : TestKeys(generated()) {}
    explicit TestKeys(const std::array<unsigned char, 32>& seed) : TestKeys(signing_key_from_seed(seed)) {}

    // The key as the update configuration stores it: Base64 and a line feed.
    std::string public_key_text() const { return updater::public_key_text(key) + "\n"; }

    Envelope envelope(std::string_view payload_bytes) const { return sign_payload_bytes(key, payload_bytes); }

private:
    explicit TestKeys(const SigningKey& made) : key(made), public_key(made.public_key) {}
    static SigningKey generated() {
        auto made = generate_signing_key();
        if (!made) std::abort();
        return *made;
    }
};

}  // namespace quillmoor::updater::testing
