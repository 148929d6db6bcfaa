// The audio guard: a background thread that, for the whole run, keeps every
// playback session of the program's process tree from lowering other
// applications' sound, and reports how many it protects in a small status file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/audio_sessions.hpp"

namespace quillmoor::audio_guard {

inline constexpr std::chrono::milliseconds kPassInterval{750};

// The status file of this user: the local data folder, "Quillmoor", "audio-guard.json";
// nothing without a local data folder.
std::optional<std::filesystem::path> guard_status_path();

// {"enabled":true,"protectedSessions":2} and a line feed.
std::string guard_status_text(bool enabled, std::uint64_t count);

// Creates the folder and writes the file in place; every failure is ignored. Without a
// path it does nothing.
void write_guard_status(const std::optional<std::filesystem::path>& path, bool enabled, std::uint64_t count);

// The own process and every descendant found through the snapshot's parent ids.
std::set<std::uint32_t> build_process_tree(std::uint32_t own, const std::vector<platform::ProcessEntry>& processes);

// One pass: the number of the tree's sessions, counted per output, that were opted out.
std::uint64_t run_pass(platform::AudioGuardBackend& backend);

// The guard's thread body: start the backend (on failure one "enabled": false write and
// the end), then passes for as long as `pause` returns true. The status file is written
// after the first pass and whenever the count changes.
using Pause = std::function<bool(std::chrono::milliseconds)>;
void run_audio_guard(platform::AudioGuardBackend& backend, const std::optional<std::filesystem::path>& status_path,
                     const Pause& pause);

// Starts the detached guard thread with this system's backend; false when the thread
// cannot be created (the program then goes on without a guard).
bool start_audio_guard(std::optional<std::filesystem::path> status_path);

}  // namespace quillmoor::audio_guard
