// The start-up receipt: a freshly installed version confirms to the apply helper
// that it came up, by writing startup-ok.json into the helper's job folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace quillmoor::updater {

inline constexpr const char* kReceiptVariable = "QUILLMOOR_UPDATE_RECEIPT";
inline constexpr std::string_view kReceiptFileName = "startup-ok.json";

// Reads QUILLMOOR_UPDATE_RECEIPT and removes it from the environment at once, so
// that later child processes do not inherit it; then writes the receipt it names.
// Any failure is dropped: the helper's wait simply runs into its time limit.
void write_startup_receipt();

// The steps after the variable was read: checks that `receipt_path` is
// startup-ok.json in a job folder directly inside the updates folder, then creates
// it (never overwriting) with this process's version, id and executable.
[[nodiscard]] Result<void> write_startup_receipt_at(const std::filesystem::path& receipt_path);

}  // namespace quillmoor::updater
