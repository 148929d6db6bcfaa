// Base64 in the standard alphabet (RFC 4648 section 4), canonical form only.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoor::updater {

// Decodes canonical Base64: length a multiple of 4, "=" fill exactly where needed,
// spare bits of the last symbol zero, no whitespace. Nothing on any deviation.
std::optional<std::vector<unsigned char>> base64_decode_canonical(std::string_view text);

std::string base64_encode(std::span<const unsigned char> bytes);

}  // namespace quillmoor::updater
