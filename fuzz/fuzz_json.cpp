// The strict reader never crashes, and what it accepts survives a round trip:
// writing the value and reading it again gives the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = quillmoor::json::parse_strict(text);
    if (!value) {
        if (value.error().rfind("строка ", 0) != 0) std::abort();
        return 0;
    }
    auto again = quillmoor::json::parse_strict(quillmoor::json::write_compact(*value));
    if (!again || *again != *value) std::abort();
    return 0;
}
