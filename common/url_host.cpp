// Host parsing of the WHATWG URL Standard (https://url.spec.whatwg.org/, section 3):
// IPv6 and IPv4 addresses, opaque hosts and domains. Domains go to ASCII through
// UTS #46 with libidn2; pure-ASCII domains take the standard's own shortcut.
#include <idn2.h>

#include <algorithm>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/url_internal.hpp"

namespace quillmoor::url::detail {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex_digit(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// Forbidden host code point (section 3.1).
constexpr bool forbidden_host(unsigned char c) {
    switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

// Forbidden domain code point: a forbidden host code point, a C0 control, '%' or DEL.
constexpr bool forbidden_domain(unsigned char c) {
    return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---------------------------------------------------------------------------
// IPv6 (section 3.5 "IPv6 parser" and 3.6 "IPv6 serializer")

bool parse_ipv6(std::string_view input, std::uint16_t (&address)[8]) {
    // 1-4. address of eight 0 pieces, pieceIndex, compress, pointer.
    for (auto& piece : address) piece = 0;
    int piece_index = 0;
    int compress = -1;
    std::size_t pointer = 0;
    const std::size_t n = input.size();
    auto at = [&](std::size_t i) -> int {
        return i < n ? static_cast<unsigned char>(input[i]) : -1;
    };
    // 5. A leading "::".
    if (at(pointer) == ':') {
        if (at(pointer + 1) != ':') return false;
        pointer += 2;
        ++piece_index;
        compress = piece_index;
    }
    // 6. Main loop.
    while (at(pointer) != -1) {
        if (piece_index == 8) return false;
        if (at(pointer) == ':') {
            if (compress != -1) return false;
            ++pointer;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && at(pointer) != -1 && is_ascii_hex_digit(static_cast<char>(at(pointer)))) {
            value = value * 0x10 + static_cast<unsigned>(hex_value(static_cast<char>(at(pointer))));
            ++pointer;
            ++length;
        }
        if (at(pointer) == '.') {
            // 6.5. An embedded IPv4 address.
            if (length == 0) return false;
            pointer -= static_cast<std::size_t>(length);
            if (piece_index > 6) return false;
            int numbers_seen = 0;
            while (at(pointer) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(pointer) == '.' && numbers_seen < 4) {
                        ++pointer;
                    } else {
                        return false;
                    }
                }
                if (at(pointer) == -1 || !is_ascii_digit(static_cast<char>(at(pointer)))) return false;
                while (at(pointer) != -1 && is_ascii_digit(static_cast<char>(at(pointer)))) {
                    const int number = at(pointer) - '0';
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        return false;
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255) return false;
                    ++pointer;
                }
                address[piece_index] =
                    static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return false;
            break;
        } else if (at(pointer) == ':') {
            ++pointer;
            if (at(pointer) == -1) return false;
        } else if (at(pointer) != -1) {
            return false;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    // 7. Move the pieces after the compression to the end.
    if (compress != -1) {
        int swaps = piece_index - compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        // 8.
        return false;
    }
    return true;
}

void serialize_ipv6(const std::uint16_t (&address)[8], std::string& out) {
    // 2. compress: the first longest run of two or more 0 pieces.
    int compress = -1;
    int best_length = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_length) {
            best_length = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        // Shortest lower-case hexadecimal.
        const unsigned v = address[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (v >> shift) & 0xF;
            if (digit != 0 || started || shift == 0) {
                out.push_back(kHex[digit]);
                started = true;
            }
        }
        if (i != 7) out.push_back(':');
    }
}

// ---------------------------------------------------------------------------
// IPv4 (section 3.5 "IPv4 number parser", "IPv4 parser", "ends in a number")

// Values beyond this are all failures later on; saturating avoids overflow.
constexpr std::uint64_t kIpv4Saturate = std::uint64_t{1} << 40;

// The IPv4 number parser. Returns false on failure.
bool parse_ipv4_number(std::string_view input, std::uint64_t& out) {
    if (input.empty()) return false;  // 1.
    unsigned radix = 10;              // 3.
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);  // 4.
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);  // 5.
        radix = 8;
    }
    out = 0;
    if (input.empty()) return true;  // 6. (0, true)
    for (char c : input) {           // 7-8.
        unsigned digit;
        if (radix == 16) {
            if (!is_ascii_hex_digit(c)) return false;
            digit = static_cast<unsigned>(hex_value(c));
        } else {
            if (!is_ascii_digit(c)) return false;
            digit = static_cast<unsigned>(c - '0');
            if (digit >= radix) return false;
        }
        out = out * radix + digit;
        if (out > kIpv4Saturate) out = kIpv4Saturate;
    }
    return true;
}

