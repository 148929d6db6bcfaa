#include "app/sender_document.hpp"

#include <gtest/gtest.h>

#include "app/page_messages.hpp"

namespace quillmoor::app {
namespace {

struct Sink : EventSink {
    std::vector<ShellEvent> posted;
    bool post(ShellEvent event) override {
        posted.push_back(std::move(event));
        return true;
    }
};

TEST(SenderDocument, IsTheUrlOfTheCommittedNavigationAfterItsRedirects) {
    SenderDocument document;
    EXPECT_EQ(document.url(), "");
    document.navigation_starting(1, "https://qmapp.localhost/");
    // Not yet committed: the old document (none) still sends.
    EXPECT_EQ(document.url(), "");
    document.document_committed(1, false);
    EXPECT_EQ(document.url(), "https://qmapp.localhost/");

    document.navigation_starting(2, "https://qmapp.localhost/old");
    document.navigation_starting(2, "https://qmapp.localhost/settings");  // redirected
    document.document_committed(2, false);
    EXPECT_EQ(document.url(), "https://qmapp.localhost/settings");
}

TEST(SenderDocument, DroppedUnknownAndErrorNavigationsNeverPassForALocalDocument) {
    SenderDocument document;
    document.navigation_starting(1, "https://qmapp.localhost/settings");
    document.document_committed(1, false);

    // A cancelled navigation leaves the document as it was; its id is forgotten.
    document.navigation_starting(2, "https://qmapp.localhost/settings?x");
    document.navigation_dropped(2);
    EXPECT_EQ(document.url(), "https://qmapp.localhost/settings");
    document.document_committed(2, false);
    EXPECT_EQ(document.url(), "");

    document.navigation_starting(3, "https://qmapp.localhost/settings");
    document.document_committed(3, true);  // the runtime's error page
    EXPECT_EQ(document.url(), "");
}

TEST(SenderDocument, KeepsOnlyAFewNavigationsThatNeverCommit) {
    SenderDocument document;
    for (std::uint64_t id = 1; id <= 100; ++id) document.navigation_starting(id, "https://qmapp.localhost/settings");
    document.document_committed(1, false);  // long forgotten
    EXPECT_EQ(document.url(), "");
    document.document_committed(100, false);
    EXPECT_EQ(document.url(), "https://qmapp.localhost/settings");
}

// The settings page's "connect" is accepted from the committed settings document even
// after the page rewrote its own address to the start page, and a start page that
// rewrote its address to /settings still cannot connect.
TEST(SenderDocument, DecidesThePageMessagesSenderNotThePagesOwnAddress) {
    SenderDocument document;
    Sink sink;
    document.navigation_starting(7, "https://qmapp.localhost/");
    document.document_committed(7, false);
    handle_page_message(document.url(), R"({"action":"connect","url":"https://a.example"})", sink);
    EXPECT_TRUE(sink.posted.empty());

    document.navigation_starting(8, "https://qmapp.localhost/settings");
    document.document_committed(8, false);
    handle_page_message(document.url(), R"({"action":"connect","url":"https://a.example"})", sink);
    ASSERT_EQ(sink.posted.size(), 1u);
    EXPECT_EQ(std::get<Connect>(sink.posted[0]).url, "https://a.example");
}

}  // namespace
}  // namespace quillmoor::app
