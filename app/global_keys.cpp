/*
 * Decides which keys are watched while the window lacks the focus, and stores the user's choice as
 * JSON. GlobalKeyPolicy watches only keys that are both chosen by the user and requested by the
 * page; choose, request and retry each recompute that set through rewatch. A new key can be chosen
 * only right after it was pressed in the window, and additions to the watched set are rate
 * limited. The free functions load and save the choice and build the scripts that inform the page.
 */
#include "app/global_keys.hpp"

#include <algorithm>

#include "common/json.hpp"
#include "platform/files.hpp"
#include "platform/keys.hpp"
#include "settings/settings.hpp"

namespace quillmoor::app {
namespace {

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Valid positions in order, each once, at most kMaxGlobalKeys.
std::vector<std::string> cleaned(const std::vector<std::string>& positions) {
    std::vector<std::string> kept;
    for (const auto& position : positions) {
        // The limit counts kept entries, so unknown or repeated positions take up no place.
        if (kept.size() == kMaxGlobalKeys) break;
        if (platform::native_key_code(position) && !contains(kept, position)) kept.push_back(position);
    }
    return kept;
}

}  // namespace

// Refuses the whole list where cleaned would drop entries. An empty list is valid.
bool valid_global_keys(const std::vector<std::string>& positions) {
    if (positions.size() > kMaxGlobalKeys) return false;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        if (!platform::native_key_code(positions[i])) return false;
        // Searches only the entries before i. For KeyA, KeyB, KeyA the search at i = 2 stops at 0
        // instead of 2, so the list is refused.
        if (std::find(positions.begin(), positions.begin() + static_cast<std::ptrdiff_t>(i), positions[i]) !=
            positions.begin() + static_cast<std::ptrdiff_t>(i)) {
            return false;
        }
    }
    return true;
}

GlobalKeyPolicy::GlobalKeyPolicy(std::vector<std::string> chosen) : chosen_(cleaned(chosen)) {}

void GlobalKeyPolicy::window_key_pressed(std::uint32_t native_code, bool typing, Time now) {
    // Only the latest press counts, so a key typed into a text field also cancels an earlier
    // press.
    last_press_ = Press{native_code, typing, now};
}

// Replaces the choice: chosen keys stay without a new press, and those left out are dropped. With
// F6 chosen and F7 just pressed, F6, F7, F8 becomes F6, F7.
bool GlobalKeyPolicy::choose(const std::vector<std::string>& positions, Time now) {
    std::vector<std::string> next;
    bool fresh_taken = false;
    for (const auto& position : cleaned(positions)) {
        if (contains(chosen_, position)) {
            next.push_back(position);
            continue;
        }
        // Has a value, because cleaned lets through only positions with a native code.
        const auto code = platform::native_key_code(position);
        const bool just_pressed = last_press_ && !last_press_->typing && last_press_->native_code == *code &&
                                  now >= last_press_->at && now - last_press_->at <= kChoiceWindow;
        if (just_pressed && !fresh_taken) {
            next.push_back(position);
            fresh_taken = true;
        }
    }
    // One press chooses one key once.
    if (fresh_taken) last_press_.reset();
    // Compared before the move empties next. Order counts, so a reordered list is a change.
    const bool changed = next != chosen_;
    chosen_ = std::move(next);
    rewatch(now);
    return changed;
}

void GlobalKeyPolicy::request(std::vector<std::string> positions, Time now) {
    // Keys not chosen yet are kept too, so a later choose can start watching them without a new
    // request.
    requested_ = cleaned(positions);
    rewatch(now);
}

bool GlobalKeyPolicy::retry(Time now) {
    const auto before = watched_;
    rewatch(now);
    return watched_ != before;
}

