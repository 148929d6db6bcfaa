/*
 * A command line tool that makes a signing key, signs a release's description, verifies one, and
 * lays a verified release out in a served folder. run_release_tool picks the command, parses its
 * options and calls one function per command. Signing builds a Payload from the options and the
 * release file and runs the updater's verification on the signed result before writing it; verify
 * and publish share check_description, which returns a payload only after verification. Wrong
 * usage travels as a thrown Misuse and gives exit code 2, while failures carried as Result errors
 * give 1.
 */
#include "tools/release/release_tool.hpp"

#include <array>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "common/json.hpp"
#include "common/url.hpp"
#include "common/utf8_path.hpp"
#include "platform/files.hpp"
#include "platform/update_files.hpp"
#include "tools/release/key_file.hpp"
#include "updater/base64.hpp"
#include "updater/check.hpp"
#include "updater/description.hpp"
#include "updater/download.hpp"
#include "updater/semver.hpp"
#include "updater/signing.hpp"

namespace quillmoor::release {
namespace {

namespace fs = std::filesystem;
using updater::Envelope;
using updater::Payload;
using updater::UpdatePlatform;

constexpr std::string_view kUsage =
    "Использование:\n"
    "  quillmoor-release keygen KEYFILE\n"
    "  quillmoor-release sign --key KEYFILE --version V --notes-file F --url URL --platform linux|windows\n"
    "                         [--published-at TEXT] [--output FILE] RELEASE\n"
    "  quillmoor-release verify --public-key BASE64 [--origin https://HOST] DESCRIPTION [RELEASE]\n"
    "  quillmoor-release publish --public-key BASE64 [--origin https://HOST] DESCRIPTION RELEASE FOLDER\n";

// Thrown for a wrong command line and caught only in run_release_tool, which prints text with the
// usage and returns 2. A failure that the usage would not help with goes back as a Result instead.
struct Misuse {
    std::string text;
};

struct Arguments {
    std::map<std::string, std::string, std::less<>> options;
    std::vector<std::string> positional;

    std::optional<std::string> option(std::string_view name) const {
        const auto found = options.find(name);
        if (found == options.end()) return std::nullopt;
        return found->second;
    }
};

// "--name value" pairs anywhere, the rest positional; "--" ends the options.
Result<Arguments> parse_arguments(const std::vector<std::string>& args, std::size_t from,
                                  const std::set<std::string, std::less<>>& allowed) {
    Arguments parsed;
    bool options_done = false;
    for (std::size_t i = from; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Only the first "--" is a marker. After it everything is positional, a second "--"
        // included, so a file whose name starts with dashes can be given.
        if (!options_done && arg == "--") {
            options_done = true;
        } else if (!options_done && arg.starts_with("--")) {
            if (!allowed.contains(arg)) return fail("неизвестный параметр " + arg);
            if (i + 1 >= args.size()) return fail("у параметра " + arg + " нет значения");
            // The next argument is the value whatever it looks like: "--output --key" stores
            // "--key" under "--output". emplace keeps the first value and reports a repeat, and
            // ++i below skips the value so it is not taken as an argument of its own.
            if (!parsed.options.emplace(arg, args[i + 1]).second) return fail("параметр " + arg + " указан дважды");
            ++i;
        } else {
            parsed.positional.push_back(arg);
        }
    }
    return parsed;
}

// Decodes each character to its code point and checks it. For the bytes C3 A9 the lead gives
// length 2 and point 3, the next byte adds 0x29, and (3 << 6) | 0x29 is 0xE9. Empty text is valid.
bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length;
        std::uint32_t point;
        if (c < 0x80) { ++i; continue; }
        // C0 and C1 are left out because they could only start overlong two-byte forms, which is
        // why the check further down has no overlong case for length 2.
        if (c >= 0xc2 && c <= 0xdf) { length = 2; point = c & 0x1f; }
        else if (c >= 0xe0 && c <= 0xef) { length = 3; point = c & 0x0f; }
        else if (c >= 0xf0 && c <= 0xf4) { length = 4; point = c & 0x07; }
        else return false;
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            // E0 80 80 comes to 0 and ED A0 80 to 0xD800; their bytes have the right pattern, so
            // only the range check below refuses them.
            point = (point << 6) | (next & 0x3f);
        }
        // Overlong forms, surrogates and values above U+10FFFF.
        if ((length == 3 && point < 0x800) || (length == 4 && (point < 0x10000 || point > 0x10ffff)) ||
            (point >= 0xd800 && point <= 0xdfff))
            return false;
        i += length;
    }
    return true;
}

