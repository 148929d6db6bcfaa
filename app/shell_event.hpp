// The events that the page, the window, the timer and the workers post to the
// shell's event loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "updater/description.hpp"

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
// «Отменить» while the release downloads.
struct CancelUpdate {};
// A check worker's outcome: nothing newer, a verified newer release, or the text.
struct CheckResult {
    Result<std::optional<updater::VerifiedUpdate>> outcome;
    bool interactive = false;
};
struct DownloadProgress {
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
};
struct Installing {};
struct InstallFinished {
    Result<void> outcome;
};
// The page's keys to watch outside the window (validated positions; empty clears).
struct RegisterGlobalKeys {
    std::vector<std::string> positions;
};
// The keys the user chose in the page's key chooser, complete (validated
// positions; keys left out are no longer chosen).
struct ChooseGlobalKeys {
    std::vector<std::string> positions;
};
// The client page is in a call (or no longer), or shows its question about leaving
// one: the shell's own shortcuts that would end the call ask first.
struct CallStateChanged {
    bool in_call = false;
};
// The settings page asks to forget the microphone's and the camera's decisions.
struct ForgetCaptureDecisions {};
// A watched key went down or up outside the window (platform key code).
struct GlobalKeyChanged {
    std::uint32_t native_code = 0;
    bool pressed = false;
};
// The top document started loading another page: what it registered goes.
struct PageLoadStarted {};

using ShellEvent = std::variant<Connect, OpenSettings, DesktopReady, CheckUpdates, InstallUpdate, CancelUpdate,
                                CheckResult, DownloadProgress, Installing, InstallFinished, RegisterGlobalKeys,
                                ChooseGlobalKeys, ForgetCaptureDecisions, CallStateChanged, GlobalKeyChanged,
                                PageLoadStarted>;

// The event-loop proxy as seen by posters: thread safe, keeps each poster's order,
// and returns false once the loop has ended.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual bool post(ShellEvent event) = 0;
};

}  // namespace quillmoor::app
