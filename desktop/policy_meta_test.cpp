// The policy <meta> element: where it goes, and the documents that cannot have it.
#include "desktop/policy_meta.hpp"

#include <gtest/gtest.h>

#include <string>

#include "desktop/local_host.hpp"
#include "settings/settings.hpp"

namespace quillmoor::desktop {
namespace {

// frame-ancestors stands in the middle, so removing it must leave its neighbours joined by a
// single "; ".
constexpr std::string_view kPolicy = "default-src 'self'; frame-ancestors 'none'; img-src 'self' data:";
constexpr std::string_view kMeta =
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'; img-src 'self' data:\">";

TEST(PolicyMeta, KeepsEveryDirectiveButFrameAncestors) {
    EXPECT_EQ(meta_policy(kPolicy), "default-src 'self'; img-src 'self' data:");
    // The doubled ";" makes an empty piece, which vanishes. Outer spaces are trimmed, the one
    // inside "a b" stays, and the upper-case name is still recognised.
    EXPECT_EQ(meta_policy(" a b ;;  FRAME-ANCESTORS x; c "), "a b; c");
    EXPECT_EQ(meta_policy(""), "");
}

struct Placement {
    const char* name;
    std::string html;
    std::string expected;  // empty: refused
};

// 20007 bytes in all: 4 for the opener, 20000 of filling and 3 for the closer. A search limited to
// the start of the document would miss the head behind it.
std::string big_comment() { return "<!--" + std::string(20000, 'x') + "-->"; }

TEST(PolicyMeta, GoesRightAfterTheHeadStartTagOrNowhere) {
    const std::string meta(kMeta);
    // A "<head>" inside a comment must not receive the element; the real tag after it does. In the
    // refused rows a later "<head>" does not help, since the walk stops at the first construct
    // that it does not accept.
    const Placement cases[] = {
        {"plain", "<!doctype html><html><head><title>t</title>",
         "<!doctype html><html><head>" + meta + "<title>t</title>"},
        {"upper case, attributes, white space", "\n<!DOCTYPE html>\n<HTML lang=\"ru\">\n  <HEAD id=\"h\">\n<script>",
         "\n<!DOCTYPE html>\n<HTML lang=\"ru\">\n  <HEAD id=\"h\">" + meta + "\n<script>"},
        {"no doctype, no html tag", "<head>x", "<head>" + meta + "x"},
        {"byte order mark and comments", "\xEF\xBB\xBF<!-- a --><!doctype html><!-- <head> --><html><head>",
         "\xEF\xBB\xBF<!-- a --><!doctype html><!-- <head> --><html><head>" + meta},
        {"head start tag far past the first 4096 bytes", "<!doctype html>" + big_comment() + "<html><head>",
         "<!doctype html>" + big_comment() + "<html><head>" + meta},
        {"no head at all", "<!doctype html><html><body>hi</body></html>", ""},
        {"<header> is not <head>", "<!doctype html><html><header><head>", ""},
        {"a script before the head", "<!doctype html><html><script>alert(1)</script><head>", ""},
        {"text before the head", "<!doctype html>hello<head>", ""},
        {"unclosed comment", "<!-- <head>", ""},
        {"unclosed head tag", "<html><head", ""},
        {"empty", "", ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto out = with_policy_meta(test.html, kPolicy);
        if (test.expected.empty()) {
            // The streamed *out is evaluated only when the check fails, which is when a value
            // exists.
            EXPECT_FALSE(out.has_value()) << *out;
        } else {
            // ASSERT leaves the test here, because reading *out from an empty optional would be
            // undefined.
            ASSERT_TRUE(out.has_value());
            EXPECT_EQ(*out, test.expected);
        }
    }
}

TEST(PolicyMeta, QuotesInThePolicyCannotEndTheAttribute) {
    const auto out = with_policy_meta("<head>", "script-src \"x\" <y>&");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out,
              "<head><meta http-equiv=\"Content-Security-Policy\" content=\"script-src &quot;x&quot; &lt;y&gt;&amp;\">");
}

TEST(PolicyMeta, TheFailureDocumentCarriesThePolicyItself) {
    const std::string document = policy_failure_document(kPolicy);
    // The failure document is fed back in to show that its own opening meets the placement rules.
    const auto again = with_policy_meta(document, kPolicy);
    EXPECT_TRUE(again.has_value());
    // This looks in the first document, not in the result of the second pass, so the element found
    // is the one policy_failure_document wrote.
    EXPECT_NE(document.find(kMeta), std::string::npos);
    EXPECT_NE(document.find("политику безопасности"), std::string::npos);
}

// Every HTML document the local host serves can carry the policy.
TEST(PolicyMeta, EveryServedDocumentTakesThePolicy) {
    settings::CurrentServerAddress address("https://voice.example");
    // "/" and "/index.html" both come from the embedded table, so this test needs a build that
    // embeds the web client. "/settings" is generated in any build.
    for (const char* path : {"/", "/index.html", "/settings"}) {
        SCOPED_TRACE(path);
        const Response response = handle_local_request({"GET", std::string("https://qmapp.localhost") + path}, address);
        ASSERT_EQ(response.status, 200);
        ASSERT_TRUE(response.content_type.starts_with("text/html"));
        // The view stays valid after the loop, although the header array is gone by then, because
        // it refers to a constant in local_host.cpp.
        std::string_view policy;
        for (const auto& header : response.headers()) {
            if (header.name == "Content-Security-Policy") policy = header.value;
        }
        ASSERT_FALSE(policy.empty());
        const auto out = with_policy_meta(response.body_bytes(), policy);
        ASSERT_TRUE(out.has_value());
        EXPECT_NE(out->find("<meta http-equiv=\"Content-Security-Policy\""), std::string::npos);
    }
}

}  // namespace
}  // namespace quillmoor::desktop
