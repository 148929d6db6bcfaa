// The settings store: the per-user settings file, the rule that turns a typed
// address into a server origin, and the current server address of this run.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quillmoor::settings {

// The built-in origin used when nothing valid is saved (a build setting).
std::string_view default_server_origin();

// APPDATA/Quillmoor/settings.json.
[[nodiscard]] Result<std::filesystem::path> settings_file_path();

// Trims, parses as an absolute URL and returns "https://host[:port]".
[[nodiscard]] Result<std::string> normalize_server_address(std::string_view typed);

struct LoadedAddress {
    std::string origin;          // never empty
    std::string startup_notice;  // empty when the saved origin (or nothing) was used
};

// Never fails: any problem falls back to the default origin with a notice.
LoadedAddress load_server_address();

// The decision for the settings file's bytes, as read: the saved origin, or the
// default origin with the notice that says why (none when nothing is saved).
LoadedAddress address_from_settings_text(std::string_view bytes);

// Writes {"serverUrl": origin} through a temporary file and an atomic replace.
[[nodiscard]] Result<void> save_server_address(std::string_view origin);

// The notice as the page shows it at the first "desktop_ready".
std::string startup_notice_message(std::string_view notice);

// The server origin in force for this run; shared by the event loop (which replaces
// it after a connect) and the local asset host (which copies it per request).
class CurrentServerAddress {
public:
    explicit CurrentServerAddress(std::string origin) : origin_(std::move(origin)) {}

    std::string get() const {
        std::lock_guard lock(mutex_);
        return origin_;
    }
    void set(std::string origin) {
        std::lock_guard lock(mutex_);
        origin_ = std::move(origin);
    }

private:
    mutable std::mutex mutex_;
    std::string origin_;
};

// The connect sequence's file and address work: normalise, save, then replace the
// current address. Returns the new origin, or the text for the settings page's
// status line (nothing changed then).
[[nodiscard]] Result<std::string> connect_to_server(std::string_view typed, CurrentServerAddress& current);

}  // namespace quillmoor::settings
