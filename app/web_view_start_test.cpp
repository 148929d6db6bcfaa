/*
 * Checks the text for a missing runtime and for another failure code, then the folder creation
 * under a temporary LOCALAPPDATA.
 */
#include "app/web_view_start.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_env.hpp"

namespace quillmoor::app {
namespace {

TEST(WebViewStart, AMissingRuntimeSaysWhatIsMissingAndWhereItComesFrom) {
    // The description passed here is not used by the branch for this code, which has its own fixed
    // text.
    const std::string text = web_view_failure_text(0x80070002u, "Файл не найден.");
    EXPECT_NE(text.find("нет среды выполнения Microsoft Edge WebView2"), std::string::npos) << text;
    EXPECT_NE(text.find("https://developer.microsoft.com/microsoft-edge/webview2/"), std::string::npos) << text;
    // Any other failure is the system's own description, in its context.
    EXPECT_EQ(web_view_failure_text(0x80004005u, "Неопознанная ошибка"),
              "не удалось открыть веб-представление Microsoft Edge WebView2: Неопознанная ошибка");
}

TEST(WebViewStart, DataFolderIsMadeInLocalAppData) {
    testing_support::TempFolder dir;
    {
        // The inner braces destroy this override before the temporary folder it points into.
        testing_support::ScopedEnv local("LOCALAPPDATA", dir.path());
        auto folder = make_web_view_data_folder("WebView2");
        // ASSERT leaves the test here on failure, since the next lines dereference the result.
        ASSERT_TRUE(folder) << folder.error();
        EXPECT_EQ(*folder, dir.path() / "Quillmoor" / "WebView2");
        EXPECT_TRUE(std::filesystem::is_directory(*folder));
        // Made again: already there is fine.
        EXPECT_TRUE(make_web_view_data_folder("WebView2"));
    }
}

}  // namespace
}  // namespace quillmoor::app
