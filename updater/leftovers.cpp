/*
 * Deletes what ended update jobs left on disk, in two passes: staged copies beside the executable,
 * then the large files inside the job folders. Both passes ask job_in_use before deleting, and the
 * names are the link, since a copy's name yields its job folder and a job folder's name yields a
 * process id. The overload without arguments builds that test from the running processes and
 * passes it to the other one.
 */
#include "updater/leftovers.hpp"

#include <charconv>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/update_files.hpp"
#include "updater/download.hpp"
#include "updater/handoff.hpp"

namespace quillmoor::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStagedPrefix = ".quillmoor-";
constexpr std::string_view kJobPrefix = "job-";

// ".quillmoor-<job>-new<suffix>" and "-previous<suffix>": the job's name, else nothing.
std::optional<std::string> job_of_copy(std::string_view name, std::string_view suffix) {
    // With the suffix .exe, .quillmoor-job-412-99-1-new.exe loses its prefix, then .exe, then
    // -new, and gives job-412-99-1. A remainder without job- or with nothing after it gives
    // nothing, so that file is left alone.
    if (!name.starts_with(kStagedPrefix) || !name.ends_with(suffix)) return std::nullopt;
    name.remove_prefix(kStagedPrefix.size());
    name.remove_suffix(suffix.size());
    for (std::string_view kind : {std::string_view("-new"), std::string_view("-previous")}) {
        if (name.ends_with(kind)) {
            name.remove_suffix(kind.size());
            if (name.starts_with(kJobPrefix) && name.size() > kJobPrefix.size()) return std::string(name);
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool is_directory_no_follow(const fs::path& path) {
    // symlink_status looks at the link itself, so a link named like a job is not taken for a
    // folder and nothing is deleted through it.
    std::error_code error;
    return fs::symlink_status(path, error).type() == fs::file_type::directory && !error;
}

// The app's process id in "job-{pid}-{nanos}-{n}".
std::optional<std::uint32_t> pid_of_job(std::string_view name) {
    if (!name.starts_with(kJobPrefix)) return std::nullopt;
    name.remove_prefix(kJobPrefix.size());
    std::uint32_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // job-412-99-1 gives 412. Missing digits, a number beyond 32 bits, or digits not followed by a
    // hyphen, as in job-412, give no id.
    if (error != std::errc() || end == name.data() || end == name.data() + name.size() || *end != '-') return std::nullopt;
    return pid;
}

}  // namespace

void sweep_update_leftovers(const LeftoverPlaces& places, const UpdaterConfig& config) {
    const std::string suffix(config.platform.executable_suffix);
    std::error_code error;
    // 1. Copies beside the executable, named after their job.
    for (fs::directory_iterator it(places.app_folder, error), end; !error && it != end; it.increment(error)) {
        const auto job = job_of_copy(it->path().filename().string(), suffix);
        if (!job || places.job_in_use(places.updates / *job)) continue;
        platform::remove_file_quietly(it->path());
    }
    // 2. The large files of finished or abandoned jobs.
    error.clear();
    for (fs::directory_iterator it(places.updates, error), end; !error && it != end; it.increment(error)) {
        const fs::path& job = it->path();
        if (!job.filename().string().starts_with(kJobPrefix) || !is_directory_no_follow(job)) continue;
        if (places.job_in_use(job)) continue;
        for (const std::string& name : {std::string(kHelperBaseName) + suffix, std::string(kReleaseBaseName) + suffix,
                                        std::string("download.part")}) {
            platform::remove_file_quietly(job / name);
        }
    }
}

void sweep_update_leftovers() {
    auto executable = platform::current_executable();
    auto updates = updates_folder();
    if (!executable || !updates || !executable->has_parent_path()) return;
    std::set<fs::path> busy;
    // The helper runs from inside its job folder, so the parent folders of running executables
    // mark the jobs whose relay is still active.
    for (const fs::path& running : platform::running_executables()) busy.insert(running.parent_path());
    const std::uint32_t own_pid = platform::current_process_id();
    // The lambda holds busy and own_pid by reference, so it must not outlive this call.
    LeftoverPlaces places{executable->parent_path(), *updates, [&](const fs::path& job) {
                              if (busy.contains(job)) return true;
                              const auto pid = pid_of_job(job.filename().string());
                              // A job named after a process that still runs may be its download.
                              return pid && (*pid == own_pid || platform::process_exists(*pid));
                          }};
    sweep_update_leftovers(places, default_updater_config());
}

}  // namespace quillmoor::updater
