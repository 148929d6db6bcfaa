// Thread primitives of the operating system.
#pragma once

#include <string_view>

namespace quillmoor::platform {

// Names the calling thread for debuggers and process tools. Linux keeps at most 15
// bytes of a name; a longer one is cut to that.
void name_current_thread(std::string_view name);

}  // namespace quillmoor::platform
