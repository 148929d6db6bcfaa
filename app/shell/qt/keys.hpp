// Physical key positions from the platform's native scan codes.
#pragma once

#include <cstdint>

#include "app/event_loop.hpp"

namespace quillmoor::shell {

app::PhysicalKey physical_key(std::uint32_t native_scan_code);

// The right Alt key, which is AltGr on layouts that have one.
bool is_right_alt(std::uint32_t native_scan_code);

}  // namespace quillmoor::shell