// "Ends in a number" checker.
bool ends_in_a_number(std::string_view input) {
    // 1-2. The last part, ignoring one trailing empty part.
    if (!input.empty() && input.back() == '.') {
        input.remove_suffix(1);
        if (input.empty()) return false;  // "." : the last part is "" either way
    }
    const std::size_t dot = input.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
    // 4. Non-empty and only ASCII digits.
    if (!last.empty()) {
        bool all_digits = true;
        for (char c : last) {
            if (!is_ascii_digit(c)) {
                all_digits = false;
                break;
            }
        }
        if (all_digits) return true;
    }
    // 5. Parses as an IPv4 number.
    std::uint64_t ignored;
    return parse_ipv4_number(last, ignored);
}

// The IPv4 parser. Returns false on failure.
bool parse_ipv4(std::string_view input, std::uint32_t& out) {
    // 1-2. Split on '.', drop one trailing empty part.
    if (input.size() > 1 && input.back() == '.') input.remove_suffix(1);
    std::uint64_t numbers[4];
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = input.find('.', start);
        const std::string_view part =
            input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (count == 4) return false;  // 3. more than four parts
        if (!parse_ipv4_number(part, numbers[count])) return false;  // 5.
        ++count;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // 7. Any but the last item greater than 255.
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255) return false;
    }
    // 8. The last item at least 256^(5 − count).
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - count));
    if (numbers[count - 1] >= limit) return false;
    // 9-11.
    std::uint64_t ipv4 = numbers[count - 1];
    for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
    out = static_cast<std::uint32_t>(ipv4);
    return true;
}

void serialize_ipv4(std::uint32_t address, std::string& out) {
    out.clear();
    for (int i = 3; i >= 0; --i) {
        out += std::to_string((address >> (8 * i)) & 0xFF);
        if (i != 0) out.push_back('.');
    }
}

// ---------------------------------------------------------------------------
// Opaque host (section 3.5 "opaque-host parser")

bool parse_opaque_host(std::string_view input, std::string& out) {
    for (char c : input) {
        if (forbidden_host(static_cast<unsigned char>(c))) return false;  // 1.
    }
    out.clear();
    append_encoded(out, input, kC0ControlSet);  // 3. C0 control percent-encode set
    return true;
}

// ---------------------------------------------------------------------------
// Domains

}  // namespace

Utf8Sequence utf8_sequence_at(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {1, true};
    int need;
    unsigned char lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
    } else {
        return {1, false};
    }
    std::size_t j = i + 1;
    for (int k = 0; k < need; ++k, ++j) {
        if (j >= s.size()) return {j - i, false};
        const auto cb = static_cast<unsigned char>(s[j]);
        if (cb < lower || cb > upper) return {j - i, false};
        lower = 0x80;
        upper = 0xBF;
    }
    return {j - i, true};
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const Utf8Sequence sequence = utf8_sequence_at(s, i);
        if (!sequence.valid) return false;
        i += sequence.length;
    }
    return true;
}

