// A bare Qt WebEngine window: one custom-scheme page whose first script is reported
// on standard output as the line "first-script SCRIPT_MS" (when it ran, after the
// page's time origin). The benchmark measures the shell against this floor.
#include <cstdio>

#include <QApplication>
#include <QBuffer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

namespace {

// performance.now() counts milliseconds from the page's time origin, so process and engine
// start-up before it are not in the number.
constexpr char kPage[] = "<!doctype html><html><head><title>bare</title></head><body>"
                         "<script>console.log('first-script ' + performance.now())</script></body></html>";

class Handler final : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override {
        auto* buffer = new QBuffer();
        // fromRawData does not copy, which works because kPage has static storage; the - 1 leaves
        // out the terminating NUL.
        buffer->setData(QByteArray::fromRawData(kPage, sizeof(kPage) - 1));
        buffer->open(QIODevice::ReadOnly);
        // The reply is read after this method returns, so the buffer has to live as long as the
        // job and is deleted with it.
        connect(job, &QObject::destroyed, buffer, &QObject::deleteLater);
        job->reply("text/html", buffer);
    }
};

class Page final : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int,
                                  const QString&) override {
        // Other console messages are ignored, and a reload cannot print a second line.
        if (message.startsWith(QLatin1String("first-script ")) && !reported_) {
            reported_ = true;
            std::fputs((message.toStdString() + "\n").c_str(), stdout);
            // A piped stdout is block-buffered, so without the flush a reader would wait while the
            // window stays open.
            std::fflush(stdout);
        }
    }

private:
    bool reported_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    // Qt WebEngine needs custom schemes registered, and context sharing set, before the
    // application object exists.
    QWebEngineUrlScheme scheme("bare");
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme);
    QWebEngineUrlScheme::registerScheme(scheme);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);

    QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
    profile->installUrlSchemeHandler("bare", new Handler(&app));
    QWebEngineView view;
    // The view owns the page and is declared after app, so both are destroyed before the
    // application.
    auto* page = new Page(profile, &view);
    view.setPage(page);
    view.resize(1180, 760);
    view.show();
    page->load(QUrl(QStringLiteral("bare://localhost/")));
    return QApplication::exec();
}
