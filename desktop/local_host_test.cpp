/*
 * Exercises the local host through its public functions, then the settings page's text builders
 * directly. The LocalRequest fixture supplies one server address, which the configuration script
 * and the settings page must echo, and its get helper turns a URL into a response. Parameterised
 * tables feed the origin check and the request rules one row at a time. The tests of embedded
 * files adapt to what the build contains: one is skipped when the table is empty, the other passes
 * over names that are absent.
 */
#include "desktop/local_host.hpp"

#include <gtest/gtest.h>

#include "desktop/assets.hpp"
#include "desktop/settings_page.hpp"

namespace quillmoor::desktop {
namespace {

struct OriginCase {
    const char* url;
    bool local;
};

class LocalOrigin : public testing::TestWithParam<OriginCase> {};

TEST_P(LocalOrigin, AcceptsOnlyTheTwoForms) {
    EXPECT_EQ(is_local_origin_url(GetParam().url), GetParam().local) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(Cases, LocalOrigin,
                         testing::Values(OriginCase{"https://qmapp.localhost/", true},
                                         OriginCase{"https://qmapp.localhost", true},
                                         OriginCase{"https://QMAPP.localhost/settings?x=1#y", true},
                                         OriginCase{"https://qmapp.localhost:443/settings", true},
                                         OriginCase{"qmapp://localhost/", true},
                                         OriginCase{"qmapp://localhost/assets/index.js?v=1", true},
                                         OriginCase{"https://qmapp.localhost:8443/", false},
                                         OriginCase{"qmapp://localhost:1/", false},
                                         OriginCase{"http://qmapp.localhost/", false},
                                         OriginCase{"https://user@qmapp.localhost/", false},
                                         OriginCase{"https://:pw@qmapp.localhost/", false},
                                         OriginCase{"https://qmapp.localhost.example.com/", false},
                                         OriginCase{"https://qmapp.evil/", false},
                                         OriginCase{"qmapp://qmapp.localhost/", false},
                                         OriginCase{"https://localhost/", false},
                                         OriginCase{"qmapp:localhost/", false},
                                         OriginCase{"about:blank", false},
                                         OriginCase{"", false},
                                         OriginCase{"not a url", false}));

class LocalRequest : public testing::Test {
protected:
    // The same address is written out in kConfig and in the settings page expectations, so a
    // change here has to be made there as well.
    settings::CurrentServerAddress address{"https://home.lan:8443"};

    // Request holds only views, so the text behind url and method has to live until the call
    // returns. A temporary string in the caller's expression does.
    Response get(std::string_view url, std::string_view method = "GET") {
        return handle_local_request({method, url}, address);
    }
};

TEST_F(LocalRequest, EveryResponseCarriesTheFixedHeadersInOrder) {
    // The three URLs lead to 200, 403 and 404 in turn, so a generated reply, a refusal and a miss
    // are all held to the same headers.
    for (auto* url : {"https://qmapp.localhost/desktop-config.js", "https://example.com/", "qmapp://localhost/missing"}) {
        // The response needs a name of its own: headers() returns a view into its content_type,
        // which would dangle if headers() were called on the temporary.
        auto response = get(url);
        auto headers = response.headers();
        EXPECT_EQ(headers[0].name, "Content-Type");
        EXPECT_EQ(headers[0].value, response.content_type);
        EXPECT_EQ(headers[1].name, "X-Content-Type-Options");
        EXPECT_EQ(headers[1].value, "nosniff");
        EXPECT_EQ(headers[2].name, "Cache-Control");
        EXPECT_EQ(headers[2].value, "no-store");
        EXPECT_EQ(headers[3].name, "Permissions-Policy");
        EXPECT_EQ(headers[3].value, "camera=(self), microphone=(self), display-capture=(self)");
        EXPECT_EQ(headers[4].name, "Content-Security-Policy");
        EXPECT_EQ(headers[4].value,
                  "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src "
                  "'self' data: blob:; media-src 'self' blob:; connect-src 'self' https: wss:; object-src 'none'; "
                  "frame-src 'none'; base-uri 'self'; frame-ancestors 'none'");
    }
}

struct RequestCase {
    const char* method;
    const char* url;
    int status;
    const char* content_type;
    const char* body;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// base beside the one from LocalRequest and make its members ambiguous.
class LocalRequestOutcome : public LocalRequest, public testing::WithParamInterface<RequestCase> {};

TEST_P(LocalRequestOutcome, FirstMatchingRowWins) {
    auto response = get(GetParam().url, GetParam().method);
    EXPECT_EQ(response.status, GetParam().status);
    EXPECT_EQ(response.content_type, GetParam().content_type);
    // body_bytes reads either alternative of the body, so generated and static replies compare
    // alike. An empty expected body is how the HEAD rows check that the text was dropped.
    EXPECT_EQ(response.body_bytes(), GetParam().body);
}

// The version must equal what running_version() returns, otherwise the GET rows that use this text
// fail. The JSON is compact, with no space after the colons or the comma.
constexpr const char* kConfig =
    "Object.defineProperty(window,'__QUILLMOOR_DESKTOP__',{value:Object.freeze({\"serverUrl\":\"https://home.lan:8443\","
    "\"version\":\"0.2.12\"}),writable:false});";

// The content type shows which step gave a 404: traversal forms get a bare "text/plain", while a
// failed lookup adds the charset. So "/...js" is seen to pass the traversal check and miss in the
// table. "%69ndex.html" misses because the path is not percent-decoded, "Index.html" because names
// are compared by case, and "/settings/" because the generated paths must match exactly. The
// method is compared by case as well, so "get" is refused with 403.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalRequestOutcome,
    testing::Values(
        RequestCase{"GET", "https://example.com/desktop-config.js", 403, "text/plain; charset=utf-8", "Forbidden"},
        RequestCase{"GET", "https://qmapp.localhost:8443/", 403, "text/plain; charset=utf-8", "Forbidden"},
        RequestCase{"POST", "https://qmapp.localhost/desktop-config.js", 403, "text/plain; charset=utf-8", "Forbidden"},
        RequestCase{"get", "https://qmapp.localhost/desktop-config.js", 403, "text/plain; charset=utf-8", "Forbidden"},
        RequestCase{"GET", "https://qmapp.localhost/desktop-config.js", 200, "text/javascript; charset=utf-8", kConfig},
        RequestCase{"GET", "qmapp://localhost/desktop-config.js?x#y", 200, "text/javascript; charset=utf-8", kConfig},
        RequestCase{"HEAD", "qmapp://localhost/desktop-config.js", 200, "text/javascript; charset=utf-8", ""},
        RequestCase{"GET", "https://qmapp.localhost/../index.html", 404, "text/plain", "Not found"},
        RequestCase{"GET", "qmapp://localhost/assets/../index.html", 404, "text/plain", "Not found"},
        RequestCase{"GET", "qmapp://localhost/assets/..", 404, "text/plain", "Not found"},
        RequestCase{"GET", "qmapp://localhost/a\\b.js", 404, "text/plain", "Not found"},
        RequestCase{"GET", "qmapp://localhost/...js", 404, "text/plain; charset=utf-8", "Not found"},
        RequestCase{"GET", "qmapp://localhost/%69ndex.html", 404, "text/plain; charset=utf-8", "Not found"},
        RequestCase{"GET", "qmapp://localhost/Index.html", 404, "text/plain; charset=utf-8", "Not found"},
        RequestCase{"HEAD", "qmapp://localhost/nothing", 404, "text/plain; charset=utf-8", ""},
        RequestCase{"GET", "qmapp://localhost/settings/", 404, "text/plain; charset=utf-8", "Not found"}));

TEST_F(LocalRequest, SettingsPageGetsTheConfigurationScriptAfterTheFirstHead) {
    // The query in the second URL is cut off before the path is compared, so both URLs must give
    // the same page.
    for (auto* url : {"https://qmapp.localhost/settings", "qmapp://localhost/settings?from=bar"}) {
        auto response = get(url);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.content_type, "text/html; charset=utf-8");
        std::string body(response.body_bytes());
        // The line break and the charset element directly follow "<head>" in the template, so this
        // match proves that the script is the first thing in the head.
        EXPECT_NE(body.find("<head><script src=\"/desktop-config.js\"></script>\n<meta charset=\"utf-8\">"),
                  std::string::npos);
        // The second search starts one character past the first hit and must find nothing, which
        // shows that the tag went in only once.
        EXPECT_EQ(body.find("<head><script", body.find("<head><script") + 1), std::string::npos);
        EXPECT_NE(body.find("value=\"https://home.lan:8443\""), std::string::npos);
        EXPECT_NE(body.find("<p id=\"status\" role=\"status\"></p>"), std::string::npos);
    }
}

TEST_F(LocalRequest, EmbeddedFilesAreServedInPlaceWithTheirType) {
    auto assets = embedded_assets();
    // With an empty table the request for "/" further down would get 404 and fail, so the whole
    // test is skipped.
    if (assets.empty()) GTEST_SKIP() << "this build embeds no web client";
    for (const Asset& asset : assets) {
        std::string url = "qmapp://localhost/" + std::string(asset.path);
        auto response = get(url);
        ASSERT_EQ(response.status, 200) << asset.path;
        // The very bytes of the table: no copy was made.
        EXPECT_EQ(response.body_bytes().data(), asset.body.data()) << asset.path;
        EXPECT_EQ(response.body_bytes().size(), asset.body.size()) << asset.path;
        // HEAD goes through the same lookup as GET, so the type must agree although the body is
        // gone.
        auto head = get(url, "HEAD");
        EXPECT_EQ(head.content_type, response.content_type);
        EXPECT_TRUE(head.body_bytes().empty());
        // Leading slashes are all removed.
        EXPECT_EQ(get("qmapp://localhost//" + std::string(asset.path)).body_bytes().data(), asset.body.data());
    }
    // "/" is mapped to the asset "index.html", so a table that is not empty has to contain that
    // file, and the file has to mention the configuration script by its relative name.
    auto index = get("https://qmapp.localhost/");
    ASSERT_EQ(index.status, 200);
    EXPECT_EQ(index.content_type, "text/html; charset=utf-8");
    EXPECT_NE(index.body_bytes().find("./desktop-config.js"), std::string_view::npos);
}

struct TypeCase {
    const char* path;
    const char* type;
};

TEST(ContentTypes, FollowTheExtensionExactly) {
    // The table is reached through embedded names; check the mapping on names the
    // build is sure to produce and on the fallback.
    const TypeCase cases[] = {{"index.html", "text/html; charset=utf-8"},
                              {"boot.js", "text/javascript; charset=utf-8"},
                              {"themes.css", "text/css; charset=utf-8"},
                              {"quillmoor.svg", "image/svg+xml"},
                              {"manifest.webmanifest", "application/json"}};
    settings::CurrentServerAddress address("https://home.lan");
    for (const auto& entry : cases) {
        bool embedded = false;
        // An absent file would be answered with the 404's own content type and fail the comparison
        // below, so presence is established first.
        for (const Asset& asset : embedded_assets()) embedded = embedded || asset.path == entry.path;
        if (!embedded) continue;
        auto response = handle_local_request({"GET", "qmapp://localhost/" + std::string(entry.path)}, address);
        EXPECT_EQ(response.content_type, entry.type) << entry.path;
    }
}

TEST(SettingsPage, EscapesFillInsAndKeepsThePlaceholder) {
    // The address contains all five characters that html_escape replaces. A raw double quote would
    // end the value attribute early. The status passes through the same function, so its "<b>" has
    // to show as text and not become an element.
    std::string page = render_settings_page("https://a.lan/?q=\"<&>'", "Ошибка <b>");
    EXPECT_NE(page.find("value=\"https://a.lan/?q=&quot;&lt;&amp;&gt;&#39;\""), std::string::npos);
    EXPECT_NE(page.find("placeholder=\"" + std::string(settings::default_server_origin()) + "\""), std::string::npos);
    EXPECT_NE(page.find("role=\"status\">Ошибка &lt;b&gt;</p>"), std::string::npos);
    EXPECT_TRUE(page.starts_with("<!doctype html>\n<html lang=\"ru\">"));
    for (auto* part : {"<title>Quillmoor QM</title>", "<div class=\"mark\">QM</div><h1>Quillmoor</h1>",
                       "<form id=\"connect\">", "<label for=\"server\">HTTPS-адрес сервера</label>",
                       "autocomplete=\"url\" required>", "<button type=\"submit\">Подключиться</button>",
                       "<p class=\"hint\">Настройки сервера сохраняются на этом компьютере.</p>"})
        EXPECT_NE(page.find(part), std::string::npos) << part;
    // The same origin in the field still leaves the placeholder in place.
    std::string same = render_settings_page(settings::default_server_origin(), "");
    EXPECT_NE(same.find("placeholder=\"" + std::string(settings::default_server_origin()) + "\""), std::string::npos);
}

TEST(SettingsPage, HtmlEscapeReplacesAmpersandFirst) {
    // The ampersand of an existing "&lt;" is escaped to give "&amp;lt;", while the entities
    // produced for the other characters keep theirs. Escaping "&" after them would turn "&quot;"
    // into "&amp;quot;".
    EXPECT_EQ(html_escape("&lt;\"'<>"), "&amp;lt;&quot;&#39;&lt;&gt;");
    // The bytes of non-ASCII UTF-8 letters never equal one of the five ASCII characters, so such
    // text comes out unchanged.
    EXPECT_EQ(html_escape("Сервер"), "Сервер");
}

TEST(SettingsPage, StatusScriptShowsTextLiterally) {
    // Quotes, the backslash and the line break must come back as escapes. A raw line break inside
    // a JavaScript string literal is a syntax error, and the status would then not change at all.
    EXPECT_EQ(status_script("Не удалось: \"C:\\x\"\n"),
              "document.getElementById('status').textContent=\"Не удалось: \\\"C:\\\\x\\\"\\n\";");
}

}  // namespace
}  // namespace quillmoor::desktop
