/*
 * Computes SHA-256 through OpenSSL's EVP calls. start() hands out an object only once its context
 * is initialised, update() feeds bytes to that context in call order, and finish() reads out the
 * digest. The context sits in a heap State, so a move passes the pointer on and the moved-from
 * object may only be assigned to or destroyed.
 */
#include "platform/sha256.hpp"

#include <algorithm>

#include <openssl/evp.h>

namespace quillmoor::platform {

struct Sha256::State {
    // May be null when allocation fails; start() checks for that, and EVP_MD_CTX_free accepts
    // null.
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::start() {
    auto state = std::make_unique<State>();
    if (state->context == nullptr || EVP_DigestInit_ex(state->context, EVP_sha256(), nullptr) != 1) {
        return fail("OpenSSL не подготовил SHA-256");
    }
    return Sha256(std::move(state));
}

Result<void> Sha256::update(std::span<const std::byte> bytes) {
    if (EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1) return fail("ошибка SHA-256 в OpenSSL");
    return {};
}

Result<std::array<std::uint8_t, 32>> Sha256::finish() {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->context, value, &length) != 1 || length != 32) {
        return fail("ошибка SHA-256 в OpenSSL");
    }
    std::array<std::uint8_t, 32> digest{};
    std::copy(value, value + 32, digest.begin());
    return digest;
}

}  // namespace quillmoor::platform
