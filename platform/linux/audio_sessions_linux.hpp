// Pieces of the Linux audio guard backend that are plain text rules, kept apart
// from the sound server connection so that they are tested on their own.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_sessions.hpp"

namespace quillmoor::platform::linux_audio {

// The pid and parent pid of one /proc/PID/stat line; nothing when it is malformed.
std::optional<ProcessEntry> parse_proc_stat(std::string_view stat);

// Every process under `proc_root` (normally /proc) in directory order; nothing when
// the folder cannot be read. A process that ends while it is read is left out.
std::optional<std::vector<ProcessEntry>> read_process_list(const std::filesystem::path& proc_root);

// A sound server module's argument text (key=value pairs, values optionally quoted
// with ' or " and with backslash escapes); nothing when it is malformed.
std::optional<std::map<std::string, std::string>> parse_module_arguments(std::string_view text);

// The stream roles that make a loaded module cork or duck other streams.
class DuckingTriggers {
public:
    // One loaded module; modules other than the role cork and role ducking ones change
    // nothing.
    void add_module(std::string_view name, std::string_view argument);
    // Whether a stream with this media.role (empty: none) sets off a loaded module.
    bool triggered_by(std::string_view role) const;

private:
    std::set<std::string, std::less<>> roles_;
    bool every_role_ = false;
};

// PULSE_PROP-style property text without its media.role entries, or nothing when it
// has none (or the client library would not read it anyway).
std::optional<std::string> without_media_role(const char* properties);

}  // namespace quillmoor::platform::linux_audio
