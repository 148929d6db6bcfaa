/*
 * Converts between bytes and Base64 text through 24-bit groups: four symbols of six bits on one
 * side, three bytes on the other. Decoding looks symbols up in a reverse table built at compile
 * time from the same alphabet that encoding indexes. Both treat the final, possibly padded group
 * specially.
 */
#include "updater/base64.hpp"

#include <array>
#include <cstdint>

namespace quillmoor::updater {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each possible byte to its symbol value, -1 for bytes outside the alphabet: 'A' gives 0, '/'
// gives 63, '=' gives -1. The unsigned cast keeps bytes above 127 from becoming negative indexes.
constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}

constexpr auto kTable = make_table();

}  // namespace

// Empty text decodes to an empty vector, not to nullopt.
std::optional<std::vector<unsigned char>> base64_decode_canonical(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<unsigned char> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t at = 0; at < text.size(); at += 4) {
        const bool last = at + 4 == text.size();
        std::size_t fill = 0;
        if (last) {
            // Padding is recognised only at the end of the last group. "A===" counts as two fills,
            // so its second character is looked up as a symbol and refused.
            if (text[at + 3] == '=') fill = text[at + 2] == '=' ? 2 : 1;
        }
        std::uint32_t group = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            if (i >= 4 - fill) {
                group <<= 6;
                continue;
            }
            const std::int8_t symbol = kTable[static_cast<unsigned char>(text[at + i])];
            if (symbol < 0) return std::nullopt;  // '=' in the wrong place, whitespace, other alphabets
            group = (group << 6) | static_cast<std::uint32_t>(symbol);
        }
        // Spare low bits of the last symbol must be zero (canonical form).
        if (fill == 1 && (group & 0xFFu) != 0) return std::nullopt;
        // "QQ==" gives 0x410000 and decodes to 0x41, while "QR==" gives 0x411000 and is refused,
        // since it would decode to the same byte.
        if (fill == 2 && (group & 0xFFFFu) != 0) return std::nullopt;
        out.push_back(static_cast<unsigned char>(group >> 16));
        if (fill < 2) out.push_back(static_cast<unsigned char>(group >> 8));
        if (fill < 1) out.push_back(static_cast<unsigned char>(group));
    }
    return out;
}

std::string base64_encode(std::span<const unsigned char> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t at = 0;
    for (; at + 3 <= bytes.size(); at += 3) {
        const std::uint32_t group = (std::uint32_t{bytes[at]} << 16) | (std::uint32_t{bytes[at + 1]} << 8) | bytes[at + 2];
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += kAlphabet[(group >> 6) & 63];
        out += kAlphabet[group & 63];
    }
    // One or two bytes are left over. The single byte 0x41 becomes the group 0x410000, symbols 16
    // and 16, hence "QQ==".
    const std::size_t rest = bytes.size() - at;
    if (rest > 0) {
        std::uint32_t group = std::uint32_t{bytes[at]} << 16;
        if (rest == 2) group |= std::uint32_t{bytes[at + 1]} << 8;
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace quillmoor::updater
