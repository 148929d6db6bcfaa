/*
 * Opens an existing file or folder, asks the system for the name behind the handle, and strips the
 * long-path prefix from the answer before returning it.
 */
#include "platform/windows/final_path.hpp"

#include <vector>

#include "platform/windows/win32.hpp"

namespace quillmoor::platform {

std::wstring without_long_path_prefix(std::wstring path) {
    constexpr std::wstring_view unc = L"\\\\?\\UNC\\";
    constexpr std::wstring_view local = L"\\\\?\\";
    // The longer prefix must be tried first because it begins with the shorter one; otherwise a
    // network path would come out as UNC\host\share, a relative path.
    if (path.compare(0, unc.size(), unc) == 0) return L"\\\\" + path.substr(unc.size());
    if (path.compare(0, local.size(), local) == 0) return path.substr(local.size());
    return path;
}

Result<std::filesystem::path> final_path_of(const std::filesystem::path& path) {
    // BACKUP_SEMANTICS opens folders too; no access right is needed for the name.
    win32::OwnedHandle handle(CreateFileW(win32::native(path), 0,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle) return win32::last_error_failure();
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleW(handle.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return win32::last_error_failure();
        // On success the length excludes the terminator; otherwise it is the size needed, and the
        // loop asks again with a larger buffer.
        if (length < buffer.size()) {
            return std::filesystem::path(without_long_path_prefix(std::wstring(buffer.data(), length)));
        }
        buffer.resize(length + 1);
    }
}

}  // namespace quillmoor::platform
