#include "app/shell/qt/browser.hpp"

#include "updater/overlay_script.hpp"

#include <algorithm>
#include <memory>

#include <QApplication>
#include <QContextMenuEvent>
#include <QFile>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QNativeGestureEvent>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineContextMenuRequest>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWheelEvent>
#include <QWindow>

#include "app/edit_menu.hpp"
#include "app/page_messages.hpp"
#include "common/json.hpp"
#include "app/shell/qt/local_scheme.hpp"
#include "desktop/local_host.hpp"
#include "platform/files.hpp"

namespace quillmoor::shell {
namespace {

// The page message channel, as every local document sees it.
constexpr char kIpcScript[] =
    "Object.defineProperty(window, 'ipc', { value: Object.freeze({ postMessage: s => "
    "window.chrome.webview.postMessage(s) }) });";

// window.chrome.webview.postMessage in the page's world: hands the text to the
// bridge below through a DOM event (events cross script worlds, objects do not).
// Only strings are carried; anything else is dropped here.
constexpr char kHostShimScript[] = R"JS((() => {
  const dispatch = EventTarget.prototype.dispatchEvent;
  const HostMessage = CustomEvent;
  const target = document;
  const webview = Object.freeze({
    postMessage(message) {
      if (typeof message !== 'string') return;
      dispatch.call(target, new HostMessage('__quillmoor_host_message__', { detail: message }));
    },
  });
  try {
    if (!window.chrome) Object.defineProperty(window, 'chrome', { value: {} });
    Object.defineProperty(window.chrome, 'webview', { value: webview });
  } catch (_) {}
  // The shell refuses every new window. The engine would still hand the page a
  // window object that never shows; the page gets null, as from a blocked pop-up.
  try {
    Object.defineProperty(window, 'open', { value: function open() { return null; }, writable: true, configurable: true });
  } catch (_) {}
})();)JS";

// The bridge runs in an isolated world, out of reach of the page's scripts, and
// adds the URL of the sending document as the engine created it: the bridge reads
// it once, at document creation, before any script of the page has run. Only a
// navigation makes a new document (and a new bridge); a same-document change of the
// address (pushState, replaceState, a fragment) leaves the recorded URL as it was, so
// a page cannot pass for another document of the local origin by rewriting its own
// address. The shell's own navigations between local documents end in a reload,
// which is a new document too. Messages
// posted before the host channel is up are queued in order. The engine installs the
// channel's transport in the top frame only, so the bridge lives there; should the
// transport still not come (a start on a machine under heavy load can take half a
// minute), it stops waiting after a minute and drops the queue.
constexpr char kBridgeScript[] = R"JS(
(() => {
  if (window.top !== window) return;
  const documentUrl = location.href;
  let pending = [];
  let host = null;
  const receive = (event) => {
    const text = event.detail;
    if (typeof text !== 'string') return;
    if (host) host.post(text, documentUrl);
    else if (pending.length < 256) pending.push([text, documentUrl]);
  };
  document.addEventListener('__quillmoor_host_message__', receive);
  const connect = () => {
    new QWebChannel(qt.webChannelTransport, (channel) => {
      host = channel.objects.quillmoorHost;
      for (const [text, url] of pending.splice(0)) host.post(text, url);
    });
  };
  let waited = 0;
  const start = () => {
    if (window.qt && window.qt.webChannelTransport) {
      connect();
    } else if (waited < 60000) {
      const delay = waited < 100 ? 0 : 50;
      waited += Math.max(delay, 1);
      setTimeout(start, delay);
    } else {
      document.removeEventListener('__quillmoor_host_message__', receive);
      pending = [];
    }
  };
  start();
})();
)JS";

// A navigation that the page's own script was asked to prepare falls back to a
// plain load when the script does not answer within this time (a page whose main
// thread is stuck never would).
constexpr int kNavigationFallbackMs = 1500;

// The update overlay, embedded in the executable; it runs only in the top frame of
// a local document and returns at once anywhere else.
QString overlay_script() {
    const std::string_view script = updater::overlay_script();
    return QString::fromUtf8(script.data(), static_cast<qsizetype>(script.size()));
}

QWebEngineScript document_script(const QString& name, const QString& source, quint32 world,
                                 bool sub_frames = true) {
    QWebEngineScript script;
    script.setName(name);
    script.setSourceCode(source);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(world);
    script.setRunsOnSubFrames(sub_frames);
    return script;
}

