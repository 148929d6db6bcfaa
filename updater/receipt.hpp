// The start-up receipt: a freshly installed version confirms to the apply helper
// that it came up, by writing startup-ok.json into the helper's job folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.hpp"

namespace quillmoor::updater {

inline constexpr const char* kReceiptVariable = "QUILLMOOR_UPDATE_RECEIPT";
inline constexpr std::string_view kReceiptFileName = "startup-ok.json";

// Reads QUILLMOOR_UPDATE_RECEIPT and removes it from the environment, so that later
// child processes do not inherit it. Call it once at start, before any other thread
// exists: changing the environment races with every getenv (libcurl reads its proxy
// variables on worker threads).
std::optional<std::filesystem::path> take_receipt_request();

// Writes the receipt that take_receipt_request found, if any. Leaves the environment
// alone. Any failure is dropped: the helper's wait simply runs into its time limit.
void write_startup_receipt(const std::optional<std::filesystem::path>& request);

// The steps after the variable was read: checks that `receipt_path` is
// startup-ok.json in a job folder directly inside the updates folder, then creates
// it (never overwriting) with this process's version, id and executable.
[[nodiscard]] Result<void> write_startup_receipt_at(const std::filesystem::path& receipt_path);

}  // namespace quillmoor::updater
