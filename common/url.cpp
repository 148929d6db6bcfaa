// The basic URL parser, the URL serializer and the URL API getters of the WHATWG
// URL Standard (https://url.spec.whatwg.org/, sections 4.4, 4.5 and 6.1). Comments
// name the standard's states and steps. Host parsing is in url_host.cpp.
//
// The parser works on UTF-8 bytes. Every code point the state machine looks at is
// ASCII, and every percent-encode set holds all bytes of 0x80 and above, so encoding
// byte by byte equals the standard's "UTF-8 percent-encode" of each code point.
// Input that is not valid UTF-8 is first decoded as the Encoding Standard's UTF-8
// decoder does (U+FFFD for each maximal invalid subpart), which makes the input the
// scalar value string the standard expects.
#include "common/url.hpp"

#include <cstddef>
#include <string>
#include <utility>

#include "common/url_internal.hpp"

namespace quillmoor::url {

namespace detail {
namespace {

constexpr EncodeSet make_c0_control_set() {
    EncodeSet set{};
    for (std::size_t i = 0; i < set.size(); ++i) set[i] = i < 0x20 || i > 0x7E;
    return set;
}

constexpr EncodeSet with(EncodeSet set, std::string_view extra) {
    for (char c : extra) set[static_cast<unsigned char>(c)] = true;
    return set;
}

}  // namespace

// C0 control percent-encode set: C0 controls and all code points above U+007E.
constexpr EncodeSet kC0ControlSet = make_c0_control_set();
// Fragment: C0 control set and space, ", <, >, `.
constexpr EncodeSet kFragmentSet = with(kC0ControlSet, " \"<>`");
// Query: C0 control set and space, ", #, <, >.
constexpr EncodeSet kQuerySet = with(kC0ControlSet, " \"#<>");
// Special-query: query set and '.
constexpr EncodeSet kSpecialQuerySet = with(kQuerySet, "'");
// Path: query set and ?, ^, `, {, }.
constexpr EncodeSet kPathSet = with(kQuerySet, "?^`{}");
// Userinfo: path set and /, :, ;, =, @, [ to ^, |.
constexpr EncodeSet kUserinfoSet = with(kPathSet, "/:;=@[\\]^|");

}  // namespace detail

namespace {

using detail::append_encoded;

// Special schemes and their default ports (section 4.1).
enum class Scheme { Other, Ftp, File, Http, Https, Ws, Wss };

Scheme classify(std::string_view scheme) {
    switch (scheme.size()) {
    case 2:
        if (scheme == "ws") return Scheme::Ws;
        break;
    case 3:
        if (scheme == "ftp") return Scheme::Ftp;
        if (scheme == "wss") return Scheme::Wss;
        break;
    case 4:
        if (scheme == "http") return Scheme::Http;
        if (scheme == "file") return Scheme::File;
        break;
    case 5:
        if (scheme == "https") return Scheme::Https;
        break;
    default:
        break;
    }
    return Scheme::Other;
}

int default_port(Scheme scheme) {
    switch (scheme) {
    case Scheme::Ftp: return 21;
    case Scheme::Http: return 80;
    case Scheme::Https: return 443;
    case Scheme::Ws: return 80;
    case Scheme::Wss: return 443;
    default: return -1;
    }
}

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char to_lower(int c) {
    return static_cast<char>((c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c);
}

// A Windows drive letter: an ASCII alpha followed by ':' or '|' (section 4.2).
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// "Starts with a Windows drive letter".
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_alpha(s[0]) || (s[1] != ':' && s[1] != '|')) return false;
    if (s.size() == 2) return true;
    const char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_dot_2e(std::string_view s, std::size_t i) {
    return s[i] == '%' && s[i + 1] == '2' && (s[i + 2] == 'e' || s[i + 2] == 'E');
}
// Single-dot URL path segment: "." or "%2e" (ASCII case-insensitive).
bool is_single_dot(std::string_view s) {
    return (s.size() == 1 && s[0] == '.') || (s.size() == 3 && is_dot_2e(s, 0));
}
// Double-dot URL path segment: "..", ".%2e", "%2e." or "%2e%2e".
bool is_double_dot(std::string_view s) {
    switch (s.size()) {
    case 2: return s[0] == '.' && s[1] == '.';
    case 4: return (s[0] == '.' && is_dot_2e(s, 1)) || (is_dot_2e(s, 0) && s[3] == '.');
    case 6: return is_dot_2e(s, 0) && is_dot_2e(s, 3);
    default: return false;
    }
}

// The Encoding Standard's UTF-8 decode (with replacement), re-encoded as UTF-8.
std::string replace_invalid_utf8(std::string_view s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
        const detail::Utf8Sequence sequence = detail::utf8_sequence_at(s, i);
        // The maximal subpart becomes one U+FFFD; the offending byte is read again.
        out.append(sequence.valid ? s.substr(i, sequence.length) : kReplacement);
        i += sequence.length;
    }
    return out;
}

enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

constexpr int kEof = -1;

// "Shorten a URL's path" (section 4.2).
void shorten_path(Url& url, Scheme scheme) {
    auto& path = url.path;
    if (scheme == Scheme::File && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
        return;
    }
    if (!path.empty()) path.pop_back();
}

// The basic URL parser without encoding or state override (section 4.4).
std::optional<Url> basic_parse(std::string_view input, const Url* base, std::string* failure) {
    // A failure names the validation error that stopped the parser.
    auto failed = [failure](std::string_view why) -> std::optional<Url> {
        if (failure != nullptr) failure->assign(why);
        return std::nullopt;
    };
    auto host_failed = [&failed](std::string_view host_text) {
        return failed(host_text.starts_with('[') ? "некорректный адрес IPv6 в квадратных скобках"
                                                 : "недопустимое имя хоста");
    };
    Url url;
    Scheme scheme = Scheme::Other;
    bool special = false;
    auto set_scheme_kind = [&] {
        scheme = classify(url.scheme);
        special = scheme != Scheme::Other;
    };

    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    State state = State::SchemeStart;
    const auto n = static_cast<std::ptrdiff_t>(input.size());

    // "remaining" is the substring after the pointer.
    auto remaining_starts_with = [&](std::ptrdiff_t pointer, char c) {
        return pointer + 1 < n && input[static_cast<std::size_t>(pointer + 1)] == c;
    };
    auto from = [&](std::ptrdiff_t pointer) {
        return input.substr(static_cast<std::size_t>(pointer));
    };
    // '?' starts the query and '#' the fragment, each empty.
    auto start_query_or_fragment = [&](int delimiter) {
        if (delimiter == '?') {
            url.query.emplace();
            state = State::Query;
        } else {
            url.fragment.emplace();
            state = State::Fragment;
        }
    };
    // url's username, password, host and port become base's.
    auto copy_base_authority = [&] {
        url.username = base->username;
        url.password = base->password;
        url.host = base->host;
        url.port = base->port;
    };
    // Host-parses the buffer into url's host and empties the buffer. On failure
    // the buffer stays, for the failure's text.
    auto take_host = [&](bool is_opaque) {
        std::string host;
        if (!detail::parse_host(buffer, is_opaque, host)) return false;
        url.host = std::move(host);
        buffer.clear();
        return true;
    };

    for (std::ptrdiff_t pointer = 0;; ++pointer) {
        const int c = pointer < n ? static_cast<unsigned char>(input[static_cast<std::size_t>(pointer)]) : kEof;
        switch (state) {
        case State::SchemeStart:
            // 1. ASCII alpha: lower-case into buffer, scheme state.
            if (is_alpha(c)) {
                buffer.push_back(to_lower(c));
                state = State::Scheme;
            } else {
                // 2. No state override: no scheme state, decrease pointer.
                state = State::NoScheme;
                --pointer;
            }
            break;

        case State::Scheme:
            if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                // 1. Append lower-cased.
                buffer.push_back(to_lower(c));
            } else if (c == ':') {
                // 2.2. url's scheme = buffer; 2.4. buffer = "".
                url.scheme.swap(buffer);
                buffer.clear();
                set_scheme_kind();
                if (scheme == Scheme::File) {
                    // 2.5. file state.
                    state = State::File;
                } else if (special && base != nullptr && base->scheme == url.scheme) {
                    // 2.6. Same special scheme as base.
                    state = State::SpecialRelativeOrAuthority;
                } else if (special) {
                    // 2.7.
                    state = State::SpecialAuthoritySlashes;
                } else if (remaining_starts_with(pointer, '/')) {
                    // 2.8.
                    state = State::PathOrAuthority;
                    ++pointer;
                } else {
                    // 2.9. An opaque path (empty string).
                    url.has_opaque_path = true;
                    url.path.assign(1, std::string());
                    state = State::OpaquePath;
                }
            } else {
                // 3. Start over in the no scheme state.
                buffer.clear();
                state = State::NoScheme;
                pointer = -1;
            }
            break;

        case State::NoScheme:
            if (base == nullptr || (base->has_opaque_path && c != '#')) {
                // 1. Missing scheme, non-relative URL.
                return failed("нет схемы (например, «https://»)");
            } else if (base->has_opaque_path && c == '#') {
                // 2. Fragment-only reference against an opaque-path base.
                url.scheme = base->scheme;
                set_scheme_kind();
                url.has_opaque_path = true;
                url.path = base->path;
                url.query = base->query;
                url.fragment.emplace();
                state = State::Fragment;
            } else if (base->scheme != "file") {
                // 3.
                state = State::Relative;
                --pointer;
            } else {
                // 4.
                state = State::File;
                --pointer;
            }
            break;

        case State::SpecialRelativeOrAuthority:
            if (c == '/' && remaining_starts_with(pointer, '/')) {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++pointer;
            } else {
                state = State::Relative;
                --pointer;
            }
            break;

        case State::PathOrAuthority:
            if (c == '/') {
                state = State::Authority;
            } else {
                state = State::Path;
                --pointer;
            }
            break;

        case State::Relative:
            // 2. url's scheme = base's scheme.
            url.scheme = base->scheme;
            set_scheme_kind();
            if (c == '/' || (special && c == '\\')) {
                // 3-4.
                state = State::RelativeSlash;
            } else {
                // 5.1. Copy everything but the fragment from base.
                copy_base_authority();
                url.path = base->path;
                url.query = base->query;
                if (c == '?' || c == '#') {
                    // 5.2-3.
                    start_query_or_fragment(c);
                } else if (c != kEof) {
                    // 5.4. Relative path: drop query, shorten path.
                    url.query.reset();
                    shorten_path(url, scheme);
                    state = State::Path;
                    --pointer;
                }
            }
            break;

        case State::RelativeSlash:
            if (special && (c == '/' || c == '\\')) {
                state = State::SpecialAuthorityIgnoreSlashes;
            } else if (c == '/') {
                state = State::Authority;
            } else {
                // 3. Take base's authority.
                copy_base_authority();
                state = State::Path;
                --pointer;
            }
            break;

        case State::SpecialAuthoritySlashes:
            state = State::SpecialAuthorityIgnoreSlashes;
            if (c == '/' && remaining_starts_with(pointer, '/')) {
                ++pointer;
            } else {
                --pointer;
            }
            break;

        case State::SpecialAuthorityIgnoreSlashes:
            if (c != '/' && c != '\\') {
                state = State::Authority;
                --pointer;
            }
            break;

        case State::Authority:
            if (c == '@') {
                // 1.1. A second '@' becomes part of the credentials.
                if (at_sign_seen) buffer.insert(0, "%40");
                at_sign_seen = true;
                // 1.3. Split at the first ':', userinfo percent-encode set.
                for (char b : buffer) {
                    if (b == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    append_encoded(password_token_seen ? url.password : url.username,
                                   static_cast<unsigned char>(b), detail::kUserinfoSet);
                }
                buffer.clear();
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                // 2.1. Credentials without a host.
                if (at_sign_seen && buffer.empty()) return failed("логин или пароль без имени хоста");
                // 2.2. Go back to the start of the host.
                pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                buffer.clear();
                state = State::Host;
            } else {
                buffer.push_back(static_cast<char>(c));
            }
            break;

        case State::Host:
            if (c == ':' && !inside_brackets) {
                // 2. A port follows.
                if (buffer.empty()) return failed("нет имени хоста");
                if (!take_host(!special)) return host_failed(buffer);
                state = State::Port;
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                // 3.
                --pointer;
                if (special && buffer.empty()) return failed("нет имени хоста");
                if (!take_host(!special)) return host_failed(buffer);
                state = State::PathStart;
            } else {
                // 4.
                if (c == '[') inside_brackets = true;
                if (c == ']') inside_brackets = false;
                buffer.push_back(static_cast<char>(c));
            }
            break;

        case State::Port:
            if (is_digit(c)) {
                buffer.push_back(static_cast<char>(c));
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                if (!buffer.empty()) {
                    // 2.1.1-2. Decimal value, at most 2^16 − 1.
                    long port = 0;
                    for (char d : buffer) {
                        port = port * 10 + (d - '0');
                        if (port > 65535) return failed("порт больше 65535");
                    }
                    // 2.1.3. The scheme's default port becomes null.
                    if (port == default_port(scheme)) {
                        url.port.reset();
                    } else {
                        url.port = static_cast<std::uint16_t>(port);
                    }
                    buffer.clear();
                }
                // 2.3.
                state = State::PathStart;
                --pointer;
            } else {
                // 3.
                return failed("недопустимый символ в номере порта");
            }
            break;

        case State::File:
            // 1-2. Scheme "file", host the empty string.
            url.scheme = "file";
            set_scheme_kind();
            url.host.emplace();
            if (c == '/' || c == '\\') {
                // 3.
                state = State::FileSlash;
            } else if (base != nullptr && base->scheme == "file") {
                // 4.1. Inherit host, path and query from base.
                url.host = base->host;
                url.path = base->path;
                url.query = base->query;
                if (c == '?' || c == '#') {
                    // 4.2-3.
                    start_query_or_fragment(c);
                } else if (c != kEof) {
                    // 4.4.
                    url.query.reset();
                    if (!starts_with_windows_drive_letter(from(pointer))) {
                        shorten_path(url, scheme);
                    } else {
                        url.path.clear();
                    }
                    state = State::Path;
                    --pointer;
                }
            } else {
                // 5.
                state = State::Path;
                --pointer;
            }
            break;

        case State::FileSlash:
            if (c == '/' || c == '\\') {
                state = State::FileHost;
            } else {
                if (base != nullptr && base->scheme == "file") {
                    // 2.1.1-2. Base's host; base's drive letter unless input has one.
                    url.host = base->host;
                    if (!starts_with_windows_drive_letter(from(pointer)) && !base->path.empty() &&
                        is_normalized_windows_drive_letter(base->path[0])) {
                        url.path.push_back(base->path[0]);
                    }
                }
                state = State::Path;
                --pointer;
            }
            break;

        case State::FileHost:
            if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                --pointer;
                if (is_windows_drive_letter(buffer)) {
                    // 1.1. "file://C:" — the buffer becomes the first path segment.
                    state = State::Path;
                } else if (buffer.empty()) {
                    // 1.2.
                    url.host.emplace();
                    state = State::PathStart;
                } else {
                    // 1.3. Host parse; "localhost" becomes the empty host.
                    if (!take_host(false)) return host_failed(buffer);
                    if (url.host == "localhost") url.host->clear();
                    state = State::PathStart;
                }
            } else {
                buffer.push_back(static_cast<char>(c));
            }
            break;

        case State::PathStart:
            if (special) {
                // 1.
                state = State::Path;
                if (c != '/' && c != '\\') --pointer;
            } else if (c == '?' || c == '#') {
                // 2-3.
                start_query_or_fragment(c);
            } else if (c != kEof) {
                // 4.
                state = State::Path;
                if (c != '/') --pointer;
            }
            break;

        case State::Path:
            if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                const bool slash = c == '/' || (special && c == '\\');
                if (is_double_dot(buffer)) {
                    // 1.2. ".." removes the last segment.
                    shorten_path(url, scheme);
                    if (!slash) url.path.emplace_back();
                } else if (is_single_dot(buffer)) {
                    // 1.3.
                    if (!slash) url.path.emplace_back();
                } else {
                    // 1.4. A drive letter in a file URL's first segment gets ':'.
                    if (scheme == Scheme::File && url.path.empty() && is_windows_drive_letter(buffer)) {
                        buffer[1] = ':';
                    }
                    url.path.push_back(std::move(buffer));
                }
                buffer.clear();
                if (c == '?' || c == '#') start_query_or_fragment(c);
            } else {
                // 2.3. Path percent-encode set.
                append_encoded(buffer, static_cast<unsigned char>(c), detail::kPathSet);
            }
            break;

        case State::OpaquePath:
            if (c == '?' || c == '#') {
                // An opaque path never ends in a space (whatwg/url#844 as the
                // test data of March 2025 has it): trailing spaces before the
                // query or fragment are removed. At the end of input there are
                // none, since the input's trailing spaces were trimmed.
                std::string& path = url.path[0];
                while (!path.empty() && path.back() == ' ') path.pop_back();
                start_query_or_fragment(c);
            } else if (c != kEof) {
                // C0 control percent-encode set.
                append_encoded(url.path[0], static_cast<unsigned char>(c), detail::kC0ControlSet);
            }
            break;

        case State::Query:
            // Encoding is UTF-8, so encoding each byte as it comes equals encoding
            // the buffer at '#' or the end (special-query set for special URLs).
            if (c == '#') {
                url.fragment.emplace();
                state = State::Fragment;
            } else if (c != kEof) {
                append_encoded(*url.query, static_cast<unsigned char>(c),
                               special ? detail::kSpecialQuerySet : detail::kQuerySet);
            }
            break;

        case State::Fragment:
            if (c != kEof) {
                append_encoded(*url.fragment, static_cast<unsigned char>(c), detail::kFragmentSet);
            }
            break;
        }
        if (pointer >= n) break;
    }
    return url;
}