// Ctrl+wheel and pinch gestures would zoom the page; they stop at the window.
class ZoomGuard final : public QObject {
public:
    ZoomGuard(QWidget* window, QObject* parent) : QObject(parent), window_(window) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Wheel) {
            return inside(watched) && static_cast<QWheelEvent*>(event)->modifiers().testFlag(Qt::ControlModifier);
        }
        if (event->type() == QEvent::NativeGesture) {
            const auto type = static_cast<QNativeGestureEvent*>(event)->gestureType();
            return inside(watched) && (type == Qt::ZoomNativeGesture || type == Qt::SmartZoomNativeGesture);
        }
        return false;
    }

private:
    bool inside(QObject* watched) const {
        if (watched == window_->windowHandle()) return true;
        auto* widget = qobject_cast<QWidget*>(watched);
        return widget && widget->window() == window_;
    }
    QWidget* window_;
};

}  // namespace

void PageMessageHost::post(const QString& text, const QString& source_url) {
    app::handle_page_message(source_url.toStdString(), text.toStdString(), sink_);
}

ShellPage::ShellPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}

bool ShellPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) {
    // Top-level documents stay on the local origin; a refused navigation is
    // cancelled silently and the current page stays.
    if (!is_main_frame) return true;
    return desktop::is_local_origin_url(url.toEncoded().toStdString());
}

void ShellView::contextMenuEvent(QContextMenuEvent* event) {
    event->accept();
    const QWebEngineContextMenuRequest* request = lastContextMenuRequest();
    if (!request) return;
    const auto flags = request->editFlags();
    const auto items = app::edit_menu({
        .editable = request->isContentEditable(),
        .can_cut = flags.testFlag(QWebEngineContextMenuRequest::CanCut),
        .can_copy = flags.testFlag(QWebEngineContextMenuRequest::CanCopy),
        .can_paste = flags.testFlag(QWebEngineContextMenuRequest::CanPaste),
        .can_select_all = flags.testFlag(QWebEngineContextMenuRequest::CanSelectAll),
    });
    if (items.empty()) return;
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose, true);
    for (const auto& item : items) {
        QWebEnginePage::WebAction action = QWebEnginePage::SelectAll;
        switch (item.command) {
            case app::EditCommand::Cut: action = QWebEnginePage::Cut; break;
            case app::EditCommand::Copy: action = QWebEnginePage::Copy; break;
            case app::EditCommand::Paste: action = QWebEnginePage::Paste; break;
            case app::EditCommand::SelectAll: action = QWebEnginePage::SelectAll; break;
        }
        QAction* entry = menu->addAction(QString::fromStdString(item.label));
        entry->setEnabled(item.enabled);
        QObject::connect(entry, &QAction::triggered, page(), [page = QPointer<QWebEnginePage>(page()), action] {
            if (page) page->triggerAction(action);
        });
    }
    menu->popup(event->globalPos());
}

PermissionPolicy::PermissionPolicy(QWebEnginePage* page, QWidget* window, std::filesystem::path decisions_file)
    : QObject(page), page_(page), window_(window), decisions_file_(std::move(decisions_file)) {
    permissions_.restore(app::load_capture_decisions(decisions_file_));
    connect(page, &QWebEnginePage::featurePermissionRequested, this, &PermissionPolicy::requested);
    connect(page, &QWebEnginePage::featurePermissionRequestCanceled, this, &PermissionPolicy::canceled);
    // A new document: whatever the old one waited for is withdrawn with it.
    connect(page, &QWebEnginePage::loadStarted, this, [this] { apply(permissions_.withdraw_all()); });
}

namespace {

std::vector<app::Capture> captures_of(QWebEnginePage::Feature feature) {
    switch (feature) {
        case QWebEnginePage::MediaAudioCapture: return {app::Capture::Microphone};
        case QWebEnginePage::MediaVideoCapture: return {app::Capture::Camera};
        case QWebEnginePage::MediaAudioVideoCapture: return {app::Capture::Microphone, app::Capture::Camera};
        case QWebEnginePage::DesktopVideoCapture:
        case QWebEnginePage::DesktopAudioVideoCapture: return {app::Capture::Screen};
        default: return {};
    }
}

app::CaptureRequest request_of(const QUrl& origin, QWebEnginePage::Feature feature) {
    return {origin.toString().toStdString(), static_cast<int>(feature)};
}

QString prompt_text(const app::CapturePrompt& prompt) {
    return QString::fromStdString(app::capture_prompt_text(prompt.captures));
}

}  // namespace

