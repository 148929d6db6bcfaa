// Canonical paths on Windows: the name the file system gives an open file
// (GetFinalPathNameByHandleW), with the \\?\ prefix taken off so that the result
// compares component by component with paths built from the environment.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace quillmoor::platform {

[[nodiscard]] Result<std::filesystem::path> final_path_of(const std::filesystem::path& path);

// "\\?\C:\a" -> "C:\a", "\\?\UNC\host\share" -> "\\host\share"; other forms unchanged.
std::wstring without_long_path_prefix(std::wstring path);

}  // namespace quillmoor::platform
