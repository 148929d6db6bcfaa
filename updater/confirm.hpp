// The apply helper's last step: start the new version with the receipt variable, wait
// for its startup receipt, and clean up; or roll back and start the previous version.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "updater/description.hpp"
#include "updater/relay_system.hpp"

namespace quillmoor::updater {

inline constexpr auto kReceiptLimit = std::chrono::seconds(40);
inline constexpr auto kReceiptPoll = std::chrono::milliseconds(100);

struct StartupReceipt {
    std::string version;
    std::uint32_t process_id = 0;
    std::string executable;
};

// Strict: the three members and no other, no duplicate; or the three values as an array.
[[nodiscard]] Result<StartupReceipt> read_startup_receipt(std::string_view json_text);

struct ConfirmPaths {
    std::filesystem::path target;    // now holding the new executable
    std::filesystem::path new_file;  // where the new executable was staged
    std::filesystem::path previous_file;
    std::filesystem::path release;
    std::filesystem::path receipt;
    // The helper's own copy: removed once the start is confirmed (where the system
    // lets a running file go; elsewhere the next start of the app removes it).
    std::filesystem::path helper;
};

[[nodiscard]] Result<void> confirm_new_version(RelaySystem& system, const ConfirmPaths& paths, const Payload& payload);

}  // namespace quillmoor::updater