void PermissionPolicy::requested(const QUrl& origin, QWebEnginePage::Feature feature) {
    // Only the local origin may capture (camera=(self), microphone=(self),
    // display-capture=(self)); every other feature is denied without a prompt.
    const bool local = desktop::is_local_origin_url(origin.toEncoded().toStdString());
    apply(permissions_.request(request_of(origin, feature), captures_of(feature), local));
}

void PermissionPolicy::canceled(const QUrl& origin, QWebEnginePage::Feature feature) {
    apply(permissions_.withdraw(request_of(origin, feature)));
}

void PermissionPolicy::apply(const app::CaptureEffects& effects) {
    for (const auto& [request, granted] : effects.answers) {
        page_->setFeaturePermission(QUrl(QString::fromStdString(request.origin)),
                                    static_cast<QWebEnginePage::Feature>(request.feature),
                                    granted ? QWebEnginePage::PermissionGrantedByUser
                                            : QWebEnginePage::PermissionDeniedByUser);
    }
    for (const int id : effects.close) {
        const auto it = prompts_.find(id);
        if (it == prompts_.end()) continue;
        QMessageBox* box = it->second;
        prompts_.erase(it);
        box->disconnect(this);
        box->close();
    }
    for (const auto& prompt : effects.open) {
        auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Quillmoor"), prompt_text(prompt),
                                    QMessageBox::NoButton, window_);
        auto* allow = box->addButton(QStringLiteral("Разрешить"), QMessageBox::AcceptRole);
        box->addButton(QStringLiteral("Запретить"), QMessageBox::RejectRole);
        box->setAttribute(Qt::WA_DeleteOnClose, true);
        box->setWindowModality(Qt::WindowModal);
        const int id = prompt.id;
        prompts_[id] = box;
        connect(box, &QMessageBox::finished, this, [this, box, allow, id](int) {
            if (prompts_.erase(id) == 0) return;
            apply(permissions_.answered(id, box->clickedButton() == allow));
            keep();
        });
        box->open();
    }
}

// The microphone's and the camera's answers for later runs; a file that cannot be
// written only costs a question at the next start.
void PermissionPolicy::keep() {
    app::keep_capture_decisions(decisions_file_, permissions_.lasting());
}

void PermissionPolicy::forget() {
    permissions_.forget();
    app::forget_capture_decisions_file(decisions_file_);
}

Browser::~Browser() {
    // The page must go before its profile.
    delete view_;
    delete page_;
    delete profile_;
}

