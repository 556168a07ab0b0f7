#include "app/net/http_client.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QTimer>
#include <algorithm>

#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorosignal.h>

#include "app/async/timeout.h"
#include "app/net/api_errors.h"
#include "app/net/environment_proxy.h"
#include "lumavine/build_settings.h"

namespace lumavine {
namespace {

QNetworkProxy toProxy(const RouteEntry& entry) {
    if (entry.direct) return QNetworkProxy(QNetworkProxy::NoProxy);
    return QNetworkProxy(QNetworkProxy::HttpProxy, QString::fromStdString(entry.host), entry.port);
}

int defaultPort(const QString& scheme) {
    return scheme == QLatin1String("https") || scheme == QLatin1String("wss") ? 443 : 80;
}

QString httpScheme(const QString& scheme) {
    if (scheme == QLatin1String("wss")) return QStringLiteral("https");
    if (scheme == QLatin1String("ws")) return QStringLiteral("http");
    return scheme;
}

void applyHeaders(QNetworkRequest& request, const HeaderList& headers) {
    for (const auto& [name, value] : headers) {
        request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    }
}

std::optional<int> statusOf(QNetworkReply* reply) {
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() ? std::optional<int>(status.toInt()) : std::nullopt;
}

}  // namespace

WebSocketPtr makeWebSocketPtr(QWebSocket* socket) {
    return WebSocketPtr(socket, DeleteLater());
}

HttpClientOptions HttpClientOptions::fromBuildSettings() {
    return {QString::fromUtf8(build_settings::extraCaFile), std::chrono::milliseconds(5000)};
}

QSslConfiguration HttpClient::systemTrust() {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    return tls;
}

std::optional<QSslConfiguration> HttpClient::extraTrust(const QString& extraCaFile) {
    if (extraCaFile.isEmpty()) return std::nullopt;
    const auto certificates = QSslCertificate::fromPath(extraCaFile, QSsl::Pem);
    if (certificates.isEmpty()) {
        qWarning(
            "The extra CA certificate file %s holds no certificate; only the system's "
            "certificate authorities are trusted",
            qPrintable(extraCaFile));
        return std::nullopt;
    }
    QSslConfiguration tls = systemTrust();
    tls.setCaCertificates(certificates);
    return tls;
}

HttpClient::HttpClient(QString origin, std::optional<std::string> routeText,
                       HttpClientOptions options)
    : origin_(std::move(origin)),
      originUrl_(origin_),
      routeText_(std::move(routeText)),
      options_(std::move(options)),
      systemTls_(systemTrust()),
      extraTls_(extraTrust(options_.extraCaFile)) {}

std::vector<QSslConfiguration> HttpClient::trustOrder() const {
    std::vector<QSslConfiguration> order{systemTls_};
    if (extraTls_) order.insert(extraFirst_ ? order.begin() : order.end(), *extraTls_);
    return order;
}

void HttpClient::remember(const RouteEntry& entry, const QSslConfiguration& tls) {
    preferred_ = entry;
    extraFirst_ = extraTls_ && tls == *extraTls_;
}

HttpClient::~HttpClient() {
    close();
}

bool HttpClient::sameOrigin(const QUrl& url) const {
    const QString scheme = httpScheme(url.scheme().toLower());
    const QString ownScheme = originUrl_.scheme().toLower();
    return url.isValid() && scheme == ownScheme &&
           url.host().toLower() == originUrl_.host().toLower() &&
           url.port(defaultPort(scheme)) == originUrl_.port(defaultPort(ownScheme)) &&
           url.userInfo().isEmpty();
}

void HttpClient::ensureOpen() const {
    if (closed_) throw HttpException("Connection closed");
}

std::vector<RouteEntry> HttpClient::entriesFor(const QUrl& url) const {
    std::vector<RouteEntry> entries;
    if (routeText_) {
        entries = parseRouteText(*routeText_);
    } else {
        try {
            entries = parseRouteText(environmentRouteText(url, ProxyEnvironment::fromProcess()));
        } catch (const ProxyConfigurationError& e) {
            throw HttpException(std::string("Unusable environment proxy: ") + e.what());
        }
    }
    if (entries.empty()) throw HttpException("The route names no usable entry");
    if (preferred_) {
        auto it = std::find(entries.begin(), entries.end(), *preferred_);
        if (it != entries.end()) std::rotate(entries.begin(), it, it + 1);
    }
    return entries;
}

template <typename T, typename Attempt>
QCoro::Task<T> HttpClient::overRoutes(QUrl url, const char* failureText, Attempt attemptOnce) {
    QPointer<HttpClient> self(this);
    Failure failure;
    for (const RouteEntry& entry : entriesFor(url)) {
        for (const QSslConfiguration& tls : trustOrder()) {
            if (!self || self->closed_) throw HttpException("Connection closed");
            std::optional<T> result = co_await attemptOnce(entry, tls, failure);
            if (result) {
                if (self) self->remember(entry, tls);
                co_return std::move(*result);
            }
            if (!failure.tlsRefused) break;  // not a matter of trust: try the next entry
        }
    }
    throw HttpException(failureText + failure.text);
}

QNetworkAccessManager* HttpClient::managerFor(const RouteEntry& entry,
                                              const QSslConfiguration& tls) {
    // One pool per entry and trust set: a pooled connection keeps the TLS settings it began with.
    const bool extra = extraTls_ && tls == *extraTls_;
    for (auto& pool : managers_) {
        if (pool.entry == entry && pool.extraTrust == extra) return pool.manager;
    }
    auto* manager = new QNetworkAccessManager(this);
    manager->setProxy(toProxy(entry));
    manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    managers_.push_back({entry, extra, manager});
    return manager;
}

QCoro::Task<std::optional<HttpResponse>> HttpClient::attempt(
    QNetworkAccessManager* manager, const QNetworkRequest& request, const QByteArray& method,
    const QByteArray& body, qint64 maxBodyBytes, std::chrono::steady_clock::time_point deadline,
    std::chrono::milliseconds timeLimit, Failure& failure) {
    QPointer<HttpClient> self(this);
    QNetworkReply* reply = manager->sendCustomRequest(request, method, body);
    replies_.insert(reply);

    bool sent = false;
    bool tooLarge = false;
    bool timedOut = false;
    QByteArray buffer;

    QTimer connectTimer;
    connectTimer.setSingleShot(true);
    QTimer totalTimer;
    totalTimer.setSingleShot(true);
    QObject::connect(&connectTimer, &QTimer::timeout, reply, [reply] { reply->abort(); });
    QObject::connect(&totalTimer, &QTimer::timeout, reply, [reply, &timedOut] {
        timedOut = true;
        reply->abort();
    });
    // Connected once TLS is up (also through a proxy's tunnel), or once anything was sent on a
    // pooled connection; a failure after that is not retried on another entry.
    auto connected = [&sent, &connectTimer] {
        sent = true;
        connectTimer.stop();
    };
    QObject::connect(reply, &QNetworkReply::encrypted, &connectTimer, connected);
    QObject::connect(reply, &QNetworkReply::uploadProgress, &connectTimer,
                     [connected](qint64 bytesSent, qint64) {
                         if (bytesSent > 0) connected();
                     });
    QObject::connect(reply, &QNetworkReply::requestSent, &connectTimer, connected);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &connectTimer, connected);
    auto overLimit = [reply, maxBodyBytes, &tooLarge] {
        tooLarge = true;
        reply->abort();
    };
    QObject::connect(
        reply, &QNetworkReply::metaDataChanged, reply, [reply, maxBodyBytes, overLimit] {
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            if (length.isValid() && length.toLongLong() > maxBodyBytes) overLimit();
        });
    QObject::connect(reply, &QNetworkReply::readyRead, reply,
                     [reply, maxBodyBytes, overLimit, &buffer, &tooLarge] {
                         if (tooLarge) return;
                         if (buffer.size() + reply->bytesAvailable() > maxBodyBytes) {
                             overLimit();
                             return;
                         }
                         buffer.append(reply->readAll());
                     });

    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    totalTimer.start(std::max(remaining, std::chrono::milliseconds(0)));
    connectTimer.start(
        std::min(options_.connectTimeout, std::max(remaining, std::chrono::milliseconds(0))));

