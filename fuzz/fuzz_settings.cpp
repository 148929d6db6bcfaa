// The settings file as read at start: no bytes crash the reader, the origin in force
// is never empty, and a saved origin that is used is already in its canonical form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillmoor::settings;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const LoadedAddress loaded = address_from_settings_text(text);
    if (loaded.origin.empty()) std::abort();
    if (!loaded.startup_notice.empty()) {
        if (loaded.origin != default_server_origin()) std::abort();
        return 0;
    }
    if (loaded.origin == default_server_origin()) return 0;
    auto again = normalize_server_address(loaded.origin);
    if (!again || *again != loaded.origin) std::abort();
    return 0;
}