Result<std::unique_ptr<Browser>> Browser::create(QWidget* window, const std::filesystem::path& data_folder,
                                                 app::EventSink& sink,
                                                 const settings::CurrentServerAddress& address) {
    QFile channel_library(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!channel_library.open(QIODevice::ReadOnly)) {
        return fail("Не удалось подготовить канал сообщений веб-страницы: нет qwebchannel.js.");
    }
    const QString bridge = QString::fromUtf8(channel_library.readAll()) + QString::fromUtf8(kBridgeScript);

    std::unique_ptr<Browser> browser(new Browser());
    const QString folder = QString::fromStdString(data_folder.string());
    // A named profile is persistent: cookies, local storage and caches live in the
    // web view data folder.
    browser->profile_ = new QWebEngineProfile(QStringLiteral("Quillmoor"));
    QWebEngineProfile* profile = browser->profile_;
    profile->setPersistentStoragePath(folder);
    profile->setCachePath(folder + QStringLiteral("/Cache"));
    profile->setHttpAcceptLanguage(QLocale::system().uiLanguages().join(QLatin1Char(',')));
    profile->installUrlSchemeHandler(kLocalScheme, new LocalSchemeHandler(address, profile));
    profile->setUrlRequestInterceptor(new LocalOriginInterceptor(profile));

    auto* scripts = profile->scripts();
    scripts->insert(document_script(QStringLiteral("quillmoor-host"), QString::fromUtf8(kHostShimScript),
                                    QWebEngineScript::MainWorld));
    scripts->insert(document_script(QStringLiteral("quillmoor-ipc"), QString::fromUtf8(kIpcScript),
                                    QWebEngineScript::MainWorld));
    // The host channel exists in the top frame only; so does its bridge.
    scripts->insert(document_script(QStringLiteral("quillmoor-bridge"), bridge, QWebEngineScript::ApplicationWorld,
                                    false));
    if (const QString overlay = overlay_script(); !overlay.isEmpty()) {
        scripts->insert(document_script(QStringLiteral("quillmoor-overlay"), overlay, QWebEngineScript::MainWorld));
    }

    browser->page_ = new ShellPage(profile, nullptr);
    ShellPage* page = browser->page_;
    auto* settings = page->settings();
    settings->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
    settings->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    settings->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, true);
    settings->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
    settings->setAttribute(QWebEngineSettings::FocusOnNavigationEnabled, true);
    // A video the page puts on the full screen takes the whole window, and the window
    // the whole screen; Esc (or the page) brings both back.
    QPointer<QWidget> main_window = window;
    auto* leave_full_screen = new QShortcut(QKeySequence(Qt::Key_Escape), window);
    leave_full_screen->setContext(Qt::WindowShortcut);
    leave_full_screen->setEnabled(false);
    QObject::connect(leave_full_screen, &QShortcut::activated, page,
                     [page] { page->triggerAction(QWebEnginePage::ExitFullScreen); });
    QObject::connect(page, &QWebEnginePage::fullScreenRequested, page,
                     [main_window, leave_full_screen](QWebEngineFullScreenRequest request) {
                         request.accept();
                         // A window kept hidden (test runs) stays hidden.
                         if (!main_window || !main_window->isVisible()) return;
                         leave_full_screen->setEnabled(request.toggleOn());
                         if (request.toggleOn()) {
                             main_window->showFullScreen();
                         } else {
                             main_window->showNormal();
                         }
                     });
    // A new top document: what the old one registered with the shell goes.
    QObject::connect(page, &QWebEnginePage::loadStarted, page, [&sink] { (void)sink.post(app::PageLoadStarted{}); });

    auto* channel = new QWebChannel(page);
    channel->registerObject(QStringLiteral("quillmoorHost"), new PageMessageHost(sink, channel));
    page->setWebChannel(channel, QWebEngineScript::ApplicationWorld);

    browser->permissions_ = new PermissionPolicy(page, window, data_folder / "capture-decisions.json");

    browser->view_ = new ShellView(window);
    browser->view_->setPage(page);
    browser->view_->setContextMenuPolicy(Qt::DefaultContextMenu);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(browser->view_);
    browser->view_->setFocus();

    browser->zoom_guard_ = new ZoomGuard(window, browser->view_);
    qApp->installEventFilter(browser->zoom_guard_);
    return browser;
}

void Browser::navigate(std::string_view url) {
    const QUrl target = to_served_form(QUrl(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size()))));
    const auto is_local = [](const QUrl& u) { return desktop::is_local_origin_url(u.toEncoded().toStdString()); };
    if (!is_local(page_->url()) || !is_local(target)) {
        page_->load(target);
        return;
    }
    // Between documents of the local origin the engine would take their scripts
    // (above all /desktop-config.js, which changes with a connect) from its
    // in-memory cache: responses of a custom scheme never expire there, and no
    // Cache-Control header can be attached to them. So the current entry takes the
    // target URL (from the isolated world, beyond the page's reach) and is reloaded
    // bypassing every cache; where that cannot be done, a plain load.
    const QString path = QString::fromUtf8(target.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority));
    const QString script = QStringLiteral(
                               "(() => { try { history.replaceState(null, '', %1); return location.href === %2; } "
                               "catch (_) { return false; } })()")
                               .arg(QString::fromStdString(json::quote(path.toStdString())),
                                    QString::fromStdString(json::quote(target.toEncoded().toStdString())));
    QPointer<ShellPage> page = page_;
    // Whichever comes first, the script's answer or the fallback, decides; a newer
    // navigation makes both of an older one void.
    const auto decided = std::make_shared<bool>(false);
    if (pending_navigation_) *pending_navigation_ = true;
    pending_navigation_ = decided;
    page_->runJavaScript(script, QWebEngineScript::ApplicationWorld, [page, target, decided](const QVariant& replaced) {
        if (!page || *decided) return;
        *decided = true;
        if (replaced.toBool()) {
            page->triggerAction(QWebEnginePage::ReloadAndBypassCache);
        } else {
            page->load(target);
        }
    });
    QTimer::singleShot(kNavigationFallbackMs, page_, [page, target, decided] {
        if (!page || *decided) return;
        *decided = true;
        page->load(target);
    });
}

void Browser::reload() {
    if (pending_navigation_) *pending_navigation_ = true;
    page_->triggerAction(QWebEnginePage::Reload);
}

void Browser::run_script(std::string_view script) {
    page_->runJavaScript(QString::fromUtf8(script.data(), static_cast<qsizetype>(script.size())));
}

}  // namespace quillmoor::shell
