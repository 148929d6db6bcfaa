// Test helper run under Wine: reads an executable's resources as Windows does.
//   version_reader.exe PROGRAM.exe
// Prints one "name: value" line each: the version resource's translation, fixed
// file version and strings, the icon group 1's images (size and bits per pixel) and
// the manifest's text.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Two calls: the first measures, the second converts into a buffer of just that size. With length
// -1 the size counts the terminating zero, so L"abc" measures 4 and the last element is dropped to
// leave "abc"; an explicit length adds no terminator.
std::string utf8(const wchar_t* text, int length = -1) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    if (length == -1 && !out.empty()) out.pop_back();
    return out;
}

std::wstring wide(const char* text) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), size);
    out.pop_back();
    return out;
}

#pragma pack(push, 2)
// The layout as stored in the resource: 14 bytes, with id at offset 12. Under default alignment
// the DWORD would round the size up to 16, and the entries after the first would be read from the
// wrong place.
struct GroupIconEntry {
    BYTE width;
    BYTE height;
    BYTE colours;
    BYTE reserved;
    WORD planes;
    WORD bit_count;
    DWORD bytes;
    WORD id;
};
struct GroupIconHeader {
    WORD reserved;
    WORD type;
    WORD count;
};
#pragma pack(pop)

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::wstring path = wide(argv[1]);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) {
        std::printf("error: no version resource (%lu)\n", static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    std::vector<BYTE> data(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return 1;

    struct Translation {
        WORD language;
        WORD code_page;
    }* translation = nullptr;
    UINT length = 0;
    // The pointer returned points into data, so data has to outlive its use. The length check
    // makes sure one whole pair is there; only the first pair is printed.
    if (VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length) &&
        length >= sizeof(Translation)) {
        std::printf("translation: %04x %u\n", translation->language, translation->code_page);
    }
    VS_FIXEDFILEINFO* fixed = nullptr;
    if (VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) && fixed != nullptr) {
        // Four 16-bit numbers packed into two DWORDs: 0x00010002 and 0x00030004 print as 1.2.3.4.
        std::printf("fixed: %u.%u.%u.%u\n", static_cast<unsigned>(HIWORD(fixed->dwFileVersionMS)),
                    static_cast<unsigned>(LOWORD(fixed->dwFileVersionMS)),
                    static_cast<unsigned>(HIWORD(fixed->dwFileVersionLS)),
                    static_cast<unsigned>(LOWORD(fixed->dwFileVersionLS)));
    }
    for (const wchar_t* name : {L"CompanyName", L"FileDescription", L"FileVersion", L"ProductName", L"ProductVersion",
                                L"OriginalFilename"}) {
        wchar_t* value = nullptr;
        // The strings are looked up in this one table, whatever translation was printed above; a
        // name it lacks prints no line.
        const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
        if (VerQueryValueW(data.data(), query.c_str(), reinterpret_cast<void**>(&value), &length) && value) {
            std::printf("%s: %s\n", utf8(name).c_str(), utf8(value).c_str());
        }
    }

    // Mapped as data only: resources can be found in it, but none of the program's code runs.
    const HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (module == nullptr) return 1;
    if (HRSRC group = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14))) {  // RT_GROUP_ICON
        const auto* header = static_cast<const GroupIconHeader*>(LockResource(LoadResource(module, group)));
        const auto* entries = reinterpret_cast<const GroupIconEntry*>(header + 1);
        for (WORD i = 0; i < header->count; ++i) {
            // A byte cannot hold 256, so the format stores it as 0; 48 stays 48.
            const int side = entries[i].width == 0 ? 256 : entries[i].width;
            // The image itself must be there too.
            const bool present = FindResourceW(module, MAKEINTRESOURCEW(entries[i].id), MAKEINTRESOURCEW(3)) != nullptr;
            std::printf("icon: %d %u %s\n", side, static_cast<unsigned>(entries[i].bit_count), present ? "present" : "missing");
        }
    }
    if (HRSRC manifest = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {  // RT_MANIFEST
        const auto* text = static_cast<const char*>(LockResource(LoadResource(module, manifest)));
        // The manifest has no terminating zero to rely on, so its length comes from the resource.
        std::string flat(text, SizeofResource(module, manifest));
        // Line breaks become spaces so the manifest stays one output line; a CR LF pair gives two
        // spaces.
        for (char& c : flat) {
            if (c == '\n' || c == '\r') c = ' ';
        }
        std::printf("manifest: %s\n", flat.c_str());
    }
    return 0;
}
