#include "app/capture_permissions.hpp"

#include <algorithm>

namespace quillmoor::app {
namespace {

bool contains(const std::vector<Capture>& captures, Capture capture) {
    return std::find(captures.begin(), captures.end(), capture) != captures.end();
}

}  // namespace

CaptureEffects CapturePermissions::request(const CaptureRequest& request, std::vector<Capture> captures,
                                           bool local_origin) {
    CaptureEffects effects;
    const bool refused_before = std::any_of(captures.begin(), captures.end(), [&](Capture capture) {
        const auto it = decided_.find({request.origin, capture});
        return it != decided_.end() && !it->second;
    });
    if (captures.empty() || !local_origin || refused_before) {
        effects.answers.push_back({request, false});
        return effects;
    }
    waiting_.push_back({request, captures});
    // Ask for the devices that are neither decided nor being asked for already.
    std::vector<Capture> unasked;
    for (const Capture capture : captures) {
        const bool asking = std::any_of(prompts_.begin(), prompts_.end(), [&](const CapturePrompt& prompt) {
            return prompt.origin == request.origin && contains(prompt.captures, capture);
        });
        if (!decided_.contains({request.origin, capture}) && !asking) unasked.push_back(capture);
    }
    if (!unasked.empty()) {
        prompts_.push_back({next_prompt_++, request.origin, unasked});
        effects.open.push_back(prompts_.back());
    }
    settle(effects);
    return effects;
}

CaptureEffects CapturePermissions::withdraw(const CaptureRequest& request) {
    CaptureEffects effects;
    std::erase_if(waiting_, [&](const Waiting& w) { return w.request == request; });
    close_unneeded(effects);
    return effects;
}

CaptureEffects CapturePermissions::withdraw_all() {
    CaptureEffects effects;
    waiting_.clear();
    close_unneeded(effects);
    return effects;
}

CaptureEffects CapturePermissions::answered(int id, bool granted) {
    CaptureEffects effects;
    const auto prompt = std::find_if(prompts_.begin(), prompts_.end(), [&](const CapturePrompt& p) { return p.id == id; });
    if (prompt == prompts_.end()) return effects;  // closed already
    for (const Capture capture : prompt->captures) decided_[{prompt->origin, capture}] = granted;
    prompts_.erase(prompt);
    settle(effects);
    // A screen answer covers the requests that waited for it and nothing later: on
    // this engine a share is the whole screen, so every share is asked for anew.
    std::erase_if(decided_, [](const auto& entry) { return entry.first.second == Capture::Screen; });
    return effects;
}

// Answers every waiting request whose devices are all decided, or one of them refused.
void CapturePermissions::settle(CaptureEffects& effects) {
    std::vector<Waiting> still;
    for (auto& w : waiting_) {
        bool all_granted = true;
        bool any_refused = false;
        for (const Capture capture : w.captures) {
            const auto it = decided_.find({w.request.origin, capture});
            if (it == decided_.end()) {
                all_granted = false;
            } else if (!it->second) {
                any_refused = true;
            }
        }
        if (any_refused || all_granted) {
            effects.answers.push_back({w.request, all_granted && !any_refused});
        } else {
            still.push_back(std::move(w));
        }
    }
    waiting_ = std::move(still);
    close_unneeded(effects);
}

// A prompt stays open only while a waiting request needs one of its devices; one that
// nobody waits for closes without a decision, so the next request asks again.
void CapturePermissions::close_unneeded(CaptureEffects& effects) {
    std::erase_if(prompts_, [&](const CapturePrompt& prompt) {
        const bool needed = std::any_of(waiting_.begin(), waiting_.end(), [&](const Waiting& w) {
            return w.request.origin == prompt.origin &&
                   std::any_of(prompt.captures.begin(), prompt.captures.end(),
                               [&](Capture capture) { return contains(w.captures, capture); });
        });
        if (!needed) effects.close.push_back(prompt.id);
        return !needed;
    });
}

}  // namespace quillmoor::app
