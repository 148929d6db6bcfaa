/*
 * Tells whether an executable belongs to a system package by looking for a marker file at a place
 * derived from the executable's own path.
 */
#include "updater/package_managed.hpp"

#include <system_error>

#include "platform/process.hpp"

namespace quillmoor::updater {

namespace fs = std::filesystem;

fs::path package_marker_path(const fs::path& executable) {
    return executable.parent_path().parent_path() / "share" / "quillmoor" / "package-managed";
}

bool is_package_managed(const fs::path& executable) {
    if (!executable.has_parent_path()) return false;
    std::error_code error;
    // With the error argument a failed lookup yields false instead of an exception.
    return fs::is_regular_file(package_marker_path(executable), error);
}

bool running_copy_is_package_managed() {
    const auto executable = platform::current_executable();
    return executable && is_package_managed(*executable);
}

}  // namespace quillmoor::updater
