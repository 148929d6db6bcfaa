#include "app/shell/qt/local_scheme.hpp"

#include <QBuffer>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "desktop/local_host.hpp"
#include "desktop/policy_meta.hpp"

namespace quillmoor::shell {
namespace {

constexpr char kHttpsLocalHost[] = "qmapp.localhost";

// Qt WebEngine 6.4 cannot put response headers on a custom-scheme reply. The five
// fixed headers are carried as follows:
// - Content-Type: the reply's MIME type.
// - X-Content-Type-Options: nosniff: the engine takes the declared type of a
//   custom-scheme reply as it is.
// - Cache-Control: no-store: custom-scheme replies never enter the HTTP cache.
// - Permissions-Policy (camera, microphone, display-capture for self only): the
//   permission policy grants those features to the local origin only.
// - Content-Security-Policy: a <meta> element in every HTML document, which covers
//   every directive except frame-ancestors (ignored in <meta>); framing by another
//   origin cannot happen because every top-level document is local (navigation
//   policy) and frame-src 'none' keeps frames out of local documents.
std::string_view content_security_policy(const desktop::Response& response) {
    for (const auto& header : response.headers()) {
        if (header.name == "Content-Security-Policy") return header.value;
    }
    return {};
}

}  // namespace

void register_local_scheme() {
    QWebEngineUrlScheme scheme(kLocalScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
    // Secure: a secure context, as https is (media capture, WebRTC, storage).
    // CORS: module scripts and fetch() of the page's own files need it.
    // Service workers: the web client's offline shell registers one.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                    QWebEngineUrlScheme::ServiceWorkersAllowed);
    QWebEngineUrlScheme::registerScheme(scheme);
}

QUrl to_served_form(const QUrl& url) {
    if (url.scheme() != QLatin1String("https") || url.host() != QLatin1String(kHttpsLocalHost)) return url;
    if (!desktop::is_local_origin_url(url.toEncoded().toStdString())) return url;
    QUrl served = url;
    served.setScheme(kLocalScheme);
    served.setHost(QStringLiteral("localhost"));
    return served;
}

LocalSchemeHandler::LocalSchemeHandler(const settings::CurrentServerAddress& address, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), address_(address) {}

void LocalSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const std::string method = job->requestMethod().toStdString();
    const std::string url = job->requestUrl().toEncoded().toStdString();
    const desktop::Response response = desktop::handle_local_request({method, url}, address_);
    // A custom-scheme reply has no status code: refusals become request failures,
    // which the page sees as a failed load, like any non-2xx subresource.
    if (response.status == 403) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    if (response.status != 200) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    const std::string_view body = response.body_bytes();
    QByteArray bytes;
    if (response.content_type.starts_with("text/html")) {
        // Fails closed: a document that cannot carry the policy is not served; a
        // short page with the policy says so instead.
        const std::string_view policy = content_security_policy(response);
        const auto with_policy = desktop::with_policy_meta(body, policy);
        const std::string document = with_policy ? *with_policy : desktop::policy_failure_document(policy);
        bytes = QByteArray::fromStdString(document);
    } else if (std::holds_alternative<std::string_view>(response.body)) {
        // Embedded files are static data: served in place, never copied.
        bytes = QByteArray::fromRawData(body.data(), static_cast<qsizetype>(body.size()));
    } else {
        bytes = QByteArray(body.data(), static_cast<qsizetype>(body.size()));
    }
    auto* device = new QBuffer();
    device->setData(bytes);
    device->open(QIODevice::ReadOnly);
    // The engine reads the device on its own thread until the job goes away.
    connect(job, &QObject::destroyed, device, &QObject::deleteLater);
    job->reply(QByteArray::fromStdString(response.content_type), device);
}

void LocalOriginInterceptor::interceptRequest(QWebEngineUrlRequestInfo& info) {
    const QUrl url = info.requestUrl();
    if (url.scheme() != QLatin1String("https") || !url.host().startsWith(QLatin1String("qmapp."))) return;
    const QUrl served = to_served_form(url);
    if (served.scheme() == QLatin1String(kLocalScheme)) {
        info.redirect(served);
    } else {
        info.block(true);
    }
}

}  // namespace quillmoor::shell
