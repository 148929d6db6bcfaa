// The setup file's entry of an install in the system's list of installed programs (on
// Windows the Uninstall key that packaging/windows/quillmoor.nsi writes), and how it
// follows the program after a self-update: the self-updater replaces only the
// executable, so the version and the size the setup file wrote stay behind unless the
// new version, once the relay has kept it, brings them up to date.
//
// Only the entry of this install changes (its install folder is the running
// executable's, as canonical paths), and only in the values the setup file wrote
// there. A copy the setup file did not install (no entry, or an entry of another
// folder) changes nothing. The rules are here, portable; the registry is the Windows
// part's (install_entry_windows.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quillmoor::updater {

// What the entry says, as far as the rules need it; a value the entry lacks is nothing.
struct InstallEntry {
    std::optional<std::string> install_location;      // "InstallLocation"
    std::optional<std::string> display_version;       // "DisplayVersion"
    std::optional<std::uint32_t> estimated_size_kib;  // "EstimatedSize", in KiB
};

// The values to set; nothing where a value stays as it is.
struct InstallEntryChange {
    std::optional<std::string> display_version;
    std::optional<std::uint32_t> estimated_size_kib;

    bool empty() const { return !display_version && !estimated_size_kib; }
    bool operator==(const InstallEntryChange&) const = default;
};

// Whether `install_location` names `folder`: both made canonical (links resolved; on
// Windows the file system's own spelling, so case, "/" and "\\?\" forms count as
// the same) and compared component by component. An empty or relative location, or
// one that does not exist, names no folder.
bool names_folder(std::string_view install_location, const std::filesystem::path& folder);

// The size the setup file records (NSIS GetSize "/S=0K"): the bytes of every file in
// the folder and below, in whole KiB, rounded down. The copies an update stages
// beside the executable (".quillmoor-*") are left out: they are gone once the relay
// has ended. Failure: the folder cannot be read.
[[nodiscard]] Result<std::uint32_t> installed_size_kib(const std::filesystem::path& folder);

// What brings `entry` to the running copy (`executable`, canonical; `version`):
// nothing unless the entry names the executable's folder; else the version and the
// size, each only where the entry has one and it differs. A size that cannot be
// counted stays as it is.
InstallEntryChange install_entry_change(const InstallEntry& entry, const std::filesystem::path& executable,
                                        std::string_view version);

// Where the entry lives; the Windows part reads and writes the registry, tests keep
// one in memory.
class InstallEntryStore {
public:
    virtual ~InstallEntryStore() = default;
    // The entry as it is now; nothing when there is none.
    [[nodiscard]] virtual Result<std::optional<InstallEntry>> read() = 0;
    // Sets the values of `change` in the entry that was read. Never makes an entry:
    // one removed in the meantime is not written.
    [[nodiscard]] virtual Result<void> write(const InstallEntryChange& change) = 0;
};

// Reads the entry, decides, and writes what changes. true: something was written.
[[nodiscard]] Result<bool> follow_install_entry(InstallEntryStore& store, const std::filesystem::path& executable,
                                                std::string_view version);

}  // namespace quillmoor::updater
