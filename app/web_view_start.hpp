// What both shells do the same way when they build their web view: the web view
// data folder (step 5 of the windowed start), the browser arguments, and the text a
// failing web view start shows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quillmoor::app {

inline constexpr std::string_view kNoLocalAppData = "Windows не сообщил путь к LocalAppData.";

// Additional browser arguments of the WebView2 environment: no Edge mini menus, no
// SmartScreen, media may play without a user gesture.
inline constexpr std::string_view kWebViewBrowserArguments =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --autoplay-policy=no-user-gesture-required";

// Where the web runtime can be had, named in the text shown when it is missing.
inline constexpr std::string_view kWebViewRuntimeSource = "https://developer.microsoft.com/microsoft-edge/webview2/";

// The web view data folder "Quillmoor/<leaf>" in the local application-data folder,
// created with its missing parents. Fails with kNoLocalAppData when that folder is
// unknown, or with the system's description.
[[nodiscard]] Result<std::filesystem::path> make_web_view_data_folder(std::string_view leaf);

// The failure text of a WebView2 environment or controller that could not be made:
// a missing runtime (HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), what the loader answers
// when no runtime is installed) says so and where the runtime comes from; any other
// code gives the system's description of it.
std::string web_view_failure_text(std::uint32_t hresult, std::string_view system_description);

}  // namespace quillmoor::app