    co_await reply;

    connectTimer.stop();
    totalTimer.stop();
    if (self) self->replies_.erase(reply);
    reply->disconnect();
    reply->deleteLater();

    if (tooLarge) throw ResponseTooLargeException(statusOf(reply));
    if (timedOut) throw TimeoutException(timeLimit);
    if (!self || self->closed_) throw HttpException("Connection closed");

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        if (!sent) {
            // The connection (proxy, TCP or TLS) could not be made.
            failure = {reply->errorString().toStdString(),
                       reply->error() == QNetworkReply::SslHandshakeFailedError};
            co_return std::nullopt;
        }
        throw HttpException(reply->errorString().toStdString());
    }
    if (buffer.size() + reply->bytesAvailable() > maxBodyBytes) {
        throw ResponseTooLargeException(statusOf(reply));
    }
    buffer.append(reply->readAll());

    HttpResponse response;
    response.status = status.toInt();
    response.body = std::move(buffer);
    if (reply->hasRawHeader("Retry-After")) {
        response.retryAfter = reply->rawHeader("Retry-After").toStdString();
    }
    co_return response;
}

QCoro::Task<HttpResponse> HttpClient::send(QByteArray method, QUrl url, HeaderList headers,
                                           QByteArray body, qint64 maxBodyBytes,
                                           std::chrono::milliseconds timeLimit) {
    ensureOpen();
    if (!sameOrigin(url)) throw HttpException("Refusing a redirect to a different origin");
    const auto deadline = std::chrono::steady_clock::now() + timeLimit;

    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    applyHeaders(request, headers);

    co_return co_await overRoutes<HttpResponse>(
        url, "Could not connect: ",
        [&](const RouteEntry& entry, const QSslConfiguration& tls, Failure& failure) {
            request.setSslConfiguration(tls);
            return attempt(managerFor(entry, tls), request, method, body, maxBodyBytes, deadline,
                           timeLimit, failure);
        });
}

