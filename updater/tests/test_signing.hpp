// Test helpers: a key pair made at run time and signed envelopes built from it.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <sodium.h>

#include "updater/base64.hpp"
#include "updater/description.hpp"

namespace quillmoor::updater::testing {

struct TestKeys {
    std::array<unsigned char, 32> public_key{};
    std::array<unsigned char, 64> secret_key{};

    TestKeys() {
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(public_key.data(), secret_key.data());
    }
    // From a 32-byte seed (the test-only key of the fixture).
    explicit TestKeys(const std::array<unsigned char, 32>& seed) {
        if (sodium_init() < 0) std::abort();
        crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
    }

    std::string public_key_text() const { return base64_encode(public_key) + "\n"; }

    std::array<unsigned char, 64> sign(std::string_view message) const {
        std::array<unsigned char, 64> signature{};
        crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size(), secret_key.data());
        return signature;
    }

    Envelope envelope(std::string_view payload_bytes) const {
        const auto signature = sign(payload_bytes);
        return Envelope{base64_encode(std::span(reinterpret_cast<const unsigned char*>(payload_bytes.data()),
                                                payload_bytes.size())),
                        base64_encode(signature)};
    }
};

}  // namespace quillmoor::updater::testing
