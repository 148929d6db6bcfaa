// What the updater needs to know about the platform it updates: the tag the update
// description must carry and where releases live on the update server. One table per
// platform; the build picks this machine's as the default, the core takes any table
// as a value.
#pragma once

#include <string_view>

namespace quillmoor::updater {

struct UpdatePlatform {
    std::string_view platform_tag;      // the description's "platform"
    std::string_view description_path;  // where the signed description lives
    std::string_view release_prefix;    // a release address's path starts with this
    std::string_view release_suffix;    // ...and ends with this; empty: last segment non-empty
    std::string_view executable_suffix; // of the job folder's executable files
};

inline constexpr UpdatePlatform kWindowsUpdatePlatform{
    "windows-x86_64", "/updates/windows/stable.json", "/updates/windows/", ".exe", ".exe"};

inline constexpr UpdatePlatform kLinuxUpdatePlatform{
    "linux-x86_64", "/updates/linux/stable.json", "/updates/linux/", "", ""};

#if defined(_WIN32)
inline constexpr UpdatePlatform kDefaultUpdatePlatform = kWindowsUpdatePlatform;
#else
inline constexpr UpdatePlatform kDefaultUpdatePlatform = kLinuxUpdatePlatform;
#endif

}  // namespace quillmoor::updater
