// Which document a page message comes from, decided by what the host navigated to
// rather than by the address the page shows: a page can rewrite its own address
// (pushState, replaceState, a fragment) without becoming another document, so the
// address it reports at the time of a message proves nothing. The URL is taken when
// a navigation starts (and again at each of its redirects) and becomes the sender's
// when that navigation commits its new document.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace quillmoor::app {

class SenderDocument {
public:
    // A top-level navigation (or a redirect of it) that the navigation policy let go.
    void navigation_starting(std::uint64_t navigation_id, std::string_view url);
    // A navigation the policy cancelled, or one that ended without a document.
    void navigation_dropped(std::uint64_t navigation_id);
    // The navigation's new document begins to load: from now on messages are its.
    // An error page, or a navigation never seen starting, is no document of ours.
    void document_committed(std::uint64_t navigation_id, bool error_page);

    // The URL of the document that sends messages now; empty when none is known,
    // which no origin check accepts.
    const std::string& url() const { return current_; }

private:
    std::map<std::uint64_t, std::string> starting_;
    std::string current_;
};

}  // namespace quillmoor::app
