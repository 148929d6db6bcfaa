// libFuzzer target for the WHATWG URL parser: whatever parses must serialise to
// an href that parses again to the same href (the standard's round trip), and
// relative parsing against it must not crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/url.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view input, const std::string& href,
                       const std::string& again) {
    std::fprintf(stderr, "%s\n  input: %.*s\n  href:  %s\n  again: %s\n", what,
                 static_cast<int>(input.size()), input.data(), href.c_str(), again.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto url = quillmoor::url::parse(input);
    if (!url) return 0;

    const std::string href = url->href();
    const auto reparsed = quillmoor::url::parse(href);
    if (!reparsed) fail("href does not parse again", input, href, "(failure)");
    const std::string again = reparsed->href();
    if (again != href) fail("href changes when parsed again", input, href, again);

    // Exercise the getters and relative parsing with the URL as base.
    (void)url->origin();
    (void)url->host_and_port();
    (void)url->search();
    (void)url->hash();
    const auto relative = quillmoor::url::parse(input, &*url);
    if (relative) {
        const std::string relative_href = relative->href();
        const auto relative_again = quillmoor::url::parse(relative_href);
        if (!relative_again || relative_again->href() != relative_href) {
            fail("relative href does not round-trip", input, relative_href,
                 relative_again ? relative_again->href() : std::string("(failure)"));
        }
    }
    return 0;
}