std::string utc_now_text() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    std::array<char, 32> text{};
    // Twenty characters for a four-digit year, so the 32-byte buffer has room for the terminator.
    std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text.data();
}

std::optional<UpdatePlatform> platform_named(std::string_view name) {
    if (name == "linux") return updater::kLinuxUpdatePlatform;
    if (name == "windows") return updater::kWindowsUpdatePlatform;
    return std::nullopt;
}

// Looks up by the tag a payload carries, so the platform table itself says what it is called.
// check_description uses it on a tag not yet verified and gets nullopt for an unknown one.
std::optional<UpdatePlatform> platform_tagged(std::string_view tag) {
    for (const UpdatePlatform& platform : {updater::kLinuxUpdatePlatform, updater::kWindowsUpdatePlatform}) {
        if (platform.platform_tag == tag) return platform;
    }
    return std::nullopt;
}

// A file of at most `limit` bytes, whole.
Result<std::string> read_limited(const fs::path& path, std::uint64_t limit, std::string_view what) {
    auto file = platform::open_for_reading(path);
    if (!file) return with_context("Не удалось открыть " + std::string(what) + " " + utf8_of(path), file.error());
    std::string text;
    std::array<std::byte, 65536> buffer{};
    // The limit is applied to the bytes read, not to a size asked for beforehand. A file of
    // exactly limit bytes passes, one more fails, and the text never grows by more than one
    // 65536-byte buffer beyond the limit.
    for (;;) {
        auto n = file->read_some(buffer);
        if (!n) return with_context("Не удалось прочитать " + std::string(what) + " " + utf8_of(path), n.error());
        if (*n == 0) break;
        text.append(reinterpret_cast<const char*>(buffer.data()), *n);
        if (text.size() > limit) {
            return fail("Файл " + utf8_of(path) + " больше " + std::to_string(limit) + " байт.");
        }
    }
    return text;
}

// The same folder, a name of its own, then one rename over the target: a reader sees
// the old file or the new one, never half of one.
Result<void> write_replacing(const fs::path& target, const std::function<Result<void>(platform::UpdateFile&)>& fill) {
    const auto nanos = platform::nanoseconds_since_epoch();
    // For stable.json the name is ".stable.json.tmp-PID-NANOS", in the target's own folder because
    // a rename can replace in one step only within one file system. A target without a folder
    // gives an empty parent, so the temporary lands in the current folder too. A failed clock just
    // puts 0 in the name.
    const fs::path temporary = target.parent_path() / ("." + utf8_of(target.filename()) + ".tmp-" +
                                                       std::to_string(platform::current_process_id()) + "-" +
                                                       std::to_string(nanos ? *nanos : 0));
    auto file = platform::create_new_file(temporary);
    if (!file) return with_context("Не удалось создать " + utf8_of(temporary), file.error());
    // The order matters: the contents are written, synced and closed before the rename, so the
    // target's name is not moved to data still on its way to the disk. A failure before the rename
    // leaves the old target untouched.
    auto done = [&]() -> Result<void> {
        if (auto filled = fill(*file); !filled) return fail(filled.error());
        if (auto synced = file->sync(); !synced) return with_context("Не удалось записать " + utf8_of(temporary), synced.error());
        if (auto closed = file->close(); !closed) return with_context("Не удалось записать " + utf8_of(temporary), closed.error());
        if (auto moved = platform::rename_replacing(temporary, target); !moved) {
            return with_context("Не удалось заменить " + utf8_of(target), moved.error());
        }
        return {};
    }();
    // Whichever step failed, the temporary is of no more use. The outcome of the removal is not
    // looked at, so the caller gets the first error.
    if (!done) platform::remove_file(temporary);
    return done;
}

