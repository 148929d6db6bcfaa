// Who may capture the microphone, the camera and the screen: the decisions behind the
// shell's own permission prompt, without Qt. Only the local origin may capture; each
// origin is asked once per device for the microphone and the camera, and the answer
// is remembered, also for later runs, until the user forgets it on the settings page.
// The screen is asked for at every share, granted or refused.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmoor::app {

enum class Capture { Microphone, Camera, Screen };

// A pending request of the engine: one origin asking for one or more devices at once
// (microphone and camera come as one request). The engine names a request by its
// origin and feature; `feature` is the engine's own number.
struct CaptureRequest {
    std::string origin;
    int feature = 0;
    friend bool operator==(const CaptureRequest&, const CaptureRequest&) = default;
};

struct CapturePrompt {
    int id = 0;
    std::string origin;
    std::vector<Capture> captures;
};

// A decision kept between runs: the microphone's or the camera's, for one origin.
struct CaptureDecision {
    std::string origin;
    Capture capture = Capture::Microphone;
    bool granted = false;
    friend bool operator==(const CaptureDecision&, const CaptureDecision&) = default;
};

// The kept decisions as a file holds them: {"decisions":[{"origin","capture","granted"}]}
// with "microphone" or "camera". Damaged text or entries read as none.
std::string capture_decisions_text(const std::vector<CaptureDecision>& decisions);
std::vector<CaptureDecision> capture_decisions_from_text(std::string_view text);

// The file that keeps them (in the web view data folder): a missing, unreadable or
// damaged file is none; a file that cannot be written only costs a question at the
// next start.
std::vector<CaptureDecision> load_capture_decisions(const std::filesystem::path& file);
void keep_capture_decisions(const std::filesystem::path& file, const std::vector<CaptureDecision>& decisions);
void forget_capture_decisions_file(const std::filesystem::path& file);

// The prompt's question: «Разрешить Quillmoor доступ к микрофону и камере?».
std::string capture_prompt_text(const std::vector<Capture>& captures);

// What the shell must do after an event: answer requests, open or close prompts.
struct CaptureEffects {
    std::vector<std::pair<CaptureRequest, bool>> answers;  // request, granted
    std::vector<CapturePrompt> open;
    std::vector<int> close;  // prompts nobody waits for any more
};

class CapturePermissions {
public:
    // A new request. `captures` empty means a feature that is never granted; a
    // request that is not from the local origin is refused without a prompt, and so is
    // one that asks for a device already refused to this origin.
    CaptureEffects request(const CaptureRequest& request, std::vector<Capture> captures, bool local_origin);
    // The engine withdrew a request (the page changed or gave up).
    CaptureEffects withdraw(const CaptureRequest& request);
    // The page left: every waiting request of the old document is gone.
    CaptureEffects withdraw_all();
    // The user answered prompt `id` (closing it counts as refusing).
    CaptureEffects answered(int id, bool granted);

    // Decisions of an earlier run (the screen's are never kept).
    void restore(const std::vector<CaptureDecision>& decisions);
    // The microphone's and the camera's decisions, to keep for later runs.
    std::vector<CaptureDecision> lasting() const;
    // Forgets every decision: the next request asks again.
    void forget();

private:
    struct Waiting {
        CaptureRequest request;
        std::vector<Capture> captures;
    };
    using Key = std::pair<std::string, Capture>;

    void settle(CaptureEffects& effects);
    void close_unneeded(CaptureEffects& effects);

    std::vector<Waiting> waiting_;
    std::map<Key, bool> decided_;
    std::vector<CapturePrompt> prompts_;  // open prompts
    int next_prompt_ = 1;
};

}  // namespace quillmoor::app