// ':' and the port, when there is one.
void append_port(std::string& out, const std::optional<std::uint16_t>& port) {
    if (!port) return;
    out.push_back(':');
    out += std::to_string(*port);
}

}  // namespace

bool Url::is_special() const { return classify(scheme) != Scheme::Other; }

std::string Url::href() const {
    // The URL serializer (section 4.5).
    std::string out;
    out.reserve(scheme.size() + (host ? host->size() : 0) + 16 + (query ? query->size() : 0) +
                (fragment ? fragment->size() : 0));
    out += scheme;
    out.push_back(':');
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) {
                out.push_back(':');
                out += password;
            }
            out.push_back('@');
        }
        out += *host;
        append_port(out, port);
    }
    // 3. "/." keeps a path that starts with an empty segment from reading as a host.
    if (!host && !has_opaque_path && path.size() > 1 && path[0].empty()) out += "/.";
    out += pathname();
    if (query) {
        out.push_back('?');
        out += *query;
    }
    if (fragment) {
        out.push_back('#');
        out += *fragment;
    }
    return out;
}

std::string Url::origin() const {
    // Section 4.7 "origin", serialised (HTML's serialization of an origin).
    const Scheme kind = classify(scheme);
    switch (kind) {
    case Scheme::Ftp:
    case Scheme::Http:
    case Scheme::Https:
    case Scheme::Ws:
    case Scheme::Wss: {
        std::string out = scheme;
        out += "://";
        if (host) out += *host;
        append_port(out, port);
        return out;
    }
    default:
        break;
    }
    if (scheme == "blob") {
        // The origin of the URL in the path when that is http(s), else opaque.
        const auto inner = parse(pathname());
        if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    }
    return "null";
}