Result<void> write_text_replacing(const fs::path& target, std::string_view text) {
    return write_replacing(target, [&](platform::UpdateFile& file) -> Result<void> {
        auto written = file.write_all(std::as_bytes(std::span(text.data(), text.size())));
        if (!written) return with_context("Не удалось записать " + utf8_of(target), written.error());
        return {};
    });
}

Result<void> copy_replacing(const fs::path& source, const fs::path& target) {
    return write_replacing(target, [&](platform::UpdateFile& file) -> Result<void> {
        // Opened inside the callback, when the temporary already exists: if the source cannot be
        // read, write_replacing cleans up as for any other failure.
        auto input = platform::open_for_reading(source);
        if (!input) return with_context("Не удалось открыть " + utf8_of(source), input.error());
        std::array<std::byte, 65536> buffer{};
        for (;;) {
            auto n = input->read_some(buffer);
            if (!n) return with_context("Не удалось прочитать " + utf8_of(source), n.error());
            if (*n == 0) return {};
            auto written = file.write_all(std::span(buffer.data(), *n));
            if (!written) return with_context("Не удалось записать " + utf8_of(target), written.error());
        }
    });
}

// The address a release of this platform is downloaded from: https, and the program's
// own address rule with the address's own origin (the build that verifies it holds the
// server's origin; `verify --origin` compares with it).
Result<url::Url> check_release_address(std::string_view text, const UpdatePlatform& platform) {
    if (text.size() > updater::kMaxUrlBytes) {
        return fail("Адрес выпуска длиннее " + std::to_string(updater::kMaxUrlBytes) + " байт.");
    }
    std::string why;
    const auto parsed = url::parse(text, nullptr, &why);
    if (!parsed) return with_context("Некорректный адрес выпуска", why);
    // The address is held against its own origin, so this step does not judge which server it
    // names, only whether the rest of it suits the platform.
    if (parsed->scheme != "https" || !updater::check_update_url(text, platform, parsed->origin())) {
        std::string shape = "https://СЕРВЕР" + std::string(platform.release_prefix) + "ИМЯ" +
                            std::string(platform.release_suffix);
        return fail("Адрес выпуска для платформы " + std::string(platform.platform_tag) + " должен иметь вид " + shape +
                    " без имени пользователя, пароля и фрагмента.");
    }
    return *parsed;
}

// ---- keygen ----

int keygen(const Arguments& args, const Output& output) {
    if (args.positional.size() != 1 || !args.options.empty()) throw Misuse{"keygen ждёт один аргумент: KEYFILE"};
    const auto key = updater::generate_signing_key();
    if (!key) {
        output.err(key.error() + "\n");
        return 1;
    }
    std::string text = updater::write_signing_key_file(*key);
    // The private key is on disk before the public one is printed, so a printed public key has its
    // private half saved. An existing KEYFILE makes this fail, and the new key is dropped.
    const auto created = create_private_file(path_from_utf8(args.positional[0]), text);
    std::fill(text.begin(), text.end(), '\0');
    if (!created) {
        output.err(created.error() + "\n");
        return 1;
    }
    // The public half only: it goes into the build (QM_UPDATE_PUBLIC_KEY).
    output.out(updater::public_key_text(*key) + "\n");
    return 0;
}

// ---- sign ----

