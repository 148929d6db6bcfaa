// A copy of the program installed by a system package is updated by the system's
// package manager; the self-updater stands aside for it. Only the package installs
// the marker file that says so: share/quillmoor/package-managed beside the folder
// that holds the executable (for /usr/bin/quillmoor: /usr/share/quillmoor/
// package-managed). A per-user install or a build folder has no such file.
#pragma once

#include <filesystem>
#include <string_view>

namespace quillmoor::updater {

// What the update dialog and "--check-updates" say in a package-managed install.
inline constexpr std::string_view kPackageManagedMessage =
    "Quillmoor установлен из пакета системы: обновления приходят через менеджер пакетов, здесь ничего не скачивается.";

// The marker's place for an executable at this (canonical) path.
std::filesystem::path package_marker_path(const std::filesystem::path& executable);

// Whether the marker for this executable exists as a regular file (a link to one counts:
// it lies in a folder that only the package's owner can write).
bool is_package_managed(const std::filesystem::path& executable);

// For the running executable; a copy whose path cannot be found is not managed.
bool running_copy_is_package_managed();

}  // namespace quillmoor::updater
