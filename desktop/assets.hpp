// The embedded asset table: the web client's build output, compiled into the
// executable as constant data.
#pragma once

#include <span>
#include <string_view>

namespace quillmoor::desktop {

struct Asset {
    std::string_view path;  // relative, no leading slash
    std::string_view body;
};

std::span<const Asset> embedded_assets();

}  // namespace quillmoor::desktop
