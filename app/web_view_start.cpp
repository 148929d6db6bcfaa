/*
 * Prepares the folder where the web view keeps its data and words a failed web view start for the
 * user. The two functions share no state and show nothing themselves.
 */
#include "app/web_view_start.hpp"

#include "platform/files.hpp"

namespace quillmoor::app {
namespace {

constexpr std::uint32_t kFileNotFound = 0x80070002;  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)

}  // namespace

Result<std::filesystem::path> make_web_view_data_folder(std::string_view leaf) {
    auto local = platform::local_data_folder();
    if (!local || local->empty()) return fail(std::string(kNoLocalAppData));
    // The leaf's bytes are copied into a u8string, so the path reads them as UTF-8; a narrow
    // string would be read in the active code page on Windows.
    auto folder = *local / "Quillmoor" / std::filesystem::path(std::u8string(leaf.begin(), leaf.end()));
    if (auto created = platform::create_folders(folder); !created) return fail(created.error());
    return folder;
}

std::string web_view_failure_text(std::uint32_t hresult, std::string_view system_description) {
    if (hresult == kFileNotFound) {
        return "на компьютере нет среды выполнения Microsoft Edge WebView2, в которой работает окно Quillmoor. "
               "Она входит в Windows 11 и ставится вместе с Microsoft Edge; её можно бесплатно скачать с сайта "
               "Microsoft: " +
               std::string(kWebViewRuntimeSource);
    }
    return "не удалось открыть веб-представление Microsoft Edge WebView2: " + std::string(system_description);
}

}  // namespace quillmoor::app
