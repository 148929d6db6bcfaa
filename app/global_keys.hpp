// Keys the shell reports to the room page while the window is in the background
// (push-to-talk, the mute shortcut). Watching keys outside the window is close to
// reading what the user types into other programs, so the page cannot simply name
// keys: a key is watched only after the user chose it by pressing it in the
// program's own window, outside a text field, and the choice is kept for later runs.
// The page then says which of the chosen keys to watch now; additions to that set
// are rate limited, and the platform asks for key events only while a key is watched
// and the window does not have the focus.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace quillmoor::app {

inline constexpr std::size_t kMaxGlobalKeys = 4;

// How long after its press in the window a key can still be chosen: the page's
// choice arrives within milliseconds, the margin covers a busy machine.
inline constexpr std::chrono::seconds kChoiceWindow{5};
// Additions to the watched set: a burst of this many, then one per interval.
inline constexpr int kWatchAdditionBurst = 4;
inline constexpr std::chrono::seconds kWatchAdditionInterval{15};

// At most kMaxGlobalKeys distinct positions the platform knows (platform/keys.hpp).
bool valid_global_keys(const std::vector<std::string>& positions);

// Where the shell learns of key presses outside its window. Implementations post
// GlobalKeyChanged events, for the watched codes only.
class GlobalKeySource {
public:
    virtual ~GlobalKeySource() = default;
    // Whether keys outside the window can be seen at all on this desktop.
    virtual bool available() const = 0;
    // Replaces the watched set (platform key codes); empty stops listening. With a
    // non-empty set the source reports the current state of every watched key once
    // (pressed or released), then its changes.
    virtual void watch(std::vector<std::uint32_t> native_codes) = 0;
};

// Which keys are chosen and which of them are watched, without the platform.
class GlobalKeyPolicy {
public:
    using Time = std::chrono::steady_clock::time_point;

    explicit GlobalKeyPolicy(std::vector<std::string> chosen = {});

    // A key went down in the program's own window. `typing`: the keyboard focus
    // was in a text field, so the key was typed, not chosen.
    void window_key_pressed(std::uint32_t native_code, bool typing, Time now);

    // The page's chosen keys, complete. A key stays chosen when it was chosen
    // before; a new key is taken only when it is the key just pressed in the window
    // (within kChoiceWindow, outside a text field), and at most one per press.
    // Keys left out are no longer chosen. Returns whether the chosen set changed.
    bool choose(const std::vector<std::string>& positions, Time now);

    // The page's wish: which keys to watch now. Only chosen keys are watched.
    void request(std::vector<std::string> positions, Time now);

    // Tries again a wish that the rate limit held back; true when that changed the
    // watched keys.
    bool retry(Time now);

    const std::vector<std::string>& chosen() const { return chosen_; }
    // The keys watched while the window is in the background.
    const std::vector<std::string>& watched() const { return watched_; }

private:
    void rewatch(Time now);
    bool take_token(Time now);

    struct Press {
        std::uint32_t native_code = 0;
        bool typing = false;
        Time at;
    };

    std::vector<std::string> chosen_;
    std::vector<std::string> requested_;
    std::vector<std::string> watched_;
    std::optional<Press> last_press_;
    double tokens_ = kWatchAdditionBurst;
    std::optional<Time> refilled_;
};

// The chosen keys as the shell keeps them between runs: {"keys": [positions]} in
// the file `global-keys.json` beside the settings file. A missing, unreadable or
// damaged file means none; invalid entries are left out.
std::vector<std::string> chosen_keys_from_text(std::string_view text);
std::string chosen_keys_text(const std::vector<std::string>& positions);
Result<std::filesystem::path> chosen_keys_path();
std::vector<std::string> load_chosen_keys();
Result<void> save_chosen_keys(const std::vector<std::string>& positions);

// Script that tells the page which keys are watched and whether the desktop lets
// the shell see them: the window event "quillmoor:global-keys".
std::string global_keys_state_script(bool available, const std::vector<std::string>& positions);

// Script that reports one watched key: the window event "quillmoor:global-key".
std::string global_key_script(std::string_view position, bool pressed);

}  // namespace quillmoor::app
