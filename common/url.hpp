// A URL parser that follows the WHATWG URL Standard (https://url.spec.whatwg.org/),
// for absolute URLs and for parsing against a base. Domains go to ASCII through
// UTS #46 (libidn2). Getters return what the standard's URL API returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoor::url {

class Url {
public:
    // Serialised parts, as the standard's URL record holds them.
    std::string scheme;                  // lower case, without ':'
    std::string username;                // percent-encoded
    std::string password;                // percent-encoded
    std::optional<std::string> host;     // serialised host: domain, dotted IPv4, "[v6]", opaque or ""
    std::optional<std::uint16_t> port;   // absent when none or the scheme's default
    bool has_opaque_path = false;
    std::vector<std::string> path;       // segments (list path); one element holds an opaque path
    std::optional<std::string> query;    // without '?'
    std::optional<std::string> fragment; // without '#'

    bool is_special() const;

    // URL API getters.
    std::string href() const;      // the URL serializer
    std::string origin() const;    // "null" for opaque origins
    std::string protocol() const;  // scheme + ":"
    std::string host_and_port() const;  // the "host" getter
    std::string hostname() const;
    std::string port_text() const;      // the "port" getter
    std::string pathname() const;
    std::string search() const;
    std::string hash() const;
};

// Parses `input` (the basic URL parser without state override), against `base`
// when given. Returns nothing on failure. `input` is UTF-8; bytes that are not
// valid UTF-8 read as U+FFFD, as the Encoding Standard's UTF-8 decoder reads them.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
// The same; on failure `failure` (when given) receives a short description of what
// stopped the parser, in the user's language.
std::optional<Url> parse(std::string_view input, const Url* base, std::string* failure);

}  // namespace quillmoor::url
