// Shared by the Windows backend only: UTF-8 <-> UTF-16 at the Win32 boundary, the
// system's own text for an error code, and an owned HANDLE.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace quillmoor::platform::win32 {

std::wstring to_utf16(std::string_view text);
std::string to_utf8(std::wstring_view text);

// A path as Win32 takes it (std::filesystem keeps paths in UTF-16 on Windows).
inline const wchar_t* native(const std::filesystem::path& path) { return path.c_str(); }
// A path in UTF-8, however the C++ library's narrow conversion is set up.
inline std::string utf8_path(const std::filesystem::path& path) { return to_utf8(path.native()); }
inline std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(to_utf16(text)); }

// FormatMessageW's text for a GetLastError() code or an HRESULT, without the final
// line break; the number when the system has no text for it.
std::string describe_error(unsigned long code);

// The process's command line as the system parsed it, in UTF-8 (main's argv is in
// the ANSI code page and loses what that cannot hold); empty when it cannot be read.
std::vector<std::string> command_line_arguments();
inline Failure last_error_failure() { return fail(describe_error(GetLastError())); }
inline Failure error_failure(unsigned long code) { return fail(describe_error(code)); }

// Closes the handle when it goes. INVALID_HANDLE_VALUE is stored as no handle.
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    OwnedHandle(OwnedHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { reset(); }

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    HANDLE release() { return std::exchange(handle_, nullptr); }
    void reset() noexcept {
        if (handle_ != nullptr) CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    HANDLE handle_ = nullptr;
};

}  // namespace quillmoor::platform::win32
