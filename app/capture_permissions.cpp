/*
 * Turns capture requests, withdrawals and user answers into a CaptureEffects that the caller must
 * carry out. A request joins waiting_, opens a prompt for what is still undecided, and is answered
 * by settle() once decided_ holds enough. answered() writes the user's choice into decided_ and
 * settles again, while withdrawals shrink waiting_ and let close_unneeded() drop prompts. The free
 * functions carry the decisions from lasting() to a file and back, ready for restore() in a later
 * run.
 */
#include "app/capture_permissions.hpp"

#include <algorithm>
#include <optional>

#include "common/json.hpp"
#include "platform/files.hpp"

namespace quillmoor::app {
namespace {

bool contains(const std::vector<Capture>& captures, Capture capture) {
    return std::find(captures.begin(), captures.end(), capture) != captures.end();
}

// "screen" is as unknown here as any other word, so a file that names it cannot bring back a
// screen decision.
std::optional<Capture> capture_named(std::string_view name) {
    if (name == "microphone") return Capture::Microphone;
    if (name == "camera") return Capture::Camera;
    return std::nullopt;
}

}  // namespace

std::string capture_decisions_text(const std::vector<CaptureDecision>& decisions) {
    json::Value list = json::Value::array();
    for (const auto& decision : decisions) {
        // The screen has to be skipped before the two-way choice below, which would write it as
        // "camera".
        if (decision.capture == Capture::Screen) continue;
        json::Value entry = json::Value::object();
        entry["origin"] = decision.origin;
        entry["capture"] = decision.capture == Capture::Microphone ? "microphone" : "camera";
        entry["granted"] = decision.granted;
        list.push_back(std::move(entry));
    }
    json::Value document = json::Value::object();
    document["decisions"] = std::move(list);
    return json::write_compact(document);
}

// A wrong outer shape yields nothing, but a bad entry costs only itself. Order and duplicates are
// kept; in restore() the last duplicate wins.
std::vector<CaptureDecision> capture_decisions_from_text(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed || !parsed->is_object()) return {};
    const auto list = parsed->find("decisions");
    if (list == parsed->end() || !list->is_array()) return {};
    std::vector<CaptureDecision> decisions;
    for (const auto& entry : *list) {
        if (!entry.is_object()) continue;
        const auto origin = entry.find("origin");
        const auto capture = entry.find("capture");
        const auto granted = entry.find("granted");
        // Each end() test comes before the type test, because a missing key gives an iterator that
        // must not be dereferenced.
        if (origin == entry.end() || !origin->is_string() || capture == entry.end() || !capture->is_string() ||
            granted == entry.end() || !granted->is_boolean()) {
            continue;
        }
        const auto kind = capture_named(capture->get<std::string>());
        if (!kind) continue;
        decisions.push_back({origin->get<std::string>(), *kind, granted->get<bool>()});
    }
    return decisions;
}

std::vector<CaptureDecision> load_capture_decisions(const std::filesystem::path& file) {
    auto text = platform::read_file_if_exists(file);
    // The result has two layers, and both must hold a value before the double dereference below.
    if (!text || !text->has_value()) return {};
    return capture_decisions_from_text(**text);
}

// The text goes to a sibling file first, so a write that fails halfway does not touch the
// decisions already kept.
void keep_capture_decisions(const std::filesystem::path& file, const std::vector<CaptureDecision>& decisions) {
    const std::string text = capture_decisions_text(decisions);
    auto temporary = file;
    temporary += ".tmp";
    if (platform::write_file_durably(temporary, text)) {
        if (!platform::replace_file(temporary, file)) platform::remove_file(temporary);
    } else {
        platform::remove_file(temporary);
    }
}

void forget_capture_decisions_file(const std::filesystem::path& file) {
    platform::remove_file(file);
}

