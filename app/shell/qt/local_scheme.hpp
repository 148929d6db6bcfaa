// The local origin on Qt WebEngine: documents live at qmapp://localhost/, served by
// the local asset host; requests for https://qmapp.localhost/… are redirected there.
#pragma once

#include <QByteArray>
#include <QUrl>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlSchemeHandler>

#include "settings/settings.hpp"

namespace quillmoor::shell {

inline constexpr char kLocalScheme[] = "qmapp";

// Must run before the QApplication exists.
void register_local_scheme();

// "https://qmapp.localhost/x?y" -> "qmapp://localhost/x?y"; other URLs unchanged.
QUrl to_served_form(const QUrl& url);

class LocalSchemeHandler final : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    LocalSchemeHandler(const settings::CurrentServerAddress& address, QObject* parent);
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    const settings::CurrentServerAddress& address_;
};

// Sends every request for the https form of the local origin to the served form,
// and keeps any other https://qmapp.* host (a port, credentials, another name) off
// the network.
class LocalOriginInterceptor final : public QWebEngineUrlRequestInterceptor {
    Q_OBJECT
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    void interceptRequest(QWebEngineUrlRequestInfo& info) override;
};

}  // namespace quillmoor::shell
