/*
 * Repeats a pass that takes a process snapshot, works out this program's own process tree, opens
 * the audio outputs and opts the tree's sessions out of ducking. The resulting count is written as
 * JSON when it differs from the last one. run_audio_guard takes its backend and its pause from the
 * caller, so the loop can also run without a thread; start_audio_guard gives it the system backend
 * and a pause that keeps it going.
 */
#include "audio_guard/audio_guard.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "platform/files.hpp"
#include "platform/threads.hpp"

namespace quillmoor::audio_guard {
namespace {

constexpr const char* kThreadName = "quillmoor-audio-guard";

// Sums the opted-out sessions of the tree over the outputs, or nothing when the pass
// has to report 0 as a whole.
std::optional<std::uint64_t> count_protected(platform::AudioOutputs& outputs, const std::set<std::uint32_t>& tree) {
    std::uint64_t count = 0;
    const std::size_t output_count = outputs.output_count();
    for (std::size_t output = 0; output < output_count; ++output) {
        auto sessions = outputs.open_output(output);
        if (!sessions) continue;
        // One device whose sessions cannot be counted voids the whole pass.
        auto session_count = sessions->session_count();
        // Sessions opted out earlier in this pass are not put back; only the number is dropped.
        if (!session_count) return std::nullopt;
        for (std::size_t session = 0; session < *session_count; ++session) {
            auto process = sessions->session_process_id(session);
            // An unreadable owner is treated like a foreign one: a session is changed only when
            // its process is known to be in the tree.
            if (!process || !tree.contains(*process)) continue;
            if (sessions->opt_out_of_ducking(session)) ++count;
        }
    }
    return count;
}

}  // namespace

std::optional<std::filesystem::path> guard_status_path() {
    auto local = platform::local_data_folder();
    if (!local || local->empty()) return std::nullopt;
    return *local / "Quillmoor" / "audio-guard.json";
}

std::string guard_status_text(bool enabled, std::uint64_t count) {
    return std::string(R"({"enabled":)") + (enabled ? "true" : "false") + R"(,"protectedSessions":)" +
           std::to_string(count) + "}\n";
}

void write_guard_status(const std::optional<std::filesystem::path>& path, bool enabled, std::uint64_t count) {
    if (!path) return;
    (void)platform::create_folders(path->parent_path());
    (void)platform::write_file_durably(*path, guard_status_text(enabled, count));
}

std::set<std::uint32_t> build_process_tree(std::uint32_t own, const std::vector<platform::ProcessEntry>& processes) {
    std::set<std::uint32_t> tree{own};
    // A child may be listed before its parent, so scan again until a scan adds nothing.
    for (bool added = true; added;) {
        added = false;
        for (const auto& entry : processes) {
            // The second member is false for an id already in the set, so parent ids that form a
            // cycle cannot keep the scans going. With own 100 and the list {300, 200}, {200, 100},
            // the first scan adds 200, the second 300, and the third ends the loop.
            if (tree.contains(entry.parent_id) && tree.insert(entry.process_id).second) added = true;
        }
    }
    return tree;
}

std::uint64_t run_pass(platform::AudioGuardBackend& backend) {
    auto processes = backend.process_list();
    if (!processes) return 0;
    const auto tree = build_process_tree(backend.own_process_id(), *processes);
    auto outputs = backend.open_outputs();
    if (!outputs) return 0;
    return count_protected(*outputs, tree).value_or(0);
}

void run_audio_guard(platform::AudioGuardBackend& backend, const std::optional<std::filesystem::path>& status_path,
                     const Pause& pause) {
    if (!backend.start()) {
        write_guard_status(status_path, false, 0);
        return;
    }
    std::optional<std::uint64_t> written;
    do {
        const std::uint64_t count = run_pass(backend);
        // An empty optional differs from every number, so the first pass is written even when it
        // counts 0.
        if (written != count) {
            write_guard_status(status_path, true, count);
            // Set whether or not the write worked, so a failed write is not tried again until the
            // count changes.
            written = count;
        }
    } while (pause(kPassInterval));
}

bool start_audio_guard(std::optional<std::filesystem::path> status_path) {
    try {
        std::thread([path = std::move(status_path)] {
            platform::name_current_thread(kThreadName);
            // Made inside the thread, so the backend is created, started and used on the same one.
            auto backend = platform::make_audio_guard_backend();
            run_audio_guard(*backend, path, [](std::chrono::milliseconds interval) {
                std::this_thread::sleep_for(interval);
                return true;
            });
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace quillmoor::audio_guard
