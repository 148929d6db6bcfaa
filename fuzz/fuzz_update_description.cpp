// The update description as it arrives from the network: the Envelope reader, then
// the whole verification with a key whose private half nobody has (a random point
// fixed here), so no input may ever verify. A refusal is always one of the
// verification's own texts, and what the reader accepts survives a round trip.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "updater/description.hpp"

namespace {

using quillmoor::updater::VerificationKey;

const VerificationKey& unsignable_key() {
    // The public half of a key pair made for this target; the private half was
    // thrown away at once.
    static const VerificationKey key = [] {
        auto loaded = quillmoor::updater::load_verification_key("AU/nyB9R+YnkY3dbSbUN94oQgglkzUNQDlOl1M2xiog=");
        if (!loaded) std::abort();
        return *loaded;
    }();
    return key;
}

constexpr std::string_view kRefusals[] = {
    "Описание обновления превышает допустимый размер.",
    "Описание обновления повреждено.",
    "Подпись обновления повреждена.",
    "Некорректная длина подписи обновления.",
    "Подпись обновления не прошла проверку. Файл не будет установлен.",
};

bool is_refusal(const std::string& text) {
    for (auto refusal : kRefusals)
        if (text == refusal) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto envelope = quillmoor::updater::read_envelope(text);
    if (!envelope) {
        if (envelope.error().empty()) std::abort();
        return 0;
    }
    // What the reader took, written and read again, is the same Envelope.
    const auto written = quillmoor::json::write_compact(quillmoor::updater::envelope_to_json(*envelope));
    auto again = quillmoor::updater::read_envelope(written);
    if (!again || again->payload != envelope->payload || again->signature != envelope->signature) std::abort();

    auto payload = quillmoor::updater::verify_update_description(*envelope, unsignable_key());
    if (payload) std::abort();
    if (!is_refusal(payload.error())) std::abort();
    return 0;
}
