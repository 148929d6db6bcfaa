// SHA-256 of a byte stream, from the system's cryptography where it has one
// (BCrypt on Windows; OpenSSL's libcrypto on Linux).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/result.hpp"

namespace quillmoor::platform {

class Sha256 {
public:
    // Failure: the library's description.
    [[nodiscard]] static Result<Sha256> start();

    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    ~Sha256();

    [[nodiscard]] Result<void> update(std::span<const std::byte> bytes);
    // The digest; the object takes no more bytes afterwards.
    [[nodiscard]] Result<std::array<std::uint8_t, 32>> finish();

private:
    struct State;
    explicit Sha256(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quillmoor::platform
