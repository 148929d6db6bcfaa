// The private key file on disk: created new and owner-only, refused when others may
// read it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quillmoor::release {

// Creates the file (never over an existing one) readable and writable by its owner
// only, writes `text` and flushes it to the disk.
[[nodiscard]] Result<void> create_private_file(const std::filesystem::path& path, std::string_view text);

// Reads a private file: a regular file (no link followed) that no one but its owner may
// read or write.
[[nodiscard]] Result<std::string> read_private_file(const std::filesystem::path& path);

}  // namespace quillmoor::release
