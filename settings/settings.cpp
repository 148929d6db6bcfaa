/*
 * Turns typed or saved text into a server origin and keeps that origin in a JSON file in the
 * user's data folder. Loading goes from path to bytes, UTF-8 check, JSON and address rule; a step
 * that fails gives the default origin with a notice, while a missing file or address gives it
 * silently. Saving prepares a temporary file beside the real one and then swaps it in. Connecting
 * applies the same address rule, saves, and only then changes the address in memory.
 */
#include "settings/settings.hpp"

#include "common/json.hpp"
#include "common/url.hpp"
#include "platform/files.hpp"

namespace quillmoor::settings {
namespace {

constexpr std::string_view kNoAppData = "Windows не сообщил путь к AppData.";
constexpr std::string_view kNotHttps = "Для Quillmoor нужен HTTPS-адрес без логина и пароля.";
// Begins with a space because startup_notice_message joins it directly to the notice.
constexpr std::string_view kNoticeSuffix = " Использован стандартный сервер; адрес можно изменить кнопкой «Сервер».";

// Unicode White_Space, as UTF-8 sequences.
constexpr std::string_view kWhiteSpace[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// The byte length of one white-space character at the start, or 0, which ends the trimming loop: 2
// for U+00A0, 3 for U+3000.
std::size_t white_space_prefix(std::string_view text) {
    for (auto space : kWhiteSpace)
        if (text.starts_with(space)) return space.size();
    return 0;
}

// The multi-byte entries begin with a lead byte, so in valid UTF-8 a match is a whole character
// and not the tail of another.
std::size_t white_space_suffix(std::string_view text) {
    for (auto space : kWhiteSpace)
        if (text.ends_with(space)) return space.size();
    return 0;
}

// The result is a view into the caller's text, so it lives no longer than that text.
std::string_view trim_white_space(std::string_view text) {
    while (std::size_t n = white_space_prefix(text)) text.remove_prefix(n);
    while (std::size_t n = white_space_suffix(text)) text.remove_suffix(n);
    return text;
}

// Decodes each character to its code point, because the bit patterns alone would let through
// overlong forms, surrogates and values above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t code = 0;
        if (byte < 0x80) {
            ++i;
            continue;
        } else if ((byte & 0xE0) == 0xC0) {
            extra = 1;
            code = byte & 0x1Fu;
        } else if ((byte & 0xF0) == 0xE0) {
            extra = 2;
            code = byte & 0x0Fu;
        } else if ((byte & 0xF8) == 0xF0) {
            extra = 3;
            code = byte & 0x07u;
        } else {
            return false;
        }
        // i + extra is the index of the character's last byte. A lone 0xC2 gives 0 + 1 >= 1 and is
        // refused before the loop could read past the end.
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: for D0 81, 0x10 becomes 0x400 and then 0x401.
            code = (code << 6) | (next & 0x3Fu);
        }
        // The smallest code point that needs this many extra bytes. C0 AF decodes to 0x2F, below
        // 0x80, so it is an overlong form and is refused. Entry 0 is not reached, as ASCII bytes
        // continue above.
        constexpr std::uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
        if (code < kMinimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// "serverUrl" of the record: a string, or nothing when absent or null. The record is
// an object, or the positional form [address].
Result<std::optional<std::string>> read_settings(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return fail(parsed.error());
    const json::Value& record = *parsed;
    // Stays null when the object has no such member; other members are ignored. Otherwise it
    // points into `parsed`, and the string is copied out before that goes.
    const json::Value* address = nullptr;
    if (record.is_object()) {
        auto found = record.find("serverUrl");
        if (found != record.end()) address = &*found;
    } else if (record.is_array()) {
        if (record.size() != 1) return fail("ожидался массив из одного элемента, а в нём " + std::to_string(record.size()));
        address = &record[0];
    } else {
        return fail("ожидался объект");
    }
    // Comes before the type check so that null, also in the form [null], means "nothing saved" and
    // not damage.
    if (address == nullptr || address->is_null()) return std::optional<std::string>{};
    if (!address->is_string()) return fail("\"serverUrl\" должен быть строкой");
    return std::optional<std::string>(address->get<std::string>());
}

}  // namespace

std::string_view default_server_origin() {
    return QM_DEFAULT_SERVER_ORIGIN;
}

// Builds the path without looking at the disk: neither the folder nor the file has to exist.
Result<std::filesystem::path> settings_file_path() {
    auto folder = platform::roaming_data_folder();
    if (!folder) return fail(std::string(kNoAppData));
    return *folder / "Quillmoor" / "settings.json";
}

Result<std::string> normalize_server_address(std::string_view typed) {
    // 1. Trim Unicode white space.
    std::string_view text = trim_white_space(typed);
    // 2. Parse as an absolute URL.
    auto parsed = url::parse(text);
    // A bare host such as "home.lan" has no scheme and ends here, with a complete address as the
    // example.
    if (!parsed) return fail("Укажи полный HTTPS-адрес, например " + std::string(default_server_origin()));
    // 3. https with a host and no credentials.
    if (parsed->scheme != "https" || !parsed->host || parsed->host->empty() || !parsed->username.empty() ||
        !parsed->password.empty())
        return fail(std::string(kNotHttps));
    // 4. The origin: the parser already dropped the default port.
    std::string origin = "https://" + *parsed->host;
    // Port 8443 adds ":8443"; 443 is the https default and adds nothing. Path, query and fragment
    // are left out of the origin.
    if (parsed->port) origin += ":" + std::to_string(*parsed->port);
    return origin;
}

LoadedAddress load_server_address() {
    const std::string fallback(default_server_origin());
    auto path = settings_file_path();
    if (!path) return {fallback, path.error()};

    auto bytes = platform::read_file_if_exists(*path);
    if (!bytes) return {fallback, "Не удалось прочитать настройки: " + bytes.error()};
    // No file is the normal state before the first save, so there is no notice, unlike a file that
    // exists but cannot be read.
    if (!bytes->has_value()) return {fallback, ""};
    return address_from_settings_text(**bytes);
}

LoadedAddress address_from_settings_text(std::string_view text) {
    const std::string fallback(default_server_origin());
    // Checked before parsing, so a wrong encoding gets its own message instead of a JSON position.
    if (!is_valid_utf8(text)) return {fallback, "Не удалось прочитать настройки: файл не в кодировке UTF-8"};

    auto saved = read_settings(text);
    if (!saved) return {fallback, "Файл настроек повреждён: " + saved.error()};
    if (!saved->has_value()) return {fallback, ""};

    auto origin = normalize_server_address(**saved);
    if (!origin) return {fallback, origin.error()};
    return {std::move(*origin), ""};
}

// Writes `origin` as given; the caller must have normalised it, as connect_to_server does.
Result<void> save_server_address(std::string_view origin) {
    QM_TRY(auto path, settings_file_path());
    auto folder = path.parent_path();
    // A root folder is its own parent, so equality means there is no folder to create.
    if (folder.empty() || folder == path) return fail("Не удалось определить папку настроек.");
    if (auto made = platform::create_folders(folder); !made)
        return with_context("Не удалось создать папку настроек", made.error());

    auto temporary = path;
    // settings.json becomes settings.<process id>.tmp: the same folder keeps both names on one
    // volume, and the id keeps two running copies of the program from sharing a temporary file.
    temporary.replace_extension(std::to_string(platform::current_process_id()) + ".tmp");

    // The written form: exactly three lines, no line feed after the brace.
    std::string bytes = "{\n  \"serverUrl\": " + json::quote(origin) + "\n}";

    // The new bytes are complete under the temporary name before the real file is touched, so a
    // failure here leaves the old settings in place.
    if (auto written = platform::write_file_durably(temporary, bytes); !written) {
        platform::remove_file(temporary);
        return with_context("Не удалось записать настройки", written.error());
    }
    if (auto replaced = platform::replace_file(temporary, path); !replaced) {
        platform::remove_file(temporary);
        return with_context("Не удалось обновить настройки", replaced.error());
    }
    return {};
}

std::string startup_notice_message(std::string_view notice) {
    std::string message(notice);
    message += kNoticeSuffix;
    return message;
}

Result<std::string> connect_to_server(std::string_view typed, CurrentServerAddress& current) {
    QM_TRY(auto origin, normalize_server_address(typed));
    // Returning here leaves `current` as it was, so the address in use does not get ahead of the
    // saved one.
    if (auto saved = save_server_address(origin); !saved) return fail(saved.error());
    current.set(origin);
    return origin;
}

}  // namespace quillmoor::settings
