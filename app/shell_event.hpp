// The events that the page, the window, the timer and the workers post to the
// shell's event loop.
#pragma once

#include <string>
#include <variant>

namespace quillmoor::app {

struct Connect {
    std::string url;  // the page's "url" text, unchanged
};
struct OpenSettings {};
struct DesktopReady {};
struct CheckUpdates {
    bool interactive = false;
};
struct InstallUpdate {};

using ShellEvent = std::variant<Connect, OpenSettings, DesktopReady, CheckUpdates, InstallUpdate>;

// The event-loop proxy as seen by posters: thread safe, keeps each poster's order,
// and returns false once the loop has ended.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual bool post(ShellEvent event) = 0;
};

}  // namespace quillmoor::app