std::string capture_prompt_text(const std::vector<Capture>& captures) {
    std::vector<std::string> names;
    for (const Capture capture : captures) {
        switch (capture) {
            case Capture::Microphone: names.emplace_back("микрофону"); break;
            case Capture::Camera: names.emplace_back("камере"); break;
            case Capture::Screen: names.emplace_back("экрану"); break;
        }
    }
    std::string what;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // With three names, i = 1 adds ", " and i = 2, the last, adds " и ": "микрофону, камере и
        // экрану".
        if (i > 0) what += i + 1 == names.size() ? " и " : ", ";
        what += names[i];
    }
    return "Разрешить Quillmoor доступ к " + what + "?";
}

void CapturePermissions::restore(const std::vector<CaptureDecision>& decisions) {
    for (const auto& decision : decisions) {
        if (decision.capture != Capture::Screen) decided_[{decision.origin, decision.capture}] = decision.granted;
    }
}

// The map is sorted by origin and then by device, so the microphone precedes the camera whatever
// the order of the answers.
std::vector<CaptureDecision> CapturePermissions::lasting() const {
    std::vector<CaptureDecision> decisions;
    for (const auto& [key, granted] : decided_) {
        if (key.second != Capture::Screen) decisions.push_back({key.first, key.second, granted});
    }
    return decisions;
}

void CapturePermissions::forget() {
    decided_.clear();
}

CaptureEffects CapturePermissions::request(const CaptureRequest& request, std::vector<Capture> captures,
                                           bool local_origin) {
    CaptureEffects effects;
    // A device without a decision is not a refusal; only a stored false counts.
    const bool refused_before = std::any_of(captures.begin(), captures.end(), [&](Capture capture) {
        const auto it = decided_.find({request.origin, capture});
        return it != decided_.end() && !it->second;
    });
    // The empty list must be caught here: settle() starts from all_granted = true and would grant
    // a request that names no device.
    if (captures.empty() || !local_origin || refused_before) {
        effects.answers.push_back({request, false});
        return effects;
    }
    // Queued before settle() runs, which answers only what is in waiting_ and would close the new
    // prompt if nobody waited for it.
    waiting_.push_back({request, captures});
    // Ask for the devices that are neither decided nor being asked for already.
    std::vector<Capture> unasked;
    // If a prompt for the microphone is open and a request for both arrives, only the camera is
    // unasked, and a second prompt opens for it.
    for (const Capture capture : captures) {
        const bool asking = std::any_of(prompts_.begin(), prompts_.end(), [&](const CapturePrompt& prompt) {
            return prompt.origin == request.origin && contains(prompt.captures, capture);
        });
        if (!decided_.contains({request.origin, capture}) && !asking) unasked.push_back(capture);
    }
    if (!unasked.empty()) {
        // Ids count up and are not reused, so a late answer to a closed prompt cannot reach a
        // newer one.
        prompts_.push_back({next_prompt_++, request.origin, unasked});
        effects.open.push_back(prompts_.back());
    }
    // Also answers at once a request whose devices were all granted earlier.
    settle(effects);
    return effects;
}

CaptureEffects CapturePermissions::withdraw(const CaptureRequest& request) {
    CaptureEffects effects;
    // Equal requests waiting side by side all go, as origin and feature are all that tells them
    // apart.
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
    // Erased before settle(), which would otherwise find the prompt without waiters and report it
    // as one to close.
    prompts_.erase(prompt);
    // Must run while a screen answer is still in decided_; after the erase below, the waiting
    // share would look undecided.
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
                // The loop goes on after an undecided device, since a later one may be refused and
                // that settles the request at once.
                all_granted = false;
            } else if (!it->second) {
                any_refused = true;
            }
        }
        if (any_refused || all_granted) {
            // A refused device leaves all_granted true, so both flags are needed: microphone
            // granted and camera refused gives true and true, hence false.
            effects.answers.push_back({w.request, all_granted && !any_refused});
        } else {
            still.push_back(std::move(w));
        }
    }
    // waiting_ must hold only the unanswered requests before close_unneeded() reads it.
    waiting_ = std::move(still);
    close_unneeded(effects);
}

// A prompt stays open only while a waiting request needs one of its devices; one that
// nobody waits for closes without a decision, so the next request asks again.
void CapturePermissions::close_unneeded(CaptureEffects& effects) {
    // One shared device is enough: a prompt for microphone and camera stays while only a
    // microphone request waits, and its answer still decides both.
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
