/*
 * Turns a method and URL into a complete Response by going down an ordered list of rules: refusal,
 * the generated configuration script and settings page, the embedded assets, then 404.
 * handle_local_request lets answer decide the result as if for GET and empties the body afterwards
 * for HEAD. Asset bodies travel as views, while generated text is owned by the Response. The
 * current server address is fetched for each generated reply rather than kept here.
 */
#include "desktop/local_host.hpp"

#include "common/json.hpp"
#include "common/url.hpp"
#include "common/version.hpp"
#include "desktop/assets.hpp"
#include "desktop/settings_page.hpp"

namespace quillmoor::desktop {
namespace {

constexpr std::string_view kPermissionsPolicy = "camera=(self), microphone=(self), display-capture=(self)";
// The 'unsafe-inline' entries are needed by the settings page, which has an inline style block and
// an inline script. local_host_test.cpp compares the joined text in full, so the two must change
// together.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; media-src 'self' blob:; connect-src 'self' https: wss:; object-src 'none'; "
    "frame-src 'none'; base-uri 'self'; frame-ancestors 'none'";

constexpr std::string_view kPlainUtf8 = "text/plain; charset=utf-8";
constexpr std::string_view kJavaScript = "text/javascript; charset=utf-8";
constexpr std::string_view kHtml = "text/html; charset=utf-8";

struct ContentType {
    std::string_view extension;
    std::string_view type;
};

constexpr ContentType kContentTypes[] = {
    {"html", kHtml},
    {"js", kJavaScript},
    {"css", "text/css; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"ico", "image/x-icon"},
    {"json", "application/json"},
    {"webmanifest", "application/json"},
    {"woff2", "font/woff2"},
};

std::string_view content_type_for(std::string_view path) {
    // "assets/index.js" gives "js". Without a dot the whole path is taken as the extension, and a
    // dot in a directory counts too: "a.b/c" gives "b/c", which matches no row.
    auto dot = path.rfind('.');
    std::string_view extension = dot == std::string_view::npos ? path : path.substr(dot + 1);
    for (const auto& entry : kContentTypes)
        if (entry.extension == extension) return entry.type;
    return "application/octet-stream";
}

// The request path: after the authority, before any query or fragment, "/" when
// empty. Taken from the raw text so that it arrives without percent-decoding.
std::string_view request_path(std::string_view url) {
    auto scheme_end = url.find("://");
    std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
    auto path_start = rest.find_first_of("/?#");
    if (path_start == std::string_view::npos || rest[path_start] != '/') return "/";
    rest.remove_prefix(path_start);
    return rest.substr(0, rest.find_first_of("?#"));
}

bool has_dot_dot_segment(std::string_view path) {
    while (true) {
        auto slash = path.find('/');
        // Whole segments are compared, so "...js" passes and "assets/.." is caught. This test must
        // precede the end check, because the last segment has no slash after it; substr with npos
        // then takes all that is left.
        if (path.substr(0, slash) == "..") return true;
        if (slash == std::string_view::npos) return false;
        path.remove_prefix(slash + 1);
    }
}

Response answer(const Request& request, const settings::CurrentServerAddress& address) {
    // 1. Only plain reads of the local origin.
    if (!is_local_origin_url(request.url) || (request.method != "GET" && request.method != "HEAD"))
        return desktop_response(403, kPlainUtf8, std::string_view("Forbidden"));

    std::string_view path = request_path(request.url);
    // 3. and 4. The generated resources (the address is copied once, under its lock).
    if (path == "/desktop-config.js") return desktop_response(200, kJavaScript, configuration_script(address.get()));
    if (path == "/settings") {
        std::string page = render_settings_page(address.get(), "");
        // The offset 6 is the length of "<head>", which puts the tag ahead of the page's own
        // scripts. The template's "<head>" stands before the filled-in address, so the first match
        // is the template's.
        if (auto head = page.find("<head>"); head != std::string::npos)
            page.insert(head + 6, "<script src=\"/desktop-config.js\"></script>");
        return desktop_response(200, kHtml, std::move(page));
    }

    // 5. The relative path.
    std::string_view relative = path;
    if (path == "/") {
        relative = "index.html";
    } else {
        while (relative.starts_with('/')) relative.remove_prefix(1);
    }
    // 6. Traversal forms are refused before any lookup.
    if (relative.find('\\') != std::string_view::npos || has_dot_dot_segment(relative))
        return desktop_response(404, "text/plain", std::string_view("Not found"));
    // 7. The embedded table.
    for (const Asset& asset : embedded_assets())
        if (asset.path == relative) return desktop_response(200, content_type_for(relative), asset.body);
    return desktop_response(404, kPlainUtf8, std::string_view("Not found"));
}

}  // namespace

// The Content-Type value is a view into this Response's own string, so the array must not be used
// once the Response is gone.
std::array<Header, 5> Response::headers() const {
    return {Header{"Content-Type", content_type},
            Header{"X-Content-Type-Options", "nosniff"},
            Header{"Cache-Control", "no-store"},
            Header{"Permissions-Policy", kPermissionsPolicy},
            Header{"Content-Security-Policy", kContentSecurityPolicy}};
}

bool is_local_origin_url(std::string_view text) {
    // Either form's exact serialisation up to the path: whatever follows, the parser's
    // path, query and fragment states cannot fail or change the host, so the answer is
    // known without a full parse (every asset request takes this way).
    if (text.starts_with("qmapp://localhost/") || text.starts_with("https://qmapp.localhost/")) return true;
    auto url = url::parse(text);
    if (!url) return false;
    if (!url->username.empty() || !url->password.empty() || url->port) return false;
    if (!url->host) return false;
    return (url->scheme == "qmapp" && *url->host == "localhost") ||
           (url->scheme == "https" && *url->host == "qmapp.localhost");
}

Response handle_local_request(const Request& request, const settings::CurrentServerAddress& address) {
    Response response = answer(request, address);
    // 8. HEAD keeps status and headers, with an empty body.
    if (request.method == "HEAD") response.body = std::string_view();
    return response;
}

// Callers wrap literal bodies in std::string_view because a char pointer converts equally well to
// both variant alternatives and would not compile. A view passed here must refer to bytes that
// outlive the Response.
Response desktop_response(int status, std::string_view content_type, std::variant<std::string_view, std::string> body) {
    Response response;
    response.status = status;
    response.content_type = std::string(content_type);
    response.body = std::move(body);
    return response;
}

// The new property is also non-configurable by default, so running the script twice in one window
// throws a TypeError the second time.
std::string configuration_script(std::string_view server_origin) {
    json::Value config = json::Value::object();
    config["serverUrl"] = std::string(server_origin);
    config["version"] = std::string(running_version());
    return "Object.defineProperty(window,'__QUILLMOOR_DESKTOP__',{value:Object.freeze(" + json::write_compact(config) +
           "),writable:false});";
}

}  // namespace quillmoor::desktop
