// Test support: a fresh temporary folder and scoped environment variables.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <sstream>
#include <string>

#include "platform/files.hpp"

namespace quillmoor::testing_support {

// A new private folder under the system's temporary folder, removed with everything
// in it at the end of scope.
class TempFolder {
public:
    TempFolder() {
        std::random_device random;
        const auto base = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            std::ostringstream name;
            name << "qm-test-" << std::hex << random() << random();
            // create_directory is false when the name exists: then another name.
            if (std::filesystem::create_directory(base / name.str())) path_ = base / name.str();
        }
        if (path_.empty()) throw std::runtime_error("no new temporary folder under " + base.string());
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets (or with no value, removes) one environment variable and puts the old state
// back at the end of scope, so no test leaves its variables to the next one.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value)
        : ScopedEnv(name, value ? std::optional<std::string>(value) : std::nullopt) {}
    ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, std::optional<std::string>(value)) {}
    // A path's value in UTF-8, as the program reads variables.
    ScopedEnv(const char* name, const std::filesystem::path& value)
        : ScopedEnv(name, std::optional<std::string>(utf8(value))) {}
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        old_ = platform::get_env(name);
        if (!platform::set_env(name, value)) throw std::runtime_error(std::string("cannot set ") + name);
    }
    ~ScopedEnv() { (void)platform::set_env(name_, old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    static std::string utf8(const std::filesystem::path& path) {
        const auto text = path.u8string();
        return std::string(text.begin(), text.end());
    }

    const char* name_;
    std::optional<std::string> old_;
};

// Makes a symbolic link; false where the system cannot (Wine has none, Windows
// needs a privilege or developer mode), so a test can leave out only that case.
inline bool make_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
    std::error_code error;
    if (std::filesystem::is_directory(target)) {
        std::filesystem::create_directory_symlink(target, link, error);
    } else {
        std::filesystem::create_symlink(target, link, error);
    }
    return !error;
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace quillmoor::testing_support