void GlobalKeyPolicy::rewatch(Time now) {
    std::vector<std::string> wanted;
    for (const auto& position : requested_) {
        if (contains(chosen_, position)) wanted.push_back(position);
    }
    // Several additions together cost one token; a pure removal costs none.
    const bool adds = std::any_of(wanted.begin(), wanted.end(),
                                  [&](const std::string& position) { return !contains(watched_, position); });
    if (adds && !take_token(now)) {
        // Held back: removals apply at once, additions wait for the next try.
        std::erase_if(watched_, [&](const std::string& position) { return !contains(wanted, position); });
        return;
    }
    watched_ = std::move(wanted);
}

// Refills by elapsed time, fractions included, up to the burst. With 0.7 tokens left, half an
// interval gives 1.2 (if the burst allows) and this call leaves 0.2.
bool GlobalKeyPolicy::take_token(Time now) {
    if (refilled_ && now > *refilled_) {
        const auto elapsed = std::chrono::duration<double>(now - *refilled_);
        tokens_ = std::min<double>(kWatchAdditionBurst, tokens_ + elapsed / kWatchAdditionInterval);
    }
    refilled_ = now;
    if (tokens_ < 1.0) return false;
    tokens_ -= 1.0;
    return true;
}

std::vector<std::string> chosen_keys_from_text(std::string_view text) {
    auto parsed = json::parse_strict(text);
    // Unreadable content counts as no chosen keys, not as an error.
    if (!parsed || !parsed->is_object()) return {};
    const auto keys = parsed->find("keys");
    if (keys == parsed->end() || !keys->is_array()) return {};
    std::vector<std::string> positions;
    for (const auto& key : *keys) {
        if (key.is_string()) positions.push_back(key.get<std::string>());
    }
    return cleaned(positions);
}

std::string chosen_keys_text(const std::vector<std::string>& positions) {
    json::Value document = json::Value::object();
    // Set explicitly, so an empty choice is written as an empty array.
    document["keys"] = json::Value::array();
    for (const auto& position : positions) document["keys"].push_back(position);
    return json::write_compact(document);
}

Result<std::filesystem::path> chosen_keys_path() {
    QM_TRY(auto settings, settings::settings_file_path());
    return settings.parent_path() / "global-keys.json";
}

std::vector<std::string> load_chosen_keys() {
    auto path = chosen_keys_path();
    if (!path) return {};
    auto bytes = platform::read_file_if_exists(*path);
    // The outer check is for a failed read, the inner one for an absent file.
    if (!bytes || !bytes->has_value()) return {};
    return chosen_keys_from_text(**bytes);
}

Result<void> save_chosen_keys(const std::vector<std::string>& positions) {
    QM_TRY(auto path, chosen_keys_path());
    if (auto made = platform::create_folders(path.parent_path()); !made) return made;
    auto temporary = path;
    // Gives a name like global-keys.4321.tmp in the same folder. The process id keeps two running
    // copies apart, and the real file is touched only by the final replace.
    temporary.replace_extension(std::to_string(platform::current_process_id()) + ".tmp");
    if (auto written = platform::write_file_durably(temporary, chosen_keys_text(positions)); !written) {
        platform::remove_file(temporary);
        return written;
    }
    if (auto replaced = platform::replace_file(temporary, path); !replaced) {
        // The result is ignored, so the caller gets the error of the replace itself.
        platform::remove_file(temporary);
        return replaced;
    }
    return {};
}

std::string global_keys_state_script(bool available, const std::vector<std::string>& positions) {
    json::Value detail = json::Value::object();
    detail["available"] = available;
    detail["keys"] = json::Value::array();
    for (const auto& position : positions) detail["keys"].push_back(position);
    return "window.dispatchEvent(new CustomEvent(\"quillmoor:global-keys\",{detail:" + json::write_compact(detail) +
           "}));";
}

std::string global_key_script(std::string_view position, bool pressed) {
    json::Value detail = json::Value::object();
    detail["key"] = std::string(position);
    detail["pressed"] = pressed;
    return "window.dispatchEvent(new CustomEvent(\"quillmoor:global-key\",{detail:" + json::write_compact(detail) +
           "}));";
}

}  // namespace quillmoor::app