namespace {

// Punycode (RFC 3492): the parameter values (section 5), the threshold of a digit
// position and the bias adaptation (section 6.1), the same for both directions.
namespace punycode {

constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kInitialN = 128, kInitialBias = 72;
// The largest value the arithmetic allows before it counts as overflow.
constexpr std::uint32_t kMax = 0x7FFFFFFF;

constexpr std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
    return k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
}

constexpr std::uint32_t adapt(std::uint32_t delta, std::uint32_t numpoints, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / numpoints;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
        delta /= kBase - kTMin;
        k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

}  // namespace punycode

// Punycode decoding (RFC 3492), as UTS #46 step 4 uses it for "xn--" labels.
// Returns false on failure.
bool punycode_decode(std::string_view input, std::vector<std::uint32_t>& output) {
    using namespace punycode;
    output.clear();
    const std::size_t delimiter = input.rfind('-');
    std::size_t in = 0;
    if (delimiter != std::string_view::npos && delimiter > 0) {
        for (std::size_t i = 0; i < delimiter; ++i) {
            const auto c = static_cast<unsigned char>(input[i]);
            if (c >= 0x80) return false;
            output.push_back(c);
        }
        in = delimiter + 1;
    }
    std::uint32_t n = kInitialN, i = 0, bias = kInitialBias;
    while (in < input.size()) {
        const std::uint32_t old_i = i;
        std::uint32_t w = 1;
        for (std::uint32_t k = kBase;; k += kBase) {
            if (in >= input.size()) return false;
            const char c = input[in++];
            std::uint32_t digit;
            if (c >= '0' && c <= '9') {
                digit = static_cast<std::uint32_t>(c - '0' + 26);
            } else if (c >= 'a' && c <= 'z') {
                digit = static_cast<std::uint32_t>(c - 'a');
            } else if (c >= 'A' && c <= 'Z') {
                digit = static_cast<std::uint32_t>(c - 'A');
            } else {
                return false;
            }
            if (digit > (kMax - i) / w) return false;
            i += digit * w;
            const std::uint32_t t = threshold(k, bias);
            if (digit < t) break;
            if (w > kMax / (kBase - t)) return false;
            w *= kBase - t;
        }
        const auto count = static_cast<std::uint32_t>(output.size() + 1);
        bias = adapt(i - old_i, count, old_i == 0);
        if (i / count > kMax - n) return false;
        n += i / count;
        i %= count;
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return false;
        output.insert(output.begin() + i, n);
        ++i;
        if (output.size() > 4096) return false;  // far beyond any label; bounds the work
    }
    return true;
}

bool starts_with_xn(std::string_view label) {
    return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
           label[2] == '-' && label[3] == '-';
}

void append_utf8(std::uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Code points of valid UTF-8 text.
std::vector<std::uint32_t> utf8_code_points(std::string_view text) {
    std::vector<std::uint32_t> cps;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        std::uint32_t cp = length == 1 ? b : length == 2 ? (b & 0x1Fu) : length == 3 ? (b & 0x0Fu) : (b & 0x07u);
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        }
        cps.push_back(cp);
        i += length;
    }
    return cps;
}

