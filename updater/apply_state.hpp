// The apply state: what the running app hands to the apply helper in apply.json.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "updater/description.hpp"

namespace quillmoor::updater {

inline constexpr std::size_t kMaxApplyStateBytes = 114688;

struct ApplyState {
    std::uint32_t parent_pid = 0;
    std::string target;         // canonical path of the installed executable
    std::string target_sha256;  // its SHA-256 when the hand-off began
    Envelope envelope;          // the verified description, unchanged
};

// Compact, members in the order parentPid, target, targetSha256, envelope. Fails
// with the serializer's text when the target is not valid UTF-8.
[[nodiscard]] Result<std::string> write_apply_state(const ApplyState& state);

// Strict: all four members, no other, no duplicate; or the four values as an array.
[[nodiscard]] Result<ApplyState> read_apply_state(std::string_view json_text);

}  // namespace quillmoor::updater
