// Windows implementation of the file and environment primitives: wide Win32 calls,
// UTF-8 inside, FlushFileBuffers and MoveFileExW(WRITE_THROUGH) for durability.
#include "platform/files.hpp"

#include <cstdlib>
#include <vector>

#include "platform/windows/win32.hpp"

namespace quillmoor::platform {
namespace {

using win32::OwnedHandle;

std::optional<std::filesystem::path> folder_from_env(const char* name) {
    // An empty value counts as unset: it would make every path relative.
    auto value = get_env(name);
    // Both data-folder lookups go through here, so a missing variable and an empty one reach their
    // callers alike, as nullopt.
    if (!value || value->empty()) return std::nullopt;
    return win32::path_from_utf8(*value);
}

}  // namespace

std::optional<std::string> get_env(const char* name) {
    const std::wstring wide_name = win32::to_utf16(name);
    std::vector<wchar_t> buffer(256);
    for (;;) {
        // A length of 0 can mean a missing variable or an empty value, and only the last error
        // tells them apart, so a code left by an earlier call must be cleared first.
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        // On success the length leaves out the terminator; for a buffer too small it is the needed
        // size with it. A value of 300 characters first gives 301, the buffer grows to 301, and
        // the second round gives 300, which fits.
        if (length < buffer.size()) return win32::to_utf8(std::wstring_view(buffer.data(), length));
        buffer.resize(length);
    }
}

// A value of nullopt removes the variable, by way of the null pointer passed to the system.
Result<void> set_env(const char* name, const std::optional<std::string>& value) {
    const std::wstring wide_name = win32::to_utf16(name);
    const std::wstring wide_value = value ? win32::to_utf16(*value) : std::wstring();
    if (!SetEnvironmentVariableW(wide_name.c_str(), value ? wide_value.c_str() : nullptr)) {
        return win32::last_error_failure();
    }
    // The C runtime keeps a copy of its own for getenv; keep it the same ("" removes).
    _wputenv_s(wide_name.c_str(), wide_value.c_str());
    return {};
}

std::optional<std::filesystem::path> roaming_data_folder() { return folder_from_env("APPDATA"); }

std::optional<std::filesystem::path> local_data_folder() { return folder_from_env("LOCALAPPDATA"); }

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
    // Sharing reads, writes and deletion lets other programs write, rename or delete the file
    // while it is being read here.
    OwnedHandle file(CreateFileW(win32::native(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        const DWORD error = GetLastError();
        // A missing parent folder counts as a missing file; other failures, such as a denied
        // access, stay errors.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::optional<std::string>{};
        return win32::error_failure(error);
    }
    std::string bytes;
    char buffer[16384];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return win32::last_error_failure();
        // Zero bytes from a successful read mark the end, so an empty file gives an empty string
        // and not nullopt.
        if (got == 0) break;
        bytes.append(buffer, got);
    }
    return std::optional<std::string>(std::move(bytes));
}

Result<void> create_folders(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) return fail(error.message());
    if (!std::filesystem::is_directory(path, error)) return win32::error_failure(ERROR_DIRECTORY);
    return {};
}

Result<void> write_file_durably(const std::filesystem::path& path, std::string_view bytes) {
    // CREATE_ALWAYS empties an existing file before the first write, so a caller who must keep the
    // old content until the end writes a temporary and then calls replace_file. Share mode 0 keeps
    // others from opening it meanwhile.
    OwnedHandle file(CreateFileW(win32::native(path), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                 nullptr));
    if (!file) return win32::last_error_failure();
    std::size_t written = 0;
    while (written < bytes.size()) {
        // WriteFile takes a 32-bit count, so 2.5 GiB goes out as chunks of 1, 1 and 0.5 GiB.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 30));
        DWORD put = 0;
        if (!WriteFile(file.get(), bytes.data() + written, chunk, &put, nullptr)) return win32::last_error_failure();
        written += put;
    }
    if (!FlushFileBuffers(file.get())) return win32::last_error_failure();
    // Closed by hand to report a failure; release keeps the owner from closing the handle a second
    // time.
    if (!CloseHandle(file.release())) return win32::last_error_failure();
    return {};
}

Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // WRITE_THROUGH: the call returns once the move is on the disk.
    if (!MoveFileExW(win32::native(from), win32::native(to), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return win32::last_error_failure();
    }
    return {};
}

// The result is dropped: a missing file or one the system refuses to delete raises nothing, so a
// caller who needs to know must look afterwards.
void remove_file(const std::filesystem::path& path) noexcept { DeleteFileW(win32::native(path)); }

}  // namespace quillmoor::platform
