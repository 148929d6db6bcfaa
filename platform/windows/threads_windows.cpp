#include "platform/threads.hpp"

#include "platform/windows/win32.hpp"

namespace quillmoor::platform {
namespace {

// SetThreadDescription exists from Windows 10 1607 on; older systems (and some Wine
// versions) lack it, so it is looked up rather than linked.
using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);

}  // namespace

void name_current_thread(std::string_view name) {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return;
    auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
    if (set == nullptr) return;
    const std::wstring wide = win32::to_utf16(name);
    set(GetCurrentThread(), wide.c_str());
}

}  // namespace quillmoor::platform
