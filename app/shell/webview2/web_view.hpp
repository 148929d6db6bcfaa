// The web view of the main window on Microsoft Edge WebView2: the environment (data
// folder, browser arguments, language), the controller and its settings, the two
// document scripts, the local origin answered by the local asset host through a
// resource-request filter, and the navigation, new-window, permission and
// page-message events adapted to the core's decisions.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "app/event_loop.hpp"
#include "app/sender_document.hpp"
#include "app/shell/webview2/com.hpp"
#include "common/result.hpp"
#include "settings/settings.hpp"

namespace quillmoor::shell {

class CapturePrompts;

class WebView final : public app::WebView {
public:
    ~WebView() override;

    // Builds the web view inside `window` (filling its client area). The environment
    // and the controller are made asynchronously; the main thread pumps messages while
    // it waits. Navigation starts with the first navigate().
    static Result<std::unique_ptr<WebView>> create(HWND window, const std::filesystem::path& data_folder,
                                                   app::EventSink& sink,
                                                   const settings::CurrentServerAddress& address);

    void navigate(std::string_view url) override;
    void reload() override;
    void run_script(std::string_view script) override;

    // Key presses the web view reports (it has the keyboard focus): the shell's
    // shortcuts are handed to `handler`, which returns whether it took the key.
    void set_key_handler(std::function<bool(const app::KeyPressed&, const app::Modifiers&)> handler);

    void resize(const RECT& client);
    void parent_moved();
    void focus();
    // Forgets the kept microphone and camera decisions.
    void forget_capture_decisions();
    // Closes the browser processes, so that what the page stored is written out.
    void close();

private:
    WebView();
    Result<void> build(HWND window, const std::filesystem::path& data_folder, app::EventSink& sink,
                       const settings::CurrentServerAddress& address);

    HMODULE loader_ = nullptr;
    app::EventSink* sink_ = nullptr;
    const settings::CurrentServerAddress* address_ = nullptr;
    app::SenderDocument sender_;
    ComPtr<ICoreWebView2Environment> environment_;
    ComPtr<ICoreWebView2Controller> controller_;
    ComPtr<ICoreWebView2> web_view_;
    std::unique_ptr<CapturePrompts> prompts_;
    std::function<bool(const app::KeyPressed&, const app::Modifiers&)> key_handler_;
};

}  // namespace quillmoor::shell
