// The running version ("0.2.12"). It lives in one generated source file, so that a
// build of another version recompiles that file only.
#pragma once

#include <string_view>

namespace quillmoor {

std::string_view running_version();

}  // namespace quillmoor
