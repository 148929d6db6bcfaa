// Shared by the Windows backend's tests: a fresh folder whose name is Cyrillic, as a
// user folder of a Russian Windows is.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/temp_env.hpp"

namespace quillmoor::platform::testing {

inline const std::string kCyrillicName = "Пользователь Ёлкин";

class CyrillicFolder {
public:
    CyrillicFolder() : path_(temp_.path() / std::filesystem::path(std::u8string(
                                                 reinterpret_cast<const char8_t*>(kCyrillicName.c_str())))) {
        std::filesystem::create_directories(path_);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    testing_support::TempFolder temp_;
    std::filesystem::path path_;
};

}  // namespace quillmoor::platform::testing
