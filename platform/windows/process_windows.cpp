// Windows implementation of the relay's processes: CreateProcessW without a window
// and with an explicit environment block, OpenProcess, QueryFullProcessImageNameW,
// WaitForSingleObject, TerminateProcess; and the hard-link-then-move swap.
#include "platform/process.hpp"

#include <cstdlib>
#include <cwctype>
#include <string_view>

#include "platform/windows/final_path.hpp"
#include "platform/windows/win32.hpp"

#include <tlhelp32.h>

namespace quillmoor::platform {
namespace {

namespace fs = std::filesystem;

// One argument as CommandLineToArgvW and the C runtime read it back.
void append_quoted(std::wstring& line, std::wstring_view argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote is escaped.
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    // Backslashes before the closing quote are doubled.
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

bool same_name(std::wstring_view entry, std::wstring_view name) {
    // Variable names are case-insensitive on Windows.
    if (entry.size() <= name.size() || entry[name.size()] != L'=') return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (std::towupper(entry[i]) != std::towupper(name[i])) return false;
    }
    return true;
}

// Ours minus `drop`, plus `add`, as CreateProcessW's double-NUL-terminated block.
std::wstring environment_block(const char* drop, const std::optional<EnvVariable>& add) {
    const std::wstring drop_name = drop != nullptr ? win32::to_utf16(drop) : std::wstring();
    const std::wstring add_name = add ? win32::to_utf16(add->first) : std::wstring();
    std::wstring block;
    wchar_t* strings = GetEnvironmentStringsW();
    for (const wchar_t* entry = strings; entry != nullptr && *entry != L'\0';) {
        const std::wstring_view text(entry);
        entry += text.size() + 1;
        if (!drop_name.empty() && same_name(text, drop_name)) continue;
        if (!add_name.empty() && same_name(text, add_name)) continue;
        block += text;
        block += L'\0';
    }
    if (strings != nullptr) FreeEnvironmentStringsW(strings);
    if (add) {
        block += add_name + L"=" + win32::to_utf16(add->second);
        block += L'\0';
    }
    block += L'\0';
    return block;
}

// The image's final path; the system's own name when the file cannot be opened.
fs::path canonical_or_as_is(const fs::path& path) {
    auto resolved = final_path_of(path);
    return resolved ? *resolved : path;
}

}  // namespace

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        release();
        id_ = std::exchange(other.id_, 0);
        handle_ = std::exchange(other.handle_, kNoHandle);
        child_ = std::exchange(other.child_, false);
    }
    return *this;
}

Process::~Process() { release(); }

void Process::release() noexcept {
    // Closing the handle neither stops nor waits for the process: a started apply
    // helper outlives the app that started it.
    if (handle_ != kNoHandle) CloseHandle(handle_);
    handle_ = kNoHandle;
}

Result<Process> start_process(const fs::path& executable, const std::vector<std::string>& arguments,
                              const char* drop_variable, const std::optional<EnvVariable>& add) {
    std::wstring command_line;
    append_quoted(command_line, executable.native());
    for (const auto& argument : arguments) {
        command_line += L' ';
        append_quoted(command_line, win32::to_utf16(argument));
    }
    std::wstring environment = environment_block(drop_variable, add);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    // No console window, no inherited handles, its own process group (a console's
    // Ctrl+C to ours does not reach it).
    const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP;
    if (!CreateProcessW(executable.c_str(), command_line.data(), nullptr, nullptr, FALSE, flags, environment.data(),
                        nullptr, &startup, &started)) {
        return win32::last_error_failure();
    }
    CloseHandle(started.hThread);
    return Process(static_cast<std::uint32_t>(started.dwProcessId), started.hProcess, true);
}

Result<OpenedProcess> open_process(std::uint32_t id) {
    HANDLE handle = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, id);
    if (handle == nullptr) {
        // ERROR_INVALID_PARAMETER: no process has this id.
        const DWORD error = GetLastError();
        if (error == ERROR_INVALID_PARAMETER) return OpenedProcess{std::nullopt, true};
        return win32::error_failure(error);
    }
    Process process(id, handle, false);
    // A process that has already ended is gone: Windows refuses the id once its last
    // handle closes, but a handle can still be had in between (and Wine gives one
    // for longer), already signalled.
    if (WaitForSingleObject(handle, 0) == WAIT_OBJECT_0) return OpenedProcess{std::nullopt, true};
    return OpenedProcess{std::move(process), false};
}

Result<fs::path> process_executable(const Process& process) {
    std::wstring name(32768, L'\0');
    DWORD length = static_cast<DWORD>(name.size());
    if (!QueryFullProcessImageNameW(process.handle(), 0, name.data(), &length)) return win32::last_error_failure();
    name.resize(length);
    return canonical_or_as_is(fs::path(name));
}

Result<bool> wait_for_exit(const Process& process, std::chrono::milliseconds timeout) {
    const auto count = timeout.count() < 0 ? 0 : timeout.count();
    const DWORD wait = count >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(count);
    switch (WaitForSingleObject(process.handle(), wait)) {
        case WAIT_OBJECT_0: return true;
        case WAIT_TIMEOUT: return false;
        default: return win32::last_error_failure();
    }
}

void terminate_and_wait(const Process& process) noexcept {
    if (process.handle() == kNoHandle) return;
    TerminateProcess(process.handle(), 1);
    WaitForSingleObject(process.handle(), 10'000);
}

void kill_current_process() noexcept {
    TerminateProcess(GetCurrentProcess(), 1);
    std::abort();
}

void pause_current_process() noexcept {
    SuspendThread(GetCurrentThread());
}

std::vector<fs::path> running_executables() {
    std::vector<fs::path> found;
    win32::OwnedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.get()) return found;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        win32::OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
        if (!process.get()) continue;
        std::wstring name(32768, L'\0');
        DWORD length = static_cast<DWORD>(name.size());
        if (!QueryFullProcessImageNameW(process.get(), 0, name.data(), &length)) continue;
        name.resize(length);
        found.emplace_back(name);
    }
    return found;
}

bool process_exists(std::uint32_t id) {
    win32::OwnedHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
    // One we may not open still exists; a signalled one has ended (Wine keeps ended
    // processes openable while handles to them are open).
    if (!process.get()) return GetLastError() == ERROR_ACCESS_DENIED;
    return WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

Result<fs::path> current_executable() {
    std::wstring name(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (length == 0 || length >= name.size()) return win32::last_error_failure();
    name.resize(length);
    return final_path_of(fs::path(name));
}

Result<bool> link_durably(const fs::path& existing, const fs::path& new_name) {
    // Fails with ERROR_ALREADY_EXISTS when the name is taken. Windows keeps the link's
    // folder entry in the journal of the same volume; there is no folder to flush.
    if (CreateHardLinkW(new_name.c_str(), existing.c_str(), nullptr)) return true;
    // FAT and exFAT volumes make no hard links.
    const DWORD error = GetLastError();
    if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) return false;
    SetLastError(error);
    return win32::last_error_failure();
}

Result<NativeHandle> create_runnable_file(const fs::path& path, bool replace) {
    // Windows runs a file by its extension; the bytes need no mode of their own.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, replace ? CREATE_ALWAYS : CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return win32::last_error_failure();
    return handle;
}

Result<void> move_durably(const fs::path& from, const fs::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return win32::last_error_failure();
    }
    return {};
}

bool is_runnable_file(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
    const std::wstring extension = path.extension().native();
    return extension.size() == 4 && CompareStringOrdinal(extension.c_str(), 4, L".exe", 4, TRUE) == CSTR_EQUAL;
}

}  // namespace quillmoor::platform
