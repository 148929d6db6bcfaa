/*
 * Puts a content policy inside an HTML document. with_policy_meta walks over the constructs
 * allowed before the head, one per turn of its loop, and returns nothing at the first one it does
 * not accept. The element it inserts comes from meta_element, which filters the policy through
 * meta_policy and escapes the result; policy_failure_document uses the same element. The functions
 * share no state and work on byte offsets into the caller's text.
 */
#include "desktop/policy_meta.hpp"

#include <cctype>
#include <cstddef>

namespace quillmoor::desktop {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view prefix) {
    // The first test protects the subtraction: the sizes are unsigned, so with at beyond the end
    // the difference would wrap to a huge number and the read would run out of bounds.
    if (at > text.size() || text.size() - at < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // std::tolower is undefined for negative char values other than EOF, hence the unsigned
        // char. Only the text is folded, so the prefix must be given in lower case.
        const auto c = static_cast<unsigned char>(text[at + i]);
        if (std::tolower(c) != static_cast<unsigned char>(prefix[i])) return false;
    }
    return true;
}

// True when a tag named `name` (lower case) starts at `at`: "<name" followed by white
// space, "/" or ">" (so "<header" is not "<head").
bool is_start_tag(std::string_view html, std::size_t at, std::string_view name) {
    if (!starts_with_nocase(html, at, "<") || !starts_with_nocase(html, at + 1, name)) return false;
    // A name cut off by the end of the text, as in "<html><head", is not a start tag.
    const std::size_t after = at + 1 + name.size();
    return after < html.size() && (is_space(html[after]) || html[after] == '>' || html[after] == '/');
}

// The end of the markup construct at `at` ("<!--…-->" or "<…>"), past its last byte.
std::optional<std::size_t> end_of(std::string_view html, std::size_t at, std::string_view close) {
    const std::size_t found = html.find(close, at);
    if (found == std::string_view::npos) return std::nullopt;
    return found + close.size();
}

// Apostrophes stay as they are, because the attribute is enclosed in double quotes.
std::string escape_attribute(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string meta_element(std::string_view policy) {
    return "<meta http-equiv=\"Content-Security-Policy\" content=\"" + escape_attribute(meta_policy(policy)) + "\">";
}

}  // namespace

std::string meta_policy(std::string_view policy) {
    std::string kept;
    std::size_t start = 0;
    // When no ";" is left, end becomes the size and start then passes it, which ends the loop. For
    // "a;" one more turn runs with an empty piece, which is dropped.
    while (start <= policy.size()) {
        std::size_t end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        std::string_view directive = policy.substr(start, end - start);
        while (!directive.empty() && is_space(directive.front())) directive.remove_prefix(1);
        while (!directive.empty() && is_space(directive.back())) directive.remove_suffix(1);
        if (!directive.empty() && !starts_with_nocase(directive, 0, "frame-ancestors")) {
            if (!kept.empty()) kept += "; ";
            kept += directive;
        }
        start = end + 1;
    }
    return kept;
}

std::optional<std::string> with_policy_meta(std::string_view html, std::string_view policy) {
    std::size_t at = 0;
    // The mark is not white space to is_space, so it is stepped over here. It stays in the result,
    // which is copied from offset 0.
    if (html.starts_with("\xEF\xBB\xBF")) at = 3;
    bool seen_html = false;
    for (;;) {
        while (at < html.size() && is_space(html[at])) ++at;
        if (at >= html.size()) return std::nullopt;
        if (html.substr(at).starts_with("<!--")) {
            const auto end = end_of(html, at + 4, "-->");
            if (!end) return std::nullopt;
            at = *end;
        } else if (!seen_html && starts_with_nocase(html, at, "<!doctype")) {
            const auto end = end_of(html, at, ">");
            if (!end) return std::nullopt;
            at = *end;
        } else if (!seen_html && is_start_tag(html, at, "html")) {
            const auto end = end_of(html, at, ">");
            if (!end) return std::nullopt;
            at = *end;
            // From here on a doctype or a second <html> tag ends in the refusal below, while
            // comments are still stepped over.
            seen_html = true;
        } else if (is_start_tag(html, at, "head")) {
            const auto end = end_of(html, at, ">");
            if (!end) return std::nullopt;
            std::string out;
            // Only an estimate: escaping can lengthen the policy, and the string then grows as
            // needed.
            out.reserve(html.size() + policy.size() + 64);
            out.append(html.substr(0, *end));
            out += meta_element(policy);
            out.append(html.substr(*end));
            return out;
        } else {
            // Anything else (text, a script, a style sheet, a <body>) would come
            // before the policy, or open a head of its own that the policy misses.
            return std::nullopt;
        }
    }
}

std::string policy_failure_document(std::string_view policy) {
    return "<!doctype html><html lang=\"ru\"><head>" + meta_element(policy) +
           "<meta charset=\"utf-8\"><title>Quillmoor</title></head><body>"
           "<p>Не удалось открыть страницу: к ней нельзя применить политику безопасности.</p>"
           "</body></html>";
}

}  // namespace quillmoor::desktop
