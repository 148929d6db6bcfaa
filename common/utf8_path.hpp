// Paths and UTF-8 text. The program keeps text in UTF-8; a path built from a
// std::string takes the system's narrow code page on Windows (not UTF-8), so text
// becomes a path, and a path text, only through these two.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quillmoor {

inline std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string utf8_of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace quillmoor
