// What the install relay may leave behind when it is stopped part way (a kill, a
// power cut) or cannot remove itself: staged and previous copies of the executable
// beside it, and the helper copy, the release and partial downloads in job folders.
// A version that has come up removes those that no running relay still needs.
#pragma once

#include <filesystem>
#include <functional>

#include "updater/config.hpp"

namespace quillmoor::updater {

struct LeftoverPlaces {
    std::filesystem::path app_folder;  // the folder of the running executable
    std::filesystem::path updates;     // the updates folder
    // Whether some process still works on this job folder (its helper runs, or the
    // app that is downloading into it).
    std::function<bool(const std::filesystem::path& job)> job_in_use;
};

// Removes, for every job whose relay is no longer running: its
// ".quillmoor-<job>-new" and "-previous" files in the app folder, and its helper
// copy, release and download.part. The job folders keep their small records
// (apply.json, helper-ready, the receipt, update-error.txt). Failures are ignored.
void sweep_update_leftovers(const LeftoverPlaces& places, const UpdaterConfig& config);

// The same for this process: its own executable's folder, the per-user updates
// folder, and the processes running now.
void sweep_update_leftovers();

}  // namespace quillmoor::updater