std::string Url::protocol() const { return scheme + ":"; }

std::string Url::host_and_port() const {
    if (!host) return {};
    std::string out = *host;
    append_port(out, port);
    return out;
}

std::string Url::hostname() const { return host ? *host : std::string(); }

std::string Url::port_text() const { return port ? std::to_string(*port) : std::string(); }

std::string Url::pathname() const {
    // The URL path serializer.
    if (has_opaque_path) return path.empty() ? std::string() : path[0];
    std::string out;
    std::size_t size = 0;
    for (const auto& segment : path) size += segment.size() + 1;
    out.reserve(size);
    for (const auto& segment : path) {
        out.push_back('/');
        out += segment;
    }
    return out;
}

std::string Url::search() const {
    if (!query || query->empty()) return {};
    return "?" + *query;
}

std::string Url::hash() const {
    if (!fragment || fragment->empty()) return {};
    return "#" + *fragment;
}

std::optional<Url> parse(std::string_view input, const Url* base) {
    return parse(input, base, nullptr);
}

std::optional<Url> parse(std::string_view input, const Url* base, std::string* failure) {
    // Scalar value string: replace invalid UTF-8 as the UTF-8 decoder does.
    std::string storage;
    if (!detail::is_valid_utf8(input)) {
        storage = replace_invalid_utf8(input);
        input = storage;
    }
    // Remove leading and trailing C0 control or space.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    // Remove all ASCII tab or newline.
    if (input.find_first_of("\t\n\r") != std::string_view::npos) {
        std::string cleaned;
        cleaned.reserve(input.size());
        for (char c : input) {
            if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
        }
        storage = std::move(cleaned);
        input = storage;
    }
    return basic_parse(input, base, failure);
}

}  // namespace quillmoor::url
