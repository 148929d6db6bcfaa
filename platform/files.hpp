// File and environment primitives of the operating system, with failures turned
// into the system's own description once, here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quillmoor::platform {

std::optional<std::string> get_env(const char* name);
// Sets the variable, or removes it when `value` is nothing (SetEnvironmentVariableW on
// Windows). Only for a process that has one thread: the environment is not locked.
[[nodiscard]] Result<void> set_env(const char* name, const std::optional<std::string>& value);

// The user's roaming and local application-data folders (APPDATA / LOCALAPPDATA
// on Windows; on Linux those variables when set, else the XDG folders).
std::optional<std::filesystem::path> roaming_data_folder();
std::optional<std::filesystem::path> local_data_folder();

std::uint32_t current_process_id();

// The whole file; nothing when the file or its folder does not exist. Failure: the
// system's description.
[[nodiscard]] Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

// Creates the folder and its missing ancestors.
[[nodiscard]] Result<void> create_folders(const std::filesystem::path& path);

// Creates or truncates the file, writes all bytes and flushes them to the disk.
[[nodiscard]] Result<void> write_file_durably(const std::filesystem::path& path, std::string_view bytes);

// Moves `from` over `to` in one step (the target is either the old or the new file,
// never missing or half-written) and flushes the folder entry.
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Best effort; the outcome is not reported.
void remove_file(const std::filesystem::path& path) noexcept;

}  // namespace quillmoor::platform