QCoro::Task<std::optional<WebSocketPtr>> HttpClient::openOnce(const RouteEntry& entry,
                                                              const QSslConfiguration& tls,
                                                              const QNetworkRequest& request,
                                                              Failure& failure) {
    QPointer<HttpClient> self(this);
    WebSocketPtr socket = makeWebSocketPtr(new QWebSocket());
    QWebSocket* raw = socket.get();
    raw->setProxy(toProxy(entry));
    raw->setSslConfiguration(tls);
    sockets_.insert(raw);
    bool tlsRefused = false;
    QObject::connect(raw, &QWebSocket::sslErrors, raw, [&tlsRefused] { tlsRefused = true; });

    QTimer connectTimer;
    connectTimer.setSingleShot(true);
    QObject::connect(&connectTimer, &QTimer::timeout, raw, [raw] { raw->abort(); });
    // Connected once bytes went out: from then on the upgrade answer is bounded by the caller's
    // time limit only, not by the connect timeout.
    QObject::connect(raw, &QWebSocket::bytesWritten, &connectTimer,
                     [&connectTimer] { connectTimer.stop(); });
    connectTimer.start(options_.connectTimeout);
    raw->open(request);
    while (raw->state() != QAbstractSocket::ConnectedState &&
           raw->state() != QAbstractSocket::UnconnectedState) {
        co_await qCoro(raw, &QWebSocket::stateChanged);
    }
    connectTimer.stop();
    raw->disconnect(raw, &QWebSocket::sslErrors, nullptr, nullptr);
    raw->disconnect(raw, &QWebSocket::bytesWritten, nullptr, nullptr);
    if (self) self->sockets_.erase(raw);
    if (!self || self->closed_) throw HttpException("Connection closed");
    if (raw->state() == QAbstractSocket::ConnectedState) co_return socket;
    failure = {raw->errorString().toStdString(), tlsRefused};
    co_return std::nullopt;
}

QCoro::Task<WebSocketPtr> HttpClient::openWebSocket(QUrl url, HeaderList headers) {
    ensureOpen();
    if (!sameOrigin(url)) throw HttpException("Refusing a redirect to a different origin");
    QNetworkRequest request(url);
    applyHeaders(request, headers);
    co_return co_await overRoutes<WebSocketPtr>(
        url, "Could not open the WebSocket: ",
        [&](const RouteEntry& entry, const QSslConfiguration& tls, Failure& failure) {
            return openOnce(entry, tls, request, failure);
        });
}

void HttpClient::close() {
    if (closed_) return;
    closed_ = true;
    for (QNetworkReply* reply : std::set<QNetworkReply*>(replies_)) reply->abort();
    for (QWebSocket* socket : std::set<QWebSocket*>(sockets_)) socket->abort();
}

}  // namespace lumavine
