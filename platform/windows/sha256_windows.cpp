// SHA-256 through BCrypt's hash object on the SHA-256 algorithm provider.
#include "platform/sha256.hpp"

#include <algorithm>
#include <limits>

#include "platform/windows/win32.hpp"

#include <bcrypt.h>

namespace quillmoor::platform {
namespace {

// An NTSTATUS in the system's words.
Failure status_failure(NTSTATUS status) {
    // A failing status is negative, so its unsigned form has the top bit set: describe_error
    // prints it in hex when the system has no text for it.
    return fail(win32::describe_error(static_cast<unsigned long>(status)));
}

// Warning and error statuses have the top bit set and are negative, so a warning counts as a
// failure here.
bool succeeded(NTSTATUS status) { return status >= 0; }

}  // namespace

// Either handle may still be null: start() can stop halfway and leave the clean-up to this
// destructor.
struct Sha256::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~State() {
        // The hash object goes before the provider it was created on.
        if (hash != nullptr) BCryptDestroyHash(hash);
        if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
    }
};

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::start() {
    auto state = std::make_unique<State>();
    NTSTATUS status = BCryptOpenAlgorithmProvider(&state->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!succeeded(status)) {
        // Null tells ~State that there is nothing to close.
        state->algorithm = nullptr;
        return status_failure(status);
    }
    // The hash object's memory is BCrypt's own (no buffer given).
    status = BCryptCreateHash(state->algorithm, &state->hash, nullptr, 0, nullptr, 0, 0);
    if (!succeeded(status)) {
        // The provider is open by now and stays set, so ~State closes it.
        state->hash = nullptr;
        return status_failure(status);
    }
    return Sha256(std::move(state));
}

Result<void> Sha256::update(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        // ULONG has 32 bits, so a longer span takes several calls: 5 GiB goes as 4294967295 bytes
        // and then 1073741825.
        const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), std::numeric_limits<ULONG>::max()));
        // BCryptHashData takes a non-const pointer but does not write through it.
        auto* data = reinterpret_cast<PUCHAR>(const_cast<std::byte*>(bytes.data()));
        if (NTSTATUS status = BCryptHashData(state_->hash, data, chunk, 0); !succeeded(status)) {
            return status_failure(status);
        }
        bytes = bytes.subspan(chunk);
    }
    return {};
}

// The hash object was created without the reusable flag, so this ends it: another digest needs a
// new start().
Result<std::array<std::uint8_t, 32>> Sha256::finish() {
    std::array<std::uint8_t, 32> digest{};
    if (NTSTATUS status = BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
        !succeeded(status)) {
        return status_failure(status);
    }
    return digest;
}

}  // namespace quillmoor::platform
