// The operating system as the audio guard sees it: the process list, the output
// devices and the playback sessions on each, and the call that keeps a session
// from lowering (ducking) other applications' sound. One backend per system; the
// guard's pass (audio_guard/) is the same on all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace quillmoor::platform {

// One entry of a process snapshot.
struct ProcessEntry {
    std::uint32_t process_id = 0;
    std::uint32_t parent_id = 0;
    bool operator==(const ProcessEntry&) const = default;
};

// The playback sessions of one output device, as listed when it was opened.
class OutputSessions {
public:
    virtual ~OutputSessions() = default;
    // Nothing when the sessions cannot be counted.
    virtual std::optional<std::size_t> session_count() = 0;
    // The process that owns the session; nothing when it cannot be read.
    virtual std::optional<std::uint32_t> session_process_id(std::size_t index) = 0;
    // Opts the session out of ducking other sound; true when it is protected.
    virtual bool opt_out_of_ducking(std::size_t index) = 0;
};

// The active output devices of one pass.
class AudioOutputs {
public:
    virtual ~AudioOutputs() = default;
    virtual std::size_t output_count() = 0;
    // Nothing when this one device cannot be opened.
    virtual std::unique_ptr<OutputSessions> open_output(std::size_t index) = 0;
};

// Lives on the guard's own thread and is used only there.
class AudioGuardBackend {
public:
    virtual ~AudioGuardBackend() = default;
    // The thread's one-time set-up; false when the audio library cannot start.
    virtual bool start() = 0;
    // The whole system's processes in snapshot order; nothing when no snapshot can be taken.
    virtual std::optional<std::vector<ProcessEntry>> process_list() = 0;
    virtual std::uint32_t own_process_id() = 0;
    // Fresh on every pass; nothing when the devices cannot be listed.
    virtual std::unique_ptr<AudioOutputs> open_outputs() = 0;
};

// This system's backend.
std::unique_ptr<AudioGuardBackend> make_audio_guard_backend();

// Keeps a ducking trigger from reaching the program's own sound through the
// environment that the web engine's processes inherit. Call before any thread exists.
void keep_ducking_roles_out_of_environment();

}  // namespace quillmoor::platform
