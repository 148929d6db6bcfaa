// The local asset host: answers every request of the local origin from the
// embedded asset table, with the fixed security headers.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <variant>

#include "settings/settings.hpp"

namespace quillmoor::desktop {

inline constexpr std::string_view kStartUrl = "https://qmapp.localhost/";
inline constexpr std::string_view kSettingsUrl = "https://qmapp.localhost/settings";

struct Header {
    std::string_view name;
    std::string_view value;
};

struct Response {
    int status = 200;
    std::string content_type;
    // Embedded files are referenced in place (static data); generated bodies are owned.
    std::variant<std::string_view, std::string> body;
    // Content-Type, X-Content-Type-Options, Cache-Control, Permissions-Policy,
    // Content-Security-Policy, in this order.
    std::array<Header, 5> headers() const;

    std::string_view body_bytes() const {
        if (auto* view = std::get_if<std::string_view>(&body)) return *view;
        return std::get<std::string>(body);
    }
};

struct Request {
    std::string_view method;
    std::string_view url;   // the full request URL
};

// True only for a URL of the local origin: "https://qmapp.localhost" or its
// alternative form "qmapp://localhost", without credentials or port.
bool is_local_origin_url(std::string_view url);

Response handle_local_request(const Request& request, const settings::CurrentServerAddress& address);

Response desktop_response(int status, std::string_view content_type, std::variant<std::string_view, std::string> body);

// Object.defineProperty(window,'__QUILLMOOR_DESKTOP__',...) with serverUrl and version.
std::string configuration_script(std::string_view server_origin);

}  // namespace quillmoor::desktop
