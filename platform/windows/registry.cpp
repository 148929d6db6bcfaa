/*
 * Reads and writes text and 32-bit numbers under one key of the current user's registry. A key is
 * opened first, and the resulting object owns the handle, which moves with it and is closed once.
 * Reads have three outcomes: a value, an empty optional when the name does not exist, and a
 * failure for other errors. Text is UTF-8 for callers and UTF-16 in the registry.
 */
#include "platform/windows/registry.hpp"

#include <utility>
#include <vector>

namespace quillmoor::platform::win32 {

// Opens an existing key and never creates one; a missing key is a success holding an empty
// optional. The path is copied because a string_view need not end with the NUL that the API
// requires.
Result<std::optional<UserRegistryKey>> UserRegistryKey::open(std::wstring_view path) {
    const std::wstring name(path);
    HKEY key = nullptr;
    const LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, name.c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key);
    if (status == ERROR_FILE_NOT_FOUND) return std::optional<UserRegistryKey>();
    if (status != ERROR_SUCCESS) return error_failure(static_cast<unsigned long>(status));
    return std::optional<UserRegistryKey>(UserRegistryKey(key));
}

// The source is left with a null handle, so its destructor closes nothing.
UserRegistryKey::UserRegistryKey(UserRegistryKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}

UserRegistryKey& UserRegistryKey::operator=(UserRegistryKey&& other) noexcept {
    if (this != &other) {
        // The handle held so far is closed before it is overwritten, or it would leak.
        if (key_ != nullptr) RegCloseKey(key_);
        key_ = std::exchange(other.key_, nullptr);
    }
    return *this;
}

UserRegistryKey::~UserRegistryKey() {
    if (key_ != nullptr) RegCloseKey(key_);
}

// Only REG_SZ is accepted, so a value of another type is a failure, not an absent value.
Result<std::optional<std::string>> UserRegistryKey::text(std::wstring_view name) const {
    const std::wstring value_name(name);
    std::vector<wchar_t> buffer(256);
    for (;;) {
        DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
        // RegGetValueW ends the text with a NUL even where the stored value has none.
        const LSTATUS status =
            RegGetValueW(key_, nullptr, value_name.c_str(), RRF_RT_REG_SZ, nullptr, buffer.data(), &bytes);
        if (status == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
        if (status == ERROR_MORE_DATA) {
            // The call has put the needed size in bytes: 600 gives 300 + 1 characters. The loop
            // asks again because the value may have grown in between.
            buffer.resize(bytes / sizeof(wchar_t) + 1);
            continue;
        }
        if (status != ERROR_SUCCESS) return error_failure(static_cast<unsigned long>(status));
        // The returned size includes the terminating NUL, which must not end up in the result.
        std::wstring_view value(buffer.data(), bytes / sizeof(wchar_t));
        while (!value.empty() && value.back() == L'\0') value.remove_suffix(1);
        return std::optional<std::string>(to_utf8(value));
    }
}

// As with text, a value that exists but is not a REG_DWORD is a failure.
Result<std::optional<std::uint32_t>> UserRegistryKey::number(std::wstring_view name) const {
    const std::wstring value_name(name);
    DWORD value = 0;
    DWORD bytes = sizeof value;
    const LSTATUS status = RegGetValueW(key_, nullptr, value_name.c_str(), RRF_RT_REG_DWORD, nullptr, &value, &bytes);
    if (status == ERROR_FILE_NOT_FOUND) return std::optional<std::uint32_t>();
    if (status != ERROR_SUCCESS) return error_failure(static_cast<unsigned long>(status));
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(value));
}

// Creates the value or replaces it, whatever type it had before.
Result<void> UserRegistryKey::set_text(std::wstring_view name, std::string_view value) {
    const std::wstring value_name(name);
    const std::wstring wide = to_utf16(value);
    // The size counts the terminating NUL.
    const DWORD bytes = static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t));
    const LSTATUS status =
        RegSetValueExW(key_, value_name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()), bytes);
    if (status != ERROR_SUCCESS) return error_failure(static_cast<unsigned long>(status));
    return {};
}

Result<void> UserRegistryKey::set_number(std::wstring_view name, std::uint32_t value) {
    const std::wstring value_name(name);
    const DWORD number = value;
    const LSTATUS status =
        RegSetValueExW(key_, value_name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
    if (status != ERROR_SUCCESS) return error_failure(static_cast<unsigned long>(status));
    return {};
}

}  // namespace quillmoor::platform::win32