// Calls `f(label)` for each part of `text` split on '.'.
template <typename F>
void for_each_label(std::string_view text, F&& f) {
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            f(text.substr(start));
            return;
        }
        f(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// UTS #46 validity of "xn--" labels that libidn2 leaves out: since Unicode 15.1 a
// label whose Punycode decodes to nothing or to ASCII only is an error.
bool xn_labels_valid(std::string_view domain) {
    bool valid = true;
    std::vector<std::uint32_t> decoded;
    for_each_label(domain, [&](std::string_view label) {
        if (!valid || !starts_with_xn(label)) return;
        if (!punycode_decode(label.substr(4), decoded) || decoded.empty()) {
            valid = false;
            return;
        }
        bool all_ascii = true;
        for (std::uint32_t cp : decoded) all_ascii = all_ascii && cp < 0x80;
        if (all_ascii) valid = false;
    });
    return valid;
}

bool is_rtl_block(std::uint32_t cp) {
    return (cp >= 0x0590 && cp <= 0x08FF) || (cp >= 0xFB1D && cp <= 0xFDFF) ||
           (cp >= 0xFE70 && cp <= 0xFEFF) || (cp >= 0x10800 && cp <= 0x10FFF) ||
           (cp >= 0x1E800 && cp <= 0x1EFFF);
}

// Whether a domain (valid UTF-8, A-labels decoded) may be a Bidi domain name: it
// holds a code point of a right-to-left script block (Hebrew to Arabic
// Extended-A, the Hebrew and Arabic presentation forms, and the right-to-left
// ranges of the supplementary planes), a superset of bidi classes R, AL and AN.
bool may_be_bidi_domain(std::string_view domain) {
    for (std::uint32_t cp : utf8_code_points(domain)) {
        if (is_rtl_block(cp)) return true;
    }
    bool rtl = false;
    std::vector<std::uint32_t> decoded;
    for_each_label(domain, [&](std::string_view label) {
        if (rtl || !starts_with_xn(label)) return;
        if (!punycode_decode(label.substr(4), decoded)) return;  // fails later anyway
        for (std::uint32_t cp : decoded) rtl = rtl || is_rtl_block(cp);
    });
    return rtl;
}

// Whether `label` holds a code point whose UTS #46 mapping differs between
// transitional and non-transitional processing (the deviations ß, ς, ZWNJ, ZWJ)
// or may map to one (ẞ).
bool has_deviation(std::string_view label) {
    static constexpr std::string_view kDeviations[] = {
        "\xC3\x9F", "\xCF\x82", "\xE2\x80\x8C", "\xE2\x80\x8D", "\xE1\xBA\x9E"};
    for (const auto deviation : kDeviations) {
        if (label.find(deviation) != std::string_view::npos) return true;
    }
    return false;
}

// The shortcut of "domain to ASCII" step 1: an ASCII domain with no label that
// starts with "xn--" (ASCII case-insensitively) gives its ASCII lower-casing.
bool ascii_fast_path_applies(std::string_view domain) {
    bool label_start = true;
    for (std::size_t i = 0; i < domain.size(); ++i) {
        const char c = domain[i];
        if (static_cast<unsigned char>(c) >= 0x80) return false;
        if (label_start && starts_with_xn(domain.substr(i))) return false;
        label_start = c == '.';
    }
    return true;
}

int call_idn2(const std::string& input, int flags, std::string& out) {
    char* result = nullptr;
    const int rc = idn2_to_ascii_8z(input.c_str(), &result, flags);
    if (rc == IDN2_OK && result != nullptr) out.assign(result);
    if (result != nullptr) idn2_free(result);
    return result == nullptr && rc == IDN2_OK ? IDN2_MALLOC : rc;
}

// UTS #46 ToASCII of one label (no ASCII '.') with libidn2, non-transitional and
// UseSTD3ASCIIRules=false as the standard asks.
//
// libidn2 adds the IDNA2008 (RFC 5891/5892) tests on top of UTS #46: it refuses
// code points that are DISALLOWED in IDNA2008 but valid in UTS #46 (symbols such
// as U+2603 ☃ or emoji), CONTEXTO rules, and code points unassigned in its IDNA2008
// table. For those errors the label is converted again with transitional
// processing, in which libidn2 applies only the UTS #46 table and tests. The
// result is the same as non-transitional when the label has no deviation code
// point; the Bidi Rule (CheckBidi), which libidn2 skips in that mode, is kept by
// retrying only in a domain (input and result) without right-to-left code points.
int idn2_label(const std::string& label, bool bidi_domain, std::string& out) {
    const int rc = call_idn2(label, IDN2_NONTRANSITIONAL, out);
    if (rc == IDN2_OK) return rc;
    if ((rc == IDN2_DISALLOWED || rc == IDN2_CONTEXTO || rc == IDN2_CONTEXTO_NO_RULE ||
         rc == IDN2_UNASSIGNED) &&
        !bidi_domain && !has_deviation(label)) {
        std::string retry;
        const int rc2 = call_idn2(label, IDN2_TRANSITIONAL, retry);
        if (rc2 != IDN2_OK) return rc2;
        if (may_be_bidi_domain(retry)) return rc;
        out = std::move(retry);
        return IDN2_OK;
    }
    return rc;
}

// Punycode encoding (RFC 3492) of one label's code points, appended to `out`.
bool punycode_encode(const std::vector<std::uint32_t>& input, std::string& out) {
    using namespace punycode;
    auto digit_char = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
    std::uint32_t basic = 0;
    for (std::uint32_t cp : input) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
            ++basic;
        }
    }
    if (basic > 0) out.push_back('-');
    std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias, h = basic;
    const auto length = static_cast<std::uint32_t>(input.size());
    while (h < length) {
        std::uint32_t m = kMax;
        for (std::uint32_t cp : input) {
            if (cp >= n && cp < m) m = cp;
        }
        if (m - n > (kMax - delta) / (h + 1)) return false;
        delta += (m - n) * (h + 1);
        n = m;
        for (std::uint32_t cp : input) {
            if (cp < n && ++delta == 0) return false;
            if (cp == n) {
                std::uint32_t q = delta;
                for (std::uint32_t k = kBase;; k += kBase) {
                    const std::uint32_t t = threshold(k, bias);
                    if (q < t) break;
                    out.push_back(digit_char(t + (q - t) % (kBase - t)));
                    q = (q - t) / (kBase - t);
                }
                out.push_back(digit_char(q));
                bias = adapt(delta, h + 1, h == basic);
                delta = 0;
                ++h;
            }
        }
        ++delta;
        ++n;
    }
    return true;
}

