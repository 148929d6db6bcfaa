// Page messages: no input crashes the handler; at most one event is posted, and a
// "connect" only ever from the settings page. The first input byte picks the sender.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/page_messages.hpp"

namespace {

struct CountingSink : quillmoor::app::EventSink {
    int posted = 0;
    bool connect = false;
    bool post(quillmoor::app::ShellEvent event) override {
        ++posted;
        connect = connect || std::holds_alternative<quillmoor::app::Connect>(event);
        return true;
    }
};

constexpr std::string_view kSenders[] = {"https://qmapp.localhost/", "https://qmapp.localhost/settings",
                                         "qmapp://localhost/settings?x", "https://example.com/settings"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view sender = kSenders[data[0] % 4];
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    CountingSink sink;
    quillmoor::app::handle_page_message(sender, text, sink);
    if (sink.posted > 1) std::abort();
    if (sink.connect && data[0] % 4 != 1 && data[0] % 4 != 2) std::abort();
    if (data[0] % 4 == 3 && sink.posted != 0) std::abort();
    if (text.size() > quillmoor::app::kMaxPageMessageBytes && sink.posted != 0) std::abort();
    return 0;
}
