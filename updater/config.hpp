// The updater's build-time settings as one value: which platform table, which server
// origin, which running version, which verification key and how the update client
// connects. Production code uses default_updater_config(); tests build their own.
#pragma once

#include <chrono>
#include <string>

#include "updater/download_pace.hpp"
#include "updater/update_platform.hpp"

namespace quillmoor::updater {

struct ClientSettings {
    // Whole exchange of the description request.
    std::chrono::milliseconds description_timeout{20'000};
    // Every other request: connecting, and each wait for data while the body arrives.
    std::chrono::milliseconds request_timeout{180'000};
    // A PEM file of extra trusted roots next to the system's public ones; test builds only.
    std::string extra_ca_file;
};

struct UpdaterConfig {
    UpdatePlatform platform = kDefaultUpdatePlatform;
    std::string server_origin;          // the default server origin, which serves the updates
    std::string running_version;
    std::string verification_key_text;  // 44 Base64 characters and a line feed
    ClientSettings client;
    // When a release download is given up as too slow.
    PaceLimits download_pace;
    // Installed by a system package: its package manager brings the updates, so no
    // description is fetched and nothing is downloaded.
    bool package_managed = false;
};

// The build's settings. In a test build QUILLMOOR_TEST_UPDATE_ORIGIN replaces the
// server origin and QUILLMOOR_TEST_UPDATE_CA the extra root file; other builds
// ignore both variables. A copy with the package marker is package-managed.
UpdaterConfig default_updater_config();

}  // namespace quillmoor::updater