// One label through UTS #46 with CheckHyphens=false and UseSTD3ASCIIRules=false.
// libidn2 refuses three things the standard allows: hyphens at the start or end or
// in the third and fourth positions (it always tests CheckHyphens); ASCII code
// points other than letters, digits and '-' in a label with non-ASCII ones
// ("ü_x", "ü+x": its Punycode round trip admits letters, digits and '-' only); and
// the deviations ß and ς next to a code point that IDNA2008 disallows ("ß☃": the
// retry that leaves IDNA2008 out is transitional, which would turn ß into "ss").
// Such a label goes again with those code points replaced by an ASCII digit the
// label does not hold. Both map to themselves, compose with nothing under NFC
// ('<', '=' and '>', which compose with U+0338, stay when U+0338 is present),
// have joining type U and figure in no context rule, so the validity is the
// same; the bidi classes differ, so this is done only outside Bidi domain names.
// The result is then decoded, the replaced code points put back (when the digit
// count shows all of them are placeholders) and encoded again.
bool convert_label(const std::string& label, bool bidi_domain, std::string& out) {
    if (idn2_label(label, bidi_domain, out) == IDN2_OK) return true;
    if (bidi_domain) return false;
    const bool keep_comparisons = label.find("\xCC\xB8") != std::string::npos;  // U+0338
    auto is_replaced = [&](std::uint32_t cp) {
        if (cp == 0xDF || cp == 0x3C2) return true;  // ß, ς
        if (cp >= 0x80 || (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z')) {
            return false;
        }
        return !(keep_comparisons && (cp == '<' || cp == '=' || cp == '>'));
    };
    const std::vector<std::uint32_t> label_points = utf8_code_points(label);
    std::vector<std::uint32_t> originals;
    for (std::uint32_t cp : label_points) {
        if (is_replaced(cp)) originals.push_back(cp);
    }
    if (originals.empty()) return false;
    std::vector<std::uint32_t> code_points;
    std::string converted;
    for (char digit = '0'; digit <= '9'; ++digit) {
        if (label.find(digit) != std::string::npos) continue;
        std::string substituted;
        for (std::uint32_t cp : label_points) {
            if (is_replaced(cp)) {
                substituted.push_back(digit);
            } else {
                append_utf8(cp, substituted);
            }
        }
        if (idn2_label(substituted, bidi_domain, converted) != IDN2_OK) return false;
        // Put the originals back, label by label of the result.
        std::size_t next = 0;
        bool ok = true;
        out.clear();
        bool first = true;
        for_each_label(converted, [&](std::string_view part) {
            if (!ok) return;
            if (!first) out.push_back('.');
            first = false;
            if (starts_with_xn(part)) {
                if (!punycode_decode(part.substr(4), code_points)) {
                    ok = false;
                    return;
                }
            } else {
                code_points.assign(part.begin(), part.end());
            }
            bool non_ascii = false;
            for (auto& cp : code_points) {
                if (cp == static_cast<std::uint32_t>(digit)) {
                    if (next == originals.size()) {
                        ok = false;  // a digit that came from the mapping
                        return;
                    }
                    cp = originals[next++];
                }
                non_ascii = non_ascii || cp >= 0x80;
            }
            // UTS #46 with CheckHyphens=false: a label must not begin with "xn--".
            if (code_points.size() >= 4 && code_points[0] == 'x' && code_points[1] == 'n' &&
                code_points[2] == '-' && code_points[3] == '-') {
                ok = false;
                return;
            }
            if (non_ascii) {
                out += "xn--";
                ok = punycode_encode(code_points, out);
            } else {
                for (std::uint32_t cp : code_points) out.push_back(static_cast<char>(cp));
            }
        });
        if (ok && next == originals.size()) return true;
        // Otherwise the mapping produced this digit too: try another one.
    }
    return false;
}

// The mapped code points of cps[from, to) as one label, or false when that piece
// is not valid on its own.
bool map_piece(const std::vector<std::uint32_t>& cps, std::size_t from, std::size_t to,
               std::vector<std::uint32_t>& mapped) {
    std::string piece;
    for (std::size_t i = from; i < to; ++i) append_utf8(cps[i], piece);
    std::string converted;
    if (!convert_label(piece, false, converted)) return false;
    mapped.clear();
    if (!starts_with_xn(converted)) {
        mapped.assign(converted.begin(), converted.end());
    } else if (!punycode_decode(std::string_view(converted).substr(4), mapped)) {
        return false;
    }
    // A piece that maps to a label separator cannot be joined to its neighbours.
    return std::find(mapped.begin(), mapped.end(), std::uint32_t{'.'}) == mapped.end();
}

// A label whose ASCII form would be longer than 63 octets. libidn2 always applies
// the DNS length limit, the URL Standard does not (VerifyDnsLength is false). The
// mapping works code point by code point and normalization joins neighbours only,
// so the label is converted in short pieces, cut only where cutting changes
// nothing: between two code points that are each valid alone and whose pair maps
// to their two results side by side. The mapped pieces are then encoded as one
// label. Rules that look at the whole label are not split this way, so a label in
// a Bidi domain name, or one with ZWJ or ZWNJ (CheckJoiners looks across
// neighbours), is left as libidn2 judged it.
bool convert_long_label(const std::string& label, bool bidi_domain, std::string& out) {
    constexpr std::size_t kPiece = 12;
    if (bidi_domain || label.find("\xE2\x80\x8C") != std::string::npos ||
        label.find("\xE2\x80\x8D") != std::string::npos) {
        return false;
    }
    const std::vector<std::uint32_t> cps = utf8_code_points(label);
    if (cps.size() <= kPiece) return false;
    std::vector<std::uint32_t> all;
    std::vector<std::uint32_t> mapped;
    std::vector<std::uint32_t> left;
    std::vector<std::uint32_t> right;
    // Cutting cps[from, n) at `at` changes nothing when the piece before the cut,
    // the code point after it, and both together map to the same code points.
    auto cut_allowed = [&](std::size_t from, std::size_t at) {
        if (!map_piece(cps, from, at, left) || !map_piece(cps, at, at + 1, right)) return false;
        if (!map_piece(cps, from, at + 1, mapped)) return false;
        left.insert(left.end(), right.begin(), right.end());
        return mapped == left;
    };
    std::size_t from = 0;
    while (from < cps.size()) {
        std::size_t to = std::min(from + kPiece, cps.size());
        if (to < cps.size()) {
            while (to > from && !cut_allowed(from, to)) --to;
            if (to == from) return false;
        }
        if (!map_piece(cps, from, to, mapped)) return false;
        all.insert(all.end(), mapped.begin(), mapped.end());
        from = to;
    }
    const bool ascii = std::all_of(all.begin(), all.end(), [](std::uint32_t cp) { return cp < 0x80; });
    if (ascii) {
        for (std::uint32_t cp : all) out.push_back(static_cast<char>(cp));
        return true;
    }
    out += "xn--";
    return punycode_encode(all, out);
}

// An ASCII label that starts with "xn--" (UTS #46 processing step 4): lower-cased
// by the mapping, Punycode-decoded, and then the decoded label must be valid, that
// is, map to itself and be in NFC. That holds when converting it as a U-label
// gives back the same A-label. Appends the label to `out`.
bool check_a_label(std::string_view label, bool bidi_domain, std::string& out) {
    std::string lower(label);
    for (char& c : lower) c = ascii_lower(c);
    std::vector<std::uint32_t> code_points;
    if (!punycode_decode(std::string_view(lower).substr(4), code_points)) return false;
    // Since Unicode 15.1: an error when the result is empty or ASCII only.
    bool all_ascii = true;
    for (std::uint32_t cp : code_points) all_ascii = all_ascii && cp < 0x80;
    if (code_points.empty() || all_ascii) return false;
    std::string u_label;
    for (std::uint32_t cp : code_points) append_utf8(cp, u_label);
    if (u_label.find('\0') != std::string::npos || u_label.find('.') != std::string::npos) return false;
    std::string converted;
    if (!convert_label(u_label, bidi_domain, converted)) {
        converted.clear();
        if (!convert_long_label(u_label, bidi_domain, converted)) return false;
    }
    if (converted != lower) return false;
    out += lower;
    return true;
}

}  // namespace

