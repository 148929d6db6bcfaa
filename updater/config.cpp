/*
 * Gathers the build's constants, the running version and the package marker into one
 * UpdaterConfig, which test builds may then adjust from the environment.
 */
#include "updater/config.hpp"

#include <cstdlib>

#include "common/version.hpp"
#include "updater/package_managed.hpp"
#include "updater/update_build_config.hpp"

namespace quillmoor::updater {

UpdaterConfig default_updater_config() {
    UpdaterConfig config;
    config.server_origin = QM_DEFAULT_SERVER_ORIGIN;
    config.running_version = std::string(running_version());
    config.verification_key_text = build_config::kVerificationKeyText;
    config.package_managed = running_copy_is_package_managed();
    // Decided at compile time: in other builds the environment is never read here and
    // extra_ca_file stays empty.
    if constexpr (build_config::kTestBuild) {
        config.client.extra_ca_file = build_config::kExtraCaFile;
        // A variable set to an empty text counts as unset and keeps the build's origin.
        if (const char* origin = std::getenv("QUILLMOOR_TEST_UPDATE_ORIGIN"); origin != nullptr && *origin != '\0') {
            config.server_origin = origin;
        }
        if (const char* ca = std::getenv("QUILLMOOR_TEST_UPDATE_CA"); ca != nullptr && *ca != '\0') {
            config.client.extra_ca_file = ca;
        }
    }
    return config;
}

}  // namespace quillmoor::updater
