// The web view of the main window on Qt WebEngine: a persistent profile in the web
// view data folder, the document scripts, the local origin, and the navigation,
// new-window and permission policies.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <QMessageBox>
#include <QObject>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "app/capture_permissions.hpp"
#include "app/event_loop.hpp"
#include "common/result.hpp"
#include "settings/settings.hpp"

class QWebChannel;
class QWebEngineProfile;
class QWidget;

namespace quillmoor::shell {

// Receives page messages from the document scripts' host channel.
class PageMessageHost final : public QObject {
    Q_OBJECT
public:
    PageMessageHost(app::EventSink& sink, QObject* parent) : QObject(parent), sink_(sink) {}
    // The message text and the URL of the document that sent it.
    Q_INVOKABLE void post(const QString& text, const QString& source_url);

private:
    app::EventSink& sink_;
};

class ShellPage final : public QWebEnginePage {
    Q_OBJECT
public:
    ShellPage(QWebEngineProfile* profile, QObject* parent);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
    // New windows (window.open, target="_blank") are refused: nothing opens anywhere.
    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
};

class ShellView final : public QWebEngineView {
    Q_OBJECT
public:
    using QWebEngineView::QWebEngineView;

protected:
    // The edit commands in text fields (app/edit_menu); no menu anywhere else.
    void contextMenuEvent(QContextMenuEvent* event) override;
};

// Microphone, camera and screen capture: asked with a prompt of ours, once for the
// microphone and the camera (the answers are kept in the web view data folder for
// later runs until forgotten), at every share for the screen (decisions in
// app/capture_permissions). Everything else is denied at once.
class PermissionPolicy final : public QObject {
    Q_OBJECT
public:
    PermissionPolicy(QWebEnginePage* page, QWidget* window, std::filesystem::path decisions_file);

    // Forgets the kept decisions, in memory and on disk.
    void forget();

private:
    void keep();

    void requested(const QUrl& origin, QWebEnginePage::Feature feature);
    void canceled(const QUrl& origin, QWebEnginePage::Feature feature);
    void apply(const app::CaptureEffects& effects);

    QWebEnginePage* page_;
    QWidget* window_;
    app::CapturePermissions permissions_;
    std::map<int, QMessageBox*> prompts_;
    std::filesystem::path decisions_file_;
};

class Browser final : public app::WebView {
public:
    ~Browser() override;

    // Builds the web view inside `window` (whose layout it fills). Navigation starts
    // with the first navigate().
    static Result<std::unique_ptr<Browser>> create(QWidget* window, const std::filesystem::path& data_folder,
                                                   app::EventSink& sink, const settings::CurrentServerAddress& address);

    void navigate(std::string_view url) override;
    void reload() override;
    void run_script(std::string_view script) override;

    QWebEnginePage* page() const { return page_; }
    PermissionPolicy* permissions() const { return permissions_; }

private:
    Browser() = default;

    QWebEngineProfile* profile_ = nullptr;
    ShellPage* page_ = nullptr;
    ShellView* view_ = nullptr;
    PermissionPolicy* permissions_ = nullptr;
    QObject* zoom_guard_ = nullptr;
    // Set once the latest shell navigation has been carried out one way or another.
    std::shared_ptr<bool> pending_navigation_;
};

}  // namespace quillmoor::shell