Result<Payload> describe_release(const Arguments& args, const UpdatePlatform& platform) {
    Payload payload;
    payload.platform = std::string(platform.platform_tag);

    // The required options are dereferenced without a test here because sign has already refused a
    // command line that lacks them.
    payload.version = *args.option("--version");
    const auto version = updater::parse_version(payload.version);
    if (!version) return with_context("Некорректная версия выпуска", version.error());
    // A version that parses may still be a pre-release or carry build metadata: 1.2.3-rc.1 and
    // 1.2.3+7 are refused here, 1.2.3 passes. The byte limit applies to the text as given.
    if (!version->pre_release.empty() || !version->build.empty() || payload.version.size() > updater::kMaxVersionBytes) {
        return fail("Версия выпуска должна быть вида MAJOR.MINOR.PATCH без предварительной части и метаданных сборки.");
    }

    QM_TRY(payload.notes, read_limited(path_from_utf8(*args.option("--notes-file")), updater::kMaxNotesBytes,
                                       "файл заметок"));
    if (!is_valid_utf8(payload.notes)) return fail("Файл заметок не в кодировке UTF-8.");

    payload.published_at = args.option("--published-at").value_or(utc_now_text());
    if (payload.published_at.size() > updater::kMaxPublishedAtBytes || !is_valid_utf8(payload.published_at)) {
        return fail("Время публикации должно быть текстом UTF-8 не длиннее " +
                    std::to_string(updater::kMaxPublishedAtBytes) + " байт.");
    }

    payload.url = *args.option("--url");
    QM_TRY([[maybe_unused]] const url::Url address, check_release_address(payload.url, platform));

    const fs::path release = path_from_utf8(args.positional[0]);
    const auto info = platform::link_info(release);
    if (!info) return with_context("Файл выпуска недоступен: " + utf8_of(release), info.error());
    if (info->kind != platform::FileKind::regular) return fail("Файл выпуска " + utf8_of(release) + " не является обычным файлом.");
    if (info->size == 0 || info->size > updater::kMaxReleaseSize) {
        return fail("Размер файла выпуска должен быть от 1 байта до " + std::to_string(updater::kMaxReleaseSize) + " байт.");
    }
    QM_TRY(payload.sha256, updater::sha256_file(release));
    payload.size = info->size;
    return payload;
}

int sign(const Arguments& args, const Output& output) {
    // Checked before any file is touched, so a missing option ends in the usage with code 2 and
    // describe_release can rely on the values.
    for (std::string_view required : {"--key", "--version", "--notes-file", "--url", "--platform"}) {
        if (!args.option(required)) throw Misuse{"sign: не указан " + std::string(required)};
    }
    if (args.positional.size() != 1) throw Misuse{"sign ждёт один файл выпуска"};
    const auto platform = platform_named(*args.option("--platform"));
    if (!platform) throw Misuse{"--platform: linux или windows"};

    auto run = [&]() -> Result<std::string> {
        // The key first: a key others can read is refused before anything else is done.
        QM_TRY(std::string key_text, read_private_file(path_from_utf8(*args.option("--key"))));
        auto key = updater::read_signing_key_file(key_text);
        std::fill(key_text.begin(), key_text.end(), '\0');
        if (!key) return fail(key.error());
        QM_TRY(const Payload payload, describe_release(args, *platform));
        const Envelope envelope = updater::sign_payload(*key, payload);
        // What the program will do with it, before it is written.
        QM_TRY(const updater::VerificationKey verification, updater::load_verification_key(updater::public_key_text(*key)));
        // describe_release has parsed this same address, so the result is not tested again. Its
        // own origin goes into the verification, which therefore says nothing about the server
        // being the intended one; that comparison is what verify's --origin is for.
        const auto origin = url::parse(payload.url)->origin();
        QM_TRY([[maybe_unused]] const Payload checked,
               updater::verify_update_description(envelope, verification, *platform, origin));
        // Nothing is written until the verification has passed; without --output the file is
        // stable.json in the current folder.
        const fs::path target = path_from_utf8(args.option("--output").value_or("stable.json"));
        if (auto written = write_text_replacing(target, updater::write_envelope(envelope)); !written) {
            return fail(written.error());
        }
        return "Описание записано: " + utf8_of(target) + "\nверсия: " + payload.version + "\nплатформа: " +
               payload.platform + "\nадрес: " + payload.url + "\nразмер: " + std::to_string(payload.size) +
               " байт\nsha256: " + payload.sha256 + "\nопубликовано: " + payload.published_at + "\nключ проверки: " +
               updater::public_key_text(*key) + "\n";
    };
    const auto done = run();
    if (!done) {
        output.err(done.error() + "\n");
        return 1;
    }
    output.out(*done);
    return 0;
}

// ---- verify and publish ----

struct Checked {
    Payload payload;
    // The text as read; publish writes this and does not serialise the envelope again, so what is
    // served is what was verified.
    std::string description_text;
    UpdatePlatform platform;
    std::string origin;
};

