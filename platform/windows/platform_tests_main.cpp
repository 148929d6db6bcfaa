// The Windows backend's test program. Started with a child role by the process
// tests, it plays the other process: sleeps, ends with a code, or writes what it
// was given (arguments, environment) to a file.
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/windows/win32.hpp"

namespace {

namespace win32 = quillmoor::platform::win32;

// One line per argument after the report path, then the requested variables.
int report(const std::vector<std::string>& arguments) {
    std::ofstream out(win32::path_from_utf8(arguments[2]), std::ios::binary);
    std::size_t i = 3;
    for (; i < arguments.size() && arguments[i] != "--variables"; ++i) out << "arg:" << arguments[i] << '\n';
    for (++i; i < arguments.size(); ++i) {
        const std::wstring name = win32::to_utf16(arguments[i]);
        wchar_t value[4096];
        const DWORD length = GetEnvironmentVariableW(name.c_str(), value, 4096);
        out << arguments[i] << (length == 0 ? std::string(" unset") : "=" + win32::to_utf8({value, length})) << '\n';
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto arguments = win32::command_line_arguments();
    if (arguments.size() >= 2 && arguments[1] == "--child-sleep") {
        Sleep(60'000);
        return 0;
    }
    if (arguments.size() >= 3 && arguments[1] == "--child-exit") return std::stoi(arguments[2]);
    if (arguments.size() >= 3 && arguments[1] == "--child-report") return report(arguments);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
