// The current user's registry, for the Windows backend and the program's Windows
// parts: a key that exists, opened once to read its values and to set them. Nothing
// here creates or removes a key, so a key that is deleted while it is open (the
// uninstaller removes its entry) is not made again: setting a value then fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/windows/win32.hpp"

namespace quillmoor::platform::win32 {

class UserRegistryKey {
public:
    // The key `path` under HKEY_CURRENT_USER, opened to query and set values;
    // nothing when there is no such key.
    [[nodiscard]] static Result<std::optional<UserRegistryKey>> open(std::wstring_view path);

    UserRegistryKey(UserRegistryKey&& other) noexcept;
    UserRegistryKey& operator=(UserRegistryKey&& other) noexcept;
    UserRegistryKey(const UserRegistryKey&) = delete;
    UserRegistryKey& operator=(const UserRegistryKey&) = delete;
    ~UserRegistryKey();

    // A REG_SZ value in UTF-8; nothing when the key has no value of that name. A value
    // of another type is a failure (a REG_EXPAND_SZ is not expanded for the caller).
    [[nodiscard]] Result<std::optional<std::string>> text(std::wstring_view name) const;
    // A REG_DWORD value; nothing when there is none, a failure for another type.
    [[nodiscard]] Result<std::optional<std::uint32_t>> number(std::wstring_view name) const;

    // Sets a REG_SZ or a REG_DWORD value in this key.
    [[nodiscard]] Result<void> set_text(std::wstring_view name, std::string_view value);
    [[nodiscard]] Result<void> set_number(std::wstring_view name, std::uint32_t value);

private:
    explicit UserRegistryKey(HKEY key) : key_(key) {}

    HKEY key_ = nullptr;
};

}  // namespace quillmoor::platform::win32
