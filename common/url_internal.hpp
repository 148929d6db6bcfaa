// Internals shared by url.cpp and url_host.cpp: percent-encode sets and the host
// parser. Not part of the public interface.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmoor::url::detail {

// A percent-encode set as a byte table: true means "encode this byte". Every byte
// of 0x80 and above is in every set, so encoding a UTF-8 string byte by byte gives
// what the standard's "UTF-8 percent-encode" of each code point gives.
using EncodeSet = std::array<bool, 256>;

// The standard's percent-encode sets (section 1.3 "Percent-encoded bytes").
extern const EncodeSet kC0ControlSet;
extern const EncodeSet kFragmentSet;
extern const EncodeSet kQuerySet;
extern const EncodeSet kSpecialQuerySet;
extern const EncodeSet kPathSet;
extern const EncodeSet kUserinfoSet;

// Appends `c` to `out`, percent-encoded ("%XX", upper-case hex) when in `set`.
inline void append_encoded(std::string& out, unsigned char c, const EncodeSet& set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (set[c]) {
        const char enc[3] = {'%', kHex[c >> 4], kHex[c & 0xF]};
        out.append(enc, 3);
    } else {
        out.push_back(static_cast<char>(c));
    }
}

inline void append_encoded(std::string& out, std::string_view text, const EncodeSet& set) {
    for (char ch : text) append_encoded(out, static_cast<unsigned char>(ch), set);
}

// What the Encoding Standard's UTF-8 decoder reads at byte `i` of `s`: a
// well-formed sequence (`valid`), or the maximal subpart it replaces with one
// U+FFFD. The byte that broke a sequence is not part of it and is read again, so
// `length` is at least 1.
struct Utf8Sequence {
    std::size_t length;
    bool valid;
};
Utf8Sequence utf8_sequence_at(std::string_view s, std::size_t i);

// Whether `s` is valid UTF-8, i.e. the Encoding Standard's UTF-8 decoder would
// replace nothing.
bool is_valid_utf8(std::string_view s);

// The host parser ("host parsing", section 3.5) for a buffer of UTF-8 text.
// `is_opaque` is the standard's isOpaque (true for non-special URLs). On success
// the serialised host (section 3.6: domain, dotted IPv4, "[IPv6]" or an opaque
// host; "" for an empty opaque host) replaces the contents of `out`.
bool parse_host(std::string_view input, bool is_opaque, std::string& out);

// UTS #46 ToASCII as the standard's "domain to ASCII" with beStrict = false
// (section 3.3), including the forbidden domain code point check. `domain` is
// valid UTF-8. On success the result replaces the contents of `out`.
bool domain_to_ascii(std::string_view domain, std::string& out);

}  // namespace quillmoor::url::detail