// The program's own steps: the envelope as the update check reads it, the key as the
// build holds it, the full verification, and the release file's size and SHA-256.
Result<Checked> check_description(const Arguments& args, const fs::path& description,
                                  const std::optional<fs::path>& release) {
    // The Linux table is only a starting value: a payload with a known tag replaces it below, and
    // one with an unknown tag is judged against it.
    Checked checked{{}, {}, updater::kLinuxUpdatePlatform, {}};
    QM_TRY(checked.description_text, read_limited(description, updater::kMaxDescriptionBytes, "описание"));
    auto envelope = updater::read_envelope(checked.description_text);
    if (!envelope) return with_context("Некорректное описание обновления", envelope.error());
    QM_TRY(const updater::VerificationKey key, updater::load_verification_key(*args.option("--public-key")));

    // Which platform table and which origin to hold it against: the ones the payload
    // names, unless told. Nothing here is believed: the verification below decides.
    std::string claimed_platform, claimed_url;
    // A payload that cannot be decoded or read is no error yet: the two strings stay empty and
    // verify_update_description still runs on the envelope.
    if (const auto bytes = updater::base64_decode_canonical(envelope->payload)) {
        if (const auto claimed = updater::read_payload(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))) {
            claimed_platform = claimed->platform;
            claimed_url = claimed->url;
        }
    }
    if (const auto platform = platform_tagged(claimed_platform)) checked.platform = *platform;
    // A given --origin wins over the payload's address. Without it an https address supplies its
    // own origin, so the server is compared with itself.
    if (const auto origin = args.option("--origin")) {
        checked.origin = *origin;
    } else if (const auto address = url::parse(claimed_url); address && address->scheme == "https") {
        checked.origin = address->origin();
    }
    if (checked.origin.empty()) checked.origin = "https://";

    QM_TRY(checked.payload, updater::verify_update_description(*envelope, key, checked.platform, checked.origin));
    if (release) {
        if (auto matches = updater::verify_release_file(*release, checked.payload); !matches) return fail(matches.error());
    }
    return checked;
}

// Called with a verified result only. The server note appears just with --origin, because
// otherwise the origin was taken from the payload and matching it proves nothing.
std::string report(const Checked& checked, const Arguments& args, bool with_release) {
    std::string text = "подпись: верна для ключа " + *args.option("--public-key") + "\nверсия: " +
                       checked.payload.version + "\nплатформа: " + checked.payload.platform + "\nадрес: " +
                       checked.payload.url + (args.option("--origin") ? " (сервер совпадает с --origin)" : "") +
                       "\nразмер: " + std::to_string(checked.payload.size) + " байт\nsha256: " + checked.payload.sha256 +
                       "\nопубликовано: " + checked.payload.published_at + "\n";
    text += with_release ? "файл выпуска: размер и SHA-256 совпадают\n" : "файл выпуска: не проверялся\n";
    return text;
}

int verify(const Arguments& args, const Output& output) {
    if (!args.option("--public-key")) throw Misuse{"verify: не указан --public-key"};
    if (args.positional.empty() || args.positional.size() > 2) throw Misuse{"verify ждёт DESCRIPTION [RELEASE]"};
    std::optional<fs::path> release;
    if (args.positional.size() == 2) release = path_from_utf8(args.positional[1]);
    const auto checked = check_description(args, path_from_utf8(args.positional[0]), release);
    if (!checked) {
        output.err("Проверка не пройдена: " + checked.error() + "\n");
        return 1;
    }
    output.out(report(*checked, args, release.has_value()));
    return 0;
}

