// The signed Payload's reader and the checks that follow the signature: no input
// crashes them, what the reader accepts survives a round trip, and an address that
// passes the download rule lies on the server origin under the release folder.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "updater/config.hpp"
#include "updater/description.hpp"
#include "updater/semver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillmoor::updater;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto payload = read_payload(text);
    if (!payload) {
        if (payload.error().empty()) std::abort();
        return 0;
    }
    const Payload& p = *payload;
    auto again = read_payload(quillmoor::json::write_compact(payload_to_sorted_json(p)));
    if (!again || again->version != p.version || again->notes != p.notes || again->published_at != p.published_at ||
        again->url != p.url || again->sha256 != p.sha256 || again->size != p.size || again->platform != p.platform) {
        std::abort();
    }

    if (auto version = parse_version(p.version); version) {
        // A version never orders above or below itself.
        if (is_newer(*version, *version)) std::abort();
    }
    const UpdaterConfig config = default_updater_config();
    if (auto address = check_update_url(p.url, config.platform, config.server_origin)) {
        if (address->origin() != config.server_origin || !address->pathname().starts_with(config.platform.release_prefix) ||
            address->fragment.has_value() || !address->username.empty() || !address->password.empty()) {
            std::abort();
        }
    }
    return 0;
}
