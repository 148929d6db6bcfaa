// Test helper run under Wine: starts the program on a desktop of its own (whose
// display driver is loaded with this process's DISPLAY, whatever the prefix's
// default desktop was started with), waits for the program's message box (a dialog
// titled "Quillmoor"), prints its text and whether the main window "Quillmoor
// <version>" still exists behind it, presses the box's OK button and waits for the
// program to end.
//   message_box_reader.exe TIMEOUT_MS PROGRAM.exe
// Output (UTF-8), one "name: value" line each: "boxes", "window" (when found),
// "text", "exit" and "stderr" (the program's standard error, one line each).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring wide(const char* text) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), size);
    out.pop_back();
    return out;
}

std::wstring text_of(HWND window) {
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

std::wstring class_of(HWND window) {
    wchar_t name[256] = {};
    GetClassNameW(window, name, 256);
    return name;
}

struct Found {
    std::vector<HWND> boxes;
    std::wstring main_window;
};

BOOL CALLBACK visit(HWND window, LPARAM context) {
    auto* found = reinterpret_cast<Found*>(context);
    const std::wstring name = class_of(window);
    if (name == L"#32770" && text_of(window) == L"Quillmoor" && IsWindowVisible(window)) found->boxes.push_back(window);
    if (name == L"QuillmoorMainWindow") found->main_window = text_of(window);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const ULONGLONG timeout = std::strtoull(argv[1], nullptr, 10);
    const ULONGLONG deadline = GetTickCount64() + timeout;

    // A desktop of our own, for the program and for this thread's window queries.
    wchar_t desktop_name[64];
    std::swprintf(desktop_name, 64, L"qm-box-test-%lu", static_cast<unsigned long>(GetCurrentProcessId()));
    HDESK desktop = CreateDesktopW(desktop_name, nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    if (desktop == nullptr || !SetThreadDesktop(desktop)) {
        std::fprintf(stderr, "no desktop (%lu)\n", static_cast<unsigned long>(GetLastError()));
        return 2;
    }

    // The program's standard error through a pipe, read without blocking: the pipe
    // can stay open after the program ended (the new desktop's own process inherits
    // it), so only what is there is taken.
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 1 << 20)) return 2;
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    std::string errors;
    const auto drain = [&] {
        DWORD available = 0;
        while (PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
            char buffer[4096];
            DWORD got = 0;
            if (!ReadFile(read_end, buffer, sizeof(buffer), &got, nullptr) || got == 0) return;
            errors.append(buffer, got);
        }
    };
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.lpDesktop = desktop_name;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    std::wstring command = L"\"" + wide(argv[2]) + L"\"";
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        std::fprintf(stderr, "cannot start the program (%lu)\n", static_cast<unsigned long>(GetLastError()));
        return 2;
    }
    CloseHandle(write_end);

    Found found;
    while (found.boxes.empty()) {
        drain();
        if (GetTickCount64() > deadline || WaitForSingleObject(process.hProcess, 100) == WAIT_OBJECT_0) break;
        found = Found{};
        EnumDesktopWindows(desktop, &visit, reinterpret_cast<LPARAM>(&found));
    }
    std::printf("boxes: %u\n", static_cast<unsigned>(found.boxes.size()));
    if (!found.main_window.empty()) std::printf("window: %s\n", utf8(found.main_window).c_str());
    if (!found.boxes.empty()) {
        // The box's text is its static control (the id MessageBoxW gives it).
        const HWND box = found.boxes.front();
        const HWND label = GetDlgItem(box, 0xFFFF);
        std::printf("text: %s\n", label ? utf8(text_of(label)).c_str() : "");
        PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    }
    while (GetTickCount64() < deadline && WaitForSingleObject(process.hProcess, 100) != WAIT_OBJECT_0) drain();
    if (WaitForSingleObject(process.hProcess, 0) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 99);
        WaitForSingleObject(process.hProcess, 10000);
        std::printf("timeout: the program did not end\n");
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    std::printf("exit: %lu\n", static_cast<unsigned long>(code));
    drain();
    std::size_t start = 0;
    while (start < errors.size()) {
        std::size_t end = errors.find('\n', start);
        if (end == std::string::npos) end = errors.size();
        std::string line = errors.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::printf("stderr: %s\n", line.c_str());
        start = end + 1;
    }
    std::fflush(stdout);
    return 0;
}
