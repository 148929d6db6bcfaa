// The operating system's handle on an open file or a process, opaque to callers:
// a descriptor on Linux, a HANDLE on Windows. Only platform/ looks inside.
#pragma once

namespace quillmoor::platform {

#ifdef _WIN32
using NativeHandle = void*;
inline constexpr NativeHandle kNoHandle = nullptr;
#else
using NativeHandle = int;
inline constexpr NativeHandle kNoHandle = -1;
#endif

}  // namespace quillmoor::platform
