// Test helper run under Wine: waits until no process runs the given program, so that
// a test can look at what a program left once it has ended, also one that another
// program started (the version the apply helper starts, which outlives the helper).
//   process_waiter.exe TIMEOUT_MS PROGRAM.exe
// Exit code 0 once no process runs PROGRAM.exe, 1 when one still does after the time
// limit. Paths are compared as the file system names them (case, "/" and short forms).
#include <windows.h>

#include <shellapi.h>
#include <tlhelp32.h>

#include <cwchar>
#include <string>
#include <vector>

namespace {

// The file's final name; the name as given when the file cannot be opened.
std::wstring final_name(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return path;
    std::vector<wchar_t> name(32768);
    const DWORD length = GetFinalPathNameByHandleW(file, name.data(), static_cast<DWORD>(name.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(file);
    if (length == 0 || length >= name.size()) return path;
    return std::wstring(name.data(), length);
}

bool same_file(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

bool runs(const std::wstring& program) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    // No list: nothing is known, so it counts as running.
    if (snapshot == INVALID_HANDLE_VALUE) return true;
    bool found = false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry)) {
        HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (process == nullptr) continue;
        std::wstring image(32768, L'\0');
        DWORD length = static_cast<DWORD>(image.size());
        // A process that has ended may still be listed while handles to it are open.
        if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT &&
            QueryFullProcessImageNameW(process, 0, image.data(), &length)) {
            image.resize(length);
            found = same_file(final_name(image), program);
        }
        CloseHandle(process);
    }
    CloseHandle(snapshot);
    return found;
}

}  // namespace

int main() {
    // The arguments as the system parsed them (main's are in the ANSI code page).
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (arguments == nullptr || count != 3) return 2;
    const DWORD limit = static_cast<DWORD>(std::wcstoul(arguments[1], nullptr, 10));
    const std::wstring program = final_name(arguments[2]);
    LocalFree(arguments);
    const DWORD start = GetTickCount();
    while (runs(program)) {
        if (GetTickCount() - start >= limit) return 1;
        Sleep(100);
    }
    return 0;
}