// The release's place in the folder: the address's path, segment by segment.
Result<fs::path> served_path(const fs::path& folder, std::string_view address_text) {
    // Dereferenced below without a test: publish passes the address of a payload that has been
    // verified.
    const auto address = url::parse(address_text);
    fs::path path = folder;
    for (const std::string& segment : address->path) {
        std::string decoded;
        for (std::size_t i = 0; i < segment.size(); ++i) {
            // Decodes one level of percent escapes: in "a%20b" the digits 20 are 0x20, a space,
            // giving "a b", and i jumps over them. A "%" without two hex digits after it stays as
            // it is, and "%252e" becomes "%2e", not ".".
            if (segment[i] == '%' && i + 2 < segment.size() && std::isxdigit(static_cast<unsigned char>(segment[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(segment[i + 2]))) {
                decoded += static_cast<char>(std::stoi(segment.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                decoded += segment[i];
            }
        }
        // Tested after decoding, since "%2e%2e" turns into ".." and "%2F" into "/" only then. Each
        // segment has to be one plain name: ".." or a separator would change the level the next
        // segment lands on.
        if (decoded.empty() || decoded == "." || decoded == ".." || decoded.find('/') != std::string::npos ||
            decoded.find('\\') != std::string::npos || decoded.find('\0') != std::string::npos) {
            return fail("Путь адреса выпуска нельзя разложить по папкам: " + std::string(address_text));
        }
        path /= path_from_utf8(decoded);
    }
    return path;
}

int publish(const Arguments& args, const Output& output) {
    if (!args.option("--public-key")) throw Misuse{"publish: не указан --public-key"};
    if (args.positional.size() != 3) throw Misuse{"publish ждёт DESCRIPTION RELEASE FOLDER"};
    const fs::path release = path_from_utf8(args.positional[1]);
    const fs::path folder = path_from_utf8(args.positional[2]);
    auto run = [&]() -> Result<std::string> {
        // Everything is checked, the local release file included, before a folder is made or a
        // file replaced.
        QM_TRY(const Checked checked, check_description(args, path_from_utf8(args.positional[0]), release));
        QM_TRY(const fs::path release_target, served_path(folder, checked.payload.url));
        std::string description_path(checked.platform.description_path);
        // substr(1) drops the leading slash: joined as it is, an absolute path would replace
        // folder instead of going below it.
        const fs::path description_target = folder / path_from_utf8(description_path.substr(1));
        for (const fs::path& parent : {release_target.parent_path(), description_target.parent_path()}) {
            if (auto made = platform::create_directories(parent); !made) {
                return with_context("Не удалось создать папку " + utf8_of(parent), made.error());
            }
        }
        // The release first: a server never describes a file it does not have yet.
        if (auto copied = copy_replacing(release, release_target); !copied) return fail(copied.error());
        // Reads the published copy again: if it differs from the payload, through a source changed
        // since the first check or a bad copy, the description is not replaced.
        if (auto matches = updater::verify_release_file(release_target, checked.payload); !matches) {
            return fail(matches.error());
        }
        if (auto written = write_text_replacing(description_target, checked.description_text); !written) {
            return fail(written.error());
        }
        return report(checked, args, true) + "выложено: " + utf8_of(description_target) + "\nвыложено: " +
               utf8_of(release_target) + "\n";
    };
    const auto done = run();
    // A failure may come after the folders were made and the release copied, with the old
    // description still in place; running publish again replaces both files.
    if (!done) {
        output.err("Не опубликовано: " + done.error() + "\n");
        return 1;
    }
    output.out(*done);
    return 0;
}

}  // namespace

int run_release_tool(const std::vector<std::string>& args, const Output& output) {
    try {
        if (args.empty()) throw Misuse{"не указана команда"};
        const std::string& command = args[0];
        if (command == "--help" || command == "help") {
            output.out(kUsage);
            return 0;
        }
        // Stays empty for keygen, so parse_arguments refuses every option there.
        std::set<std::string, std::less<>> allowed;
        int (*run)(const Arguments&, const Output&) = nullptr;
        if (command == "keygen") {
            run = keygen;
        } else if (command == "sign") {
            allowed = {"--key", "--version", "--notes-file", "--url", "--platform", "--published-at", "--output"};
            run = sign;
        } else if (command == "verify") {
            allowed = {"--public-key", "--origin"};
            run = verify;
        } else if (command == "publish") {
            allowed = {"--public-key", "--origin"};
            run = publish;
        } else {
            throw Misuse{"неизвестная команда " + command};
        }
        // Starts at 1 to skip the command's own name. Parse errors come back as text and are
        // turned into Misuse, so they print the usage like the rest.
        auto parsed = parse_arguments(args, 1, allowed);
        if (!parsed) throw Misuse{parsed.error()};
        return run(*parsed, output);
    } catch (const Misuse& misuse) {
        output.err("quillmoor-release: " + misuse.text + "\n" + std::string(kUsage));
        return 2;
    } catch (const std::exception& error) {
        // Nothing below throws by design; a library that does still ends in a message.
        output.err(std::string("quillmoor-release: ") + error.what() + "\n");
        return 1;
    }
}

}  // namespace quillmoor::release
