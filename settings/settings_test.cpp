/*
 * Runs the settings code against real files and environment variables. The fixture points APPDATA
 * at a temporary folder, so loading and saving work there and not in the user's own settings. Two
 * tables cover the address rule and the reading of saved files; the other tests cover the choice
 * of folder, what a successful or failed save leaves on disk, and the connect sequence. Messages
 * are compared with literal text, in full or by their beginning, because users see them.
 */
#include "settings/settings.hpp"

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "tests/support/temp_env.hpp"

namespace quillmoor::settings {
namespace {

using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempFolder;
using testing_support::write_file;

// Taken from the build's own setting, so the tests hold for whichever default is built in. kNotUrl
// is made from it and must stay below: objects at this level are initialised from top to bottom.
const std::string kDefault(default_server_origin());
// A separate copy of the wording, so that a change to the message in settings.cpp shows up as a
// failed test.
const std::string kNotHttps = "Для Quillmoor нужен HTTPS-адрес без логина и пароля.";
const std::string kNotUrl = "Укажи полный HTTPS-адрес, например " + kDefault;

struct AddressCase {
    const char* typed;
    std::string expected;  // origin, or the failure text
    bool ok;
};

class NormalizeServerAddress : public testing::TestWithParam<AddressCase> {};

TEST_P(NormalizeServerAddress, GivesOriginOrText) {
    auto result = normalize_server_address(GetParam().typed);
    if (GetParam().ok) {
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(*result, GetParam().expected);
    } else {
        // When an address is accepted by mistake, the message shows the origin it gave.
        ASSERT_FALSE(result.ok()) << *result;
        EXPECT_EQ(result.error(), GetParam().expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeServerAddress,
    testing::Values(
        AddressCase{"  HTTPS://Voice.Example.COM:443/rooms?x=1#top \t", "https://voice.example.com", true},
        AddressCase{"https://voice.example.com:8443/", "https://voice.example.com:8443", true},
        AddressCase{"\xC2\xA0https://home.lan\xE3\x80\x80", "https://home.lan", true},
        AddressCase{"https://Пример.РФ", "https://xn--e1afmkfd.xn--p1ai", true},
        AddressCase{"https://192.168.0.010", "https://192.168.0.8", true},
        AddressCase{"https://0x7f.1", "https://127.0.0.1", true},
        AddressCase{"https://[::FFFF:10.0.0.1]:8443", "https://[::ffff:a00:1]:8443", true},
        AddressCase{"voice.example.com", kNotUrl, false},
        AddressCase{"", kNotUrl, false},
        AddressCase{"https://exa mple.com", kNotUrl, false},
        AddressCase{"http://voice.example.com", kNotHttps, false},
        AddressCase{"https://user@voice.example.com", kNotHttps, false},
        AddressCase{"https://:secret@voice.example.com", kNotHttps, false},
        AddressCase{"wss://voice.example.com", kNotHttps, false},
        AddressCase{"file:///etc/passwd", kNotHttps, false}));

// The order of the members matters: `appdata` and `file` are built from `home`, and on the way out
// `appdata` goes before the folder it names. `file` is just a path; nothing is created there until
// a test does so.
class SettingsFile : public testing::Test {
protected:
    TempFolder home;
    ScopedEnv appdata{"APPDATA", home.path().string()};
    std::filesystem::path file = home.path() / "Quillmoor" / "settings.json";
};

TEST_F(SettingsFile, PathIsInsideAppData) {
    auto path = settings_file_path();
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, file);
}

struct LoadCase {
    // Becomes part of the test's name, so it must be unique and made of characters an identifier
    // may hold.
    const char* name;
    // No value and "" are different cases: a missing file loads silently, an empty one is reported
    // as damaged.
    std::optional<std::string> contents;  // nothing: no file at all
    std::string origin;
    std::string notice_prefix;            // empty: no notice
};

// WithParamInterface adds just the parameter. TestWithParam would bring in a second testing::Test
// beside the one from SettingsFile.
class LoadServerAddress : public SettingsFile, public testing::WithParamInterface<LoadCase> {};

TEST_P(LoadServerAddress, FallsBackWithNotice) {
    if (GetParam().contents) write_file(file, *GetParam().contents);
    auto loaded = load_server_address();
    EXPECT_EQ(loaded.origin, GetParam().origin);
    if (GetParam().notice_prefix.empty()) {
        EXPECT_EQ(loaded.startup_notice, "");
    } else {
        EXPECT_TRUE(loaded.startup_notice.starts_with(GetParam().notice_prefix)) << loaded.startup_notice;
    }
    // Start-up only reads.
    if (GetParam().contents) {
        // Compared byte for byte: loading a damaged or non-canonical file must not repair or
        // rewrite it.
        EXPECT_EQ(read_file(file), *GetParam().contents);
    } else {
        EXPECT_FALSE(std::filesystem::exists(file));
    }
}

// Syntax errors carry a line and column, so their notice goes on with "строка". JSON that parses
// but has the wrong shape has no position, and kWrongShape stops before that word.
const std::string kDamaged = "Файл настроек повреждён: строка ";
const std::string kWrongShape = "Файл настроек повреждён: ";

// The byte order mark is valid UTF-8, so it passes the encoding check and fails in the parser at
// column 1; 0xFF fails the encoding check itself. In "{} {}" the second brace pair starts at
// column 4. A repeated serverUrl is refused rather than decided by order, and an unknown member
// such as "theme" is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadServerAddress,
    testing::Values(
        LoadCase{"NoFile", std::nullopt, kDefault, ""},
        LoadCase{"EmptyObject", "{}", kDefault, ""},
        LoadCase{"NullAddress", "{\"serverUrl\":null}", kDefault, ""},
        LoadCase{"Saved", "{\n  \"serverUrl\": \"https://home.lan:8443\"\n}", "https://home.lan:8443", ""},
        LoadCase{"SavedNotCanonical", "{\"serverUrl\":\" HTTPS://Home.LAN:443/x \",\"theme\":1}", "https://home.lan", ""},
        LoadCase{"Positional", "[\"https://home.lan\"]", "https://home.lan", ""},
        LoadCase{"PositionalNull", "[null]", kDefault, ""},
        LoadCase{"EmptyFile", "", kDefault, kDamaged + "1, столбец 1"},
        LoadCase{"ByteOrderMark", "\xEF\xBB\xBF{}", kDefault, kDamaged + "1, столбец 1"},
        LoadCase{"TwoAddresses", "{\"serverUrl\":\"https://a\",\"serverUrl\":\"https://b\"}", kDefault, kDamaged},
        LoadCase{"TrailingText", "{} {}", kDefault, kDamaged + "1, столбец 4"},
        LoadCase{"WrongType", "{\"serverUrl\":443}", kDefault, kWrongShape},
        LoadCase{"EmptyArray", "[]", kDefault, kWrongShape},
        LoadCase{"LongArray", "[\"https://a\",null]", kDefault, kWrongShape},
        LoadCase{"TopLevelString", "\"https://a\"", kDefault, kWrongShape},
        LoadCase{"NotUtf8", "{\"serverUrl\":\"https://a\xff\"}", kDefault, "Не удалось прочитать настройки: "},
        LoadCase{"Http", "{\"serverUrl\":\"http://home.lan\"}", kDefault, kNotHttps},
        LoadCase{"NoScheme", "{\"serverUrl\":\"home.lan\"}", kDefault, kNotUrl}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsFile, FolderInPlaceOfFileIsAReadFailure) {
    // Makes a folder named settings.json: the name exists, so this must not pass for the silent
    // "no file" case.
    std::filesystem::create_directories(file);
    auto loaded = load_server_address();
    EXPECT_EQ(loaded.origin, kDefault);
    EXPECT_TRUE(loaded.startup_notice.starts_with("Не удалось прочитать настройки: ")) << loaded.startup_notice;
}

TEST(SettingsWithoutAppData, FallsBackAndCannotSave) {
    // The other two variables are cleared too, because the folder lookup can fall back to them
    // when APPDATA gives nothing.
    ScopedEnv appdata("APPDATA", std::nullopt);
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    auto loaded = load_server_address();
    EXPECT_EQ(loaded.origin, kDefault);
    EXPECT_EQ(loaded.startup_notice, "Windows не сообщил путь к AppData.");
    // Saving stops at the same missing path, before anything is written.
    auto saved = save_server_address("https://home.lan");
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "Windows не сообщил путь к AppData.");
}

// An empty folder variable counts as unset: "" would make every path relative to
// the current folder.
TEST(FolderVariables, EmptyValueCountsAsUnset) {
    TempFolder config;
    TempFolder data;
    TempFolder user_home;
    struct Case {
        const char* primary;
        const char* xdg;
        const char* home_suffix;
        std::optional<std::filesystem::path> (*folder)();
    };
    // The two folder functions follow the same rule with different variables, so one body checks
    // both: the primary variable is empty throughout, and the blocks take away one fallback after
    // another.
    for (const Case& c : {Case{"APPDATA", "XDG_CONFIG_HOME", ".config", platform::roaming_data_folder},
                          Case{"LOCALAPPDATA", "XDG_DATA_HOME", ".local/share", platform::local_data_folder}}) {
        SCOPED_TRACE(c.primary);
        ScopedEnv primary(c.primary, "");
        ScopedEnv home("HOME", user_home.path().string());
        {
            ScopedEnv xdg(c.xdg, config.path().string());
            // The XDG folder is used as it is, while the HOME fallback below gets the suffix
            // added.
            EXPECT_EQ(c.folder(), config.path());
        }
        {
            ScopedEnv xdg(c.xdg, "");
            EXPECT_EQ(c.folder(), user_home.path() / c.home_suffix);
        }
        {
            ScopedEnv xdg(c.xdg, "");
            // Hides the outer HOME for this block, which leaves nothing to build a path from.
            ScopedEnv no_home("HOME", "");
            EXPECT_EQ(c.folder(), std::nullopt);
        }
    }
    // The same state seen from the settings functions: they report the missing folder instead of
    // using a relative path.
    ScopedEnv appdata("APPDATA", "");
    ScopedEnv xdg("XDG_CONFIG_HOME", "");
    ScopedEnv home("HOME", "");
    auto path = settings_file_path();
    ASSERT_FALSE(path.ok()) << *path;
    EXPECT_EQ(path.error(), "Windows не сообщил путь к AppData.");
    EXPECT_EQ(load_server_address().startup_notice, "Windows не сообщил путь к AppData.");
}

TEST_F(SettingsFile, SaveWritesThreeLinesAndDropsOtherMembers) {
    write_file(file, "{\"serverUrl\":\"https://old.lan\",\"extra\":true}");
    ASSERT_TRUE(save_server_address("https://home.lan:8443").ok());
    // The file is written anew and not merged, so "extra" is gone.
    EXPECT_EQ(read_file(file), "{\n  \"serverUrl\": \"https://home.lan:8443\"\n}");
    EXPECT_EQ(load_server_address().origin, "https://home.lan:8443");
    // Only the settings file is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

TEST_F(SettingsFile, SaveCreatesMissingFolders) {
    TempFolder other;
    // Overrides the fixture's APPDATA with a path whose last two folders do not exist yet.
    ScopedEnv nested("APPDATA", (other.path() / "a" / "b").string());
    ASSERT_TRUE(save_server_address("https://home.lan").ok());
    EXPECT_EQ(read_file(other.path() / "a" / "b" / "Quillmoor" / "settings.json"),
              "{\n  \"serverUrl\": \"https://home.lan\"\n}");
}

TEST_F(SettingsFile, FailedSavesLeaveTheOldFileAndNoTemporaryFile) {
    // Must match the name save_server_address builds; otherwise the check for a leftover and the
    // blocked write below would look at the wrong path.
    const std::string temporary_name = "settings." + std::to_string(platform::current_process_id()) + ".tmp";

    // The replace fails: a non-empty folder stands where the file goes.
    std::filesystem::create_directories(file / "keep");
    auto replaced = save_server_address("https://home.lan");
    ASSERT_FALSE(replaced.ok());
    EXPECT_TRUE(replaced.error().starts_with("Не удалось обновить настройки: ")) << replaced.error();
    EXPECT_TRUE(std::filesystem::is_directory(file / "keep"));
    // By the time the replace fails the temporary file has been written, so this checks its
    // removal.
    EXPECT_FALSE(std::filesystem::exists(file.parent_path() / temporary_name));
    // Clears the folder away so that a real settings file can take the name for the next part.
    std::filesystem::remove_all(file);

    // The temporary file cannot be written.
    write_file(file, "{\"serverUrl\":\"https://old.lan\"}");
    // A folder under the temporary name makes the write fail while the old settings file stays
    // readable.
    std::filesystem::create_directories(file.parent_path() / temporary_name);
    auto written = save_server_address("https://home.lan");
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(written.error().starts_with("Не удалось записать настройки: ")) << written.error();
    EXPECT_EQ(read_file(file), "{\"serverUrl\":\"https://old.lan\"}");

    // The folder cannot be created: a file stands where it goes.
    TempFolder other;
    // Takes the name of the settings folder with a plain file, so the save fails at its first step
    // on disk.
    write_file(other.path() / "Quillmoor", "not a folder");
    ScopedEnv blocked("APPDATA", other.path().string());
    auto created = save_server_address("https://home.lan");
    ASSERT_FALSE(created.ok());
    EXPECT_TRUE(created.error().starts_with("Не удалось создать папку настроек: ")) << created.error();
}

TEST_F(SettingsFile, ConnectReplacesAddressOnlyOnSuccess) {
    CurrentServerAddress current(kDefault);
    auto refused = connect_to_server("http://home.lan", current);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kNotHttps);
    EXPECT_EQ(current.get(), kDefault);
    // The address is refused before the save, so not even a first file appears.
    EXPECT_FALSE(std::filesystem::exists(file));

    auto connected = connect_to_server(" https://Home.lan/ ", current);
    ASSERT_TRUE(connected.ok()) << connected.error();
    EXPECT_EQ(*connected, "https://home.lan");
    // The memory and the file both hold the normalised origin, not the text as typed.
    EXPECT_EQ(current.get(), "https://home.lan");
    EXPECT_EQ(read_file(file), "{\n  \"serverUrl\": \"https://home.lan\"\n}");
}

TEST(StartupNotice, AppendsDefaultServerSentence) {
    EXPECT_EQ(startup_notice_message("Для Quillmoor нужен HTTPS-адрес без логина и пароля."),
              "Для Quillmoor нужен HTTPS-адрес без логина и пароля. Использован стандартный сервер; адрес можно "
              "изменить кнопкой «Сервер».");
}

}  // namespace
}  // namespace quillmoor::settings
