// The start-up receipt: a freshly installed version confirms to the apply helper
// that it came up, by writing startup-ok.json into the helper's job folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quillmoor::updater {

inline constexpr const char* kReceiptVariable = "QUILLMOOR_UPDATE_RECEIPT";
inline constexpr std::string_view kReceiptFileName = "startup-ok.json";

// Reads QUILLMOOR_UPDATE_RECEIPT once, at the start of the process, before any
// thread exists. The environment is never changed afterwards (other threads read it);
// the processes this program starts get an environment without the variable.
void capture_receipt_variable();

// Writes the receipt that the captured variable names, at most once per process
// (the variable is taken at the first call when it was not captured before). Any
// failure is dropped: the helper's wait simply runs into its time limit.
void write_startup_receipt();

// The same with the variable's value given (none: nothing to do).
void write_startup_receipt_from(const std::optional<std::string>& variable_value);

// The steps after the variable was read: checks that `receipt_path` is
// startup-ok.json in a job folder directly inside the updates folder, then creates
// it (never overwriting) with this process's version, id and executable.
[[nodiscard]] Result<void> write_startup_receipt_at(const std::filesystem::path& receipt_path);

}  // namespace quillmoor::updater
