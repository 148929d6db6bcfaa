/*
 * Converts text between UTF-8 and UTF-16, puts system error codes into words and splits the
 * process's command line into arguments. Both conversions call the system twice, first for the
 * length and then to fill a string of that size. Error texts and arguments arrive as UTF-16 in
 * memory the system allocated; they are copied out through to_utf8 before LocalFree releases it.
 */
#include "platform/windows/win32.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <shellapi.h>

namespace quillmoor::platform::win32 {

std::wstring to_utf16(std::string_view text) {
    // The system call treats a zero length as an error, so empty text is answered here.
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    // The length is passed explicitly, so the view needs no final null and the count includes
    // none. With flags 0, malformed bytes become U+FFFD instead of failing the call.
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    if (length <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
    return wide;
}

std::string to_utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return {};
    std::string narrow(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), length, nullptr, nullptr);
    return narrow;
}

std::string describe_error(unsigned long code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system stores a pointer through this argument, hence the cast of
    // the pointer's address. IGNORE_INSERTS leaves marks such as %1 alone, since no arguments are
    // given for them.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer != nullptr) {
        std::wstring_view view(buffer, length);
        // Drops the final full stop as well as the line break: "Access is denied.\r\n" becomes
        // "Access is denied".
        while (!view.empty() && (view.back() == L'\n' || view.back() == L'\r' || view.back() == L' ' ||
                                 view.back() == L'.')) {
            view.remove_suffix(1);
        }
        text = to_utf8(view);
    }
    if (buffer != nullptr) LocalFree(buffer);
    // Some codes (WinHTTP's among them) have no text in the system table. The
    // HRESULT-style ones (certificate and trust failures) are known by their hex form.
    if (text.empty()) {
        if (code & 0x80000000UL) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08lX", code);
            text = std::string("ошибка ") + hex;
        } else {
            text = "ошибка " + std::to_string(code);
        }
    }
    return text;
}

std::vector<std::string> command_line_arguments() {
    int count = 0;
    wchar_t** list = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    if (list == nullptr) return arguments;
    for (int i = 0; i < count; ++i) arguments.push_back(to_utf8(list[i]));
    // The pointers and their strings are one block, freed by one call.
    LocalFree(list);
    return arguments;
}

}  // namespace quillmoor::platform::win32