bool domain_to_ascii(std::string_view domain, std::string& out) {
    if (ascii_fast_path_applies(domain)) {
        // Step 1 with the standard's shortcut: ASCII lower-casing.
        out.resize(domain.size());
        for (std::size_t i = 0; i < domain.size(); ++i) {
            const char c = domain[i];
            if (forbidden_domain(static_cast<unsigned char>(c))) return false;  // 4.
            out[i] = ascii_lower(c);
        }
        return !out.empty();  // 3.
    }
    // ASCII code points pass UTS #46 mapping unchanged (upper case aside), so a
    // forbidden one would be in the result (step 4) — except '<' and '>', which
    // NFC can compose with a following U+0338 into U+226E / U+226F. Checking
    // early also keeps NUL away from libidn2's C strings.
    for (char c : domain) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80 && u != '<' && u != '>' && forbidden_domain(u)) return false;
    }
    // U+1E9E ẞ maps to ß since Unicode 15.1; libidn2's older table maps it to "ss".
    std::string sharp_s_mapped;
    if (domain.find("\xE1\xBA\x9E") != std::string_view::npos) {
        sharp_s_mapped.assign(domain);
        for (std::size_t at; (at = sharp_s_mapped.find("\xE1\xBA\x9E")) != std::string::npos;) {
            sharp_s_mapped.replace(at, 3, "\xC3\x9F");
        }
        domain = sharp_s_mapped;
    }
    // 1-2. UTS #46 ToASCII. libidn2 is stricter than the standard (see
    // convert_label), so what it accepts for the whole domain is the result.
    if (call_idn2(std::string(domain), IDN2_NONTRANSITIONAL, out) != IDN2_OK) {
        // Otherwise label by label: the mapping works code point by code point
        // and '.' composes with nothing, so ASCII labels need only lower-casing
        // (as in the shortcut above), and the others go one by one. This also
        // keeps libidn2's DNS length limit for whole names out (VerifyDnsLength
        // is false in the standard).
        out.clear();
        bool ok = true;
        std::string label_text;
        std::string converted;
        bool first = true;
        const bool bidi_domain = may_be_bidi_domain(domain);
        for_each_label(domain, [&](std::string_view label) {
            if (!ok) return;
            if (!first) out.push_back('.');
            first = false;
            bool ascii = true;
            for (char c : label) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
            if (ascii && !starts_with_xn(label)) {
                for (char c : label) out.push_back(ascii_lower(c));
                return;
            }
            if (ascii) {
                ok = check_a_label(label, bidi_domain, out);
                return;
            }
            label_text.assign(label);
            converted.clear();
            if (!convert_label(label_text, bidi_domain, converted) &&
                !convert_long_label(label_text, bidi_domain, converted)) {
                ok = false;
                return;
            }
            out += converted;
        });
        if (!ok) return false;
    }
    if (!xn_labels_valid(out)) return false;
    // 3. Empty result.
    if (out.empty()) return false;
    // 4. Forbidden domain code points.
    for (char c : out) {
        if (forbidden_domain(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

bool parse_host(std::string_view input, bool is_opaque, std::string& out) {
    // 1. IPv6.
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return false;
        std::uint16_t address[8];
        if (!parse_ipv6(input.substr(1, input.size() - 2), address)) return false;
        out.assign(1, '[');
        serialize_ipv6(address, out);
        out.push_back(']');
        return true;
    }
    // 2. Opaque host.
    if (is_opaque) return parse_opaque_host(input, out);
    // 3. Assert: input is not the empty string.
    if (input.empty()) return false;
    // 4. Percent-decode, then UTF-8 decode without BOM. Invalid UTF-8 would become
    // U+FFFD, which UTS #46 disallows: fail right away.
    std::string decoded;
    std::string_view domain = input;
    if (input.find('%') != std::string_view::npos) {
        decoded.reserve(input.size());
        for (std::size_t i = 0; i < input.size(); ++i) {
            if (input[i] == '%' && i + 2 < input.size() + 0 && is_ascii_hex_digit(input[i + 1]) &&
                is_ascii_hex_digit(input[i + 2])) {
                decoded.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
                i += 2;
            } else {
                decoded.push_back(input[i]);
            }
        }
        domain = decoded;
    }
    if (!is_valid_utf8(domain)) return false;
    // 5-7. Domain to ASCII with beStrict = false.
    if (!domain_to_ascii(domain, out)) return false;
    // 8. IPv4 when it ends in a number.
    if (ends_in_a_number(out)) {
        std::uint32_t address;
        if (!parse_ipv4(out, address)) return false;
        serialize_ipv4(address, out);
    }
    // 9.
    return true;
}

}  // namespace quillmoor::url::detail
