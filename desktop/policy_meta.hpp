// The Content-Security-Policy as a <meta> element: the engine cannot attach response
// headers to custom-scheme replies, so every HTML document carries its policy inside.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmoor::desktop {

// The header's directives that a <meta> element can carry (frame-ancestors is
// ignored there), in their order, joined by "; ".
[[nodiscard]] std::string meta_policy(std::string_view policy);

// The document with the policy's <meta> element right after its <head> start tag.
// Nothing when the policy cannot be put ahead of every element that can run or load
// something: the head start tag must come first, after no more than a byte order
// mark, white space, comments, the doctype and the <html> start tag.
[[nodiscard]] std::optional<std::string> with_policy_meta(std::string_view html, std::string_view policy);

// The document served in place of one that cannot carry the policy: it has the
// policy itself and says why the page is not shown.
[[nodiscard]] std::string policy_failure_document(std::string_view policy);

}  // namespace quillmoor::desktop
