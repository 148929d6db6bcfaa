// The setup file's entry on Windows: the key the NSIS script writes under
// HKEY_CURRENT_USER (packaging/windows/quillmoor.nsi, UNINSTALL_KEY), read and set
// through platform/windows/registry.hpp, and the new version's step that has it
// follow the program once the install relay has kept the new version.
#pragma once

#include <filesystem>
#include <string_view>

namespace quillmoor::updater {

inline constexpr std::wstring_view kSetupEntryKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quillmoor";

// After this version wrote its start-up receipt in `job`: waits on the calling thread
// until the relay has kept it (wait_until_kept), then brings the setup file's entry of
// this install to the running version and size (follow_install_entry). Nothing
// happens for a copy the setup file did not install. A failure changes nothing and is
// not reported: the entry keeps what it said, and the setup file asks the installed
// program for its version before it believes the entry.
void follow_setup_entry_once_kept(const std::filesystem::path& job);

// The same on a thread of its own, so that the window does not wait for the relay.
// false: the thread could not start.
bool start_following_setup_entry(const std::filesystem::path& job);

}  // namespace quillmoor::updater
