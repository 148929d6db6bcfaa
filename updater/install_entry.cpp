/*
 * Compares a recorded install entry with the copy of the program at a given path and writes back
 * the values that differ. follow_install_entry reads the store, lets install_entry_change decide,
 * and calls the store's write when that change holds something. The decision passes through
 * names_folder first, so the folder is not walked for an entry that belongs to another install.
 */
#include "updater/install_entry.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include "common/utf8_path.hpp"
#include "platform/update_files.hpp"

namespace quillmoor::updater {
namespace {

namespace fs = std::filesystem;

// The names of the copies an update stages beside the executable.
constexpr std::string_view kStagedPrefix = ".quillmoor-";

}  // namespace

bool names_folder(std::string_view install_location, const fs::path& folder) {
    if (install_location.empty()) return false;
    const fs::path location = path_from_utf8(install_location);
    // A relative name would be taken from wherever this process happens to be.
    if (!location.is_absolute()) return false;
    auto named = platform::canonical_path(location);
    auto ours = platform::canonical_path(folder);
    // path equality compares component by component.
    return named && ours && *named == *ours;
}

Result<std::uint32_t> installed_size_kib(const fs::path& folder) {
    std::error_code error;
    std::uint64_t bytes = 0;
    fs::recursive_directory_iterator it(folder, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        // At depth 0 a name such as .quillmoor-job-7-new is skipped, and were it a folder,
        // disabling the pending recursion keeps its contents out too; the same prefix deeper down
        // is counted.
        if (it.depth() == 0 && utf8_of(it->path().filename()).starts_with(kStagedPrefix)) {
            it.disable_recursion_pending();
            continue;
        }
        std::error_code kind_error;
        if (!it->is_regular_file(kind_error)) continue;
        const std::uintmax_t size = it->file_size(error);
        // Leaving here keeps the error: a successful increment would clear it, and a total lacking
        // this file would pass as complete.
        if (error) break;
        bytes += size;
    }
    if (error) return fail(error.message());
    // Dividing after the sum matters: two files of 600 bytes give 1200 / 1024 = 1, not 0. Totals
    // beyond 32 bits are capped instead of wrapping.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes / 1024, std::numeric_limits<std::uint32_t>::max()));
}

InstallEntryChange install_entry_change(const InstallEntry& entry, const fs::path& executable,
                                        std::string_view version) {
    InstallEntryChange change;
    if (!entry.install_location || !executable.has_parent_path()) return change;
    const fs::path folder = executable.parent_path();
    if (!names_folder(*entry.install_location, folder)) return change;
    if (entry.display_version && *entry.display_version != version) change.display_version = std::string(version);
    if (entry.estimated_size_kib) {
        auto size = installed_size_kib(folder);
        if (size && *size != *entry.estimated_size_kib) change.estimated_size_kib = *size;
    }
    return change;
}

Result<bool> follow_install_entry(InstallEntryStore& store, const fs::path& executable, std::string_view version) {
    QM_TRY(const std::optional<InstallEntry> entry, store.read());
    if (!entry) return false;
    const InstallEntryChange change = install_entry_change(*entry, executable, version);
    if (change.empty()) return false;
    if (auto written = store.write(change); !written) return fail(written.error());
    return true;
}

}  // namespace quillmoor::updater
