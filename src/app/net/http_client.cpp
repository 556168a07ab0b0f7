#include "app/net/http_client.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslCipher>
#include <algorithm>

#include <qcoro/qcoronetworkreply.h>

#include "app/async/completer.h"
#include "app/async/event_loop.h"
#include "app/async/timeout.h"
#include "app/core/run_settings.h"
#include "app/net/api_errors.h"
#include "app/net/environment_proxy.h"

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

// Errors of making a connection (resolving a name, the TCP connection, the TLS handshake): none of
// them can follow a request that went out on that connection.
bool failsBeforeSending(QNetworkReply::NetworkError error) {
    switch (error) {
        case QNetworkReply::HostNotFoundError:
        case QNetworkReply::ConnectionRefusedError:
        case QNetworkReply::SslHandshakeFailedError:
        case QNetworkReply::ProxyNotFoundError:
            return true;
        default:
            return false;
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
    return {QString::fromStdString(run_settings::extraCaFile()), std::chrono::milliseconds(5000)};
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
      clock_(options_.clock ? options_.clock : &Clock::system()),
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
QCoro::Task<T> HttpClient::overRoutes(QUrl url, std::string failureText, Attempt attemptOnce) {
    QPointer<HttpClient> self(this);
    Failure failure;
    for (const RouteEntry& entry : entriesFor(url)) {
        for (const QSslConfiguration& tls : trustOrder()) {
            if (!self || self->closed_) throw HttpException("Connection closed");
            Tried<T> tried = co_await attemptOnce(entry, tls);
            if (tried.value) {
                if (self) self->remember(entry, tls);
                co_return std::move(*tried.value);
            }
            failure = std::move(tried.failure);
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

QCoro::Task<HttpClient::Tried<HttpResponse>> HttpClient::attempt(
    QNetworkAccessManager* manager, QNetworkRequest request, QByteArray method, QByteArray body,
    qint64 maxBodyBytes, std::int64_t deadlineMs, std::chrono::milliseconds timeLimit) {
    QPointer<HttpClient> self(this);
    Clock& clock = *clock_;
    // Qt tells that a request went out (requestSent) only when it has no body or a body of some
    // bytes, not for an empty body: an empty one is sent as no body, with the same header.
    if (body.isEmpty()) request.setHeader(QNetworkRequest::ContentLengthHeader, 0);
    QNetworkReply* reply = body.isEmpty() ? manager->sendCustomRequest(request, method)
                                          : manager->sendCustomRequest(request, method, body);
    replies_.insert(reply);

    bool connecting = false;
    bool connected = false;
    bool tooLarge = false;
    bool timedOut = false;
    QByteArray buffer;

    // The connect timeout bounds making a new connection only: from the socket's first attempt
    // until TLS is up (also through a proxy's tunnel), the request or its body is going out, or
    // the answer starts. A request on a kept-alive connection starts no connection, so only its
    // time limit bounds it. Only a failure before anything of the request went out is tried again
    // on another trust set or entry.
    TimerHandle connectTimer;
    const std::chrono::milliseconds connectTimeout = options_.connectTimeout;
    QObject::connect(reply, &QNetworkReply::socketStartedConnecting, reply,
                     [&clock, &connecting, &connected, &connectTimer, connectTimeout, reply] {
                         if (connected) return;
                         connecting = true;
                         connectTimer =
                             clock.startTimer(connectTimeout, [reply] { reply->abort(); });
                     });
    auto madeConnection = [&connected, &connectTimer] {
        connected = true;
        connectTimer.cancel();
    };
    QObject::connect(reply, &QNetworkReply::encrypted, reply, madeConnection);
    QObject::connect(reply, &QNetworkReply::requestSent, reply, madeConnection);
    QObject::connect(reply, &QNetworkReply::uploadProgress, reply,
                     [madeConnection](qint64 bytesSent, qint64) {
                         if (bytesSent > 0) madeConnection();
                     });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, madeConnection);
    auto overLimit = [reply, &tooLarge] {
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

    const std::chrono::milliseconds remaining(
        std::max<std::int64_t>(deadlineMs - clock.monotonicMs(), 0));
    TimerHandle totalTimer = clock.startTimer(remaining, [reply, &timedOut] {
        timedOut = true;
        reply->abort();
    });

    co_await reply;

    connectTimer.cancel();
    totalTimer.cancel();
    if (self) self->replies_.erase(reply);
    reply->disconnect();
    reply->deleteLater();

    if (tooLarge) throw ResponseTooLargeException(statusOf(reply));
    if (timedOut) throw TimeoutException(timeLimit);
    if (!self || self->closed_) throw HttpException("Connection closed");

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        // Nothing of the request went out when it shows no sign of it and its own connection
        // failed before it was made, or the error is one of making a connection. Qt tells only the
        // first queued request that a connection starts, yet a connection that fails fails every
        // request queued in its pool: those learn of it from the error alone.
        const QNetworkReply::NetworkError error = reply->error();
        if (!connected && (connecting || failsBeforeSending(error))) {
            co_return Tried<HttpResponse>{std::nullopt,
                                          {reply->errorString().toStdString(),
                                           error == QNetworkReply::SslHandshakeFailedError}};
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
    co_return Tried<HttpResponse>{std::move(response), {}};
}

QCoro::Task<HttpResponse> HttpClient::send(QByteArray method, QUrl url, HeaderList headers,
                                           QByteArray body, qint64 maxBodyBytes,
                                           std::chrono::milliseconds timeLimit) {
    ensureOpen();
    if (!sameOrigin(url)) throw HttpException("Refusing a redirect to a different origin");
    const std::int64_t deadlineMs = clock_->monotonicMs() + timeLimit.count();

    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    applyHeaders(request, headers);

    // The exchange is made before it is awaited: GCC 12 destroys the arguments of a coroutine call
    // written inside a co_await expression twice, which let Qt read a freed method and body.
    QCoro::Task<HttpResponse> exchange =
        overRoutes<HttpResponse>(url, "Could not connect: ",
                                 [this, request, method, body, maxBodyBytes, deadlineMs, timeLimit](
                                     const RouteEntry& entry, const QSslConfiguration& tls) {
                                     QNetworkRequest withTrust = request;
                                     withTrust.setSslConfiguration(tls);
                                     return attempt(managerFor(entry, tls), withTrust, method, body,
                                                    maxBodyBytes, deadlineMs, timeLimit);
                                 });
    co_return co_await std::move(exchange);
}

QCoro::Task<HttpClient::Tried<WebSocketPtr>> HttpClient::openOnce(RouteEntry entry,
                                                                  QSslConfiguration tls,
                                                                  QNetworkRequest request,
                                                                  WebSocketPreparer prepare) {
    QPointer<HttpClient> self(this);
    WebSocketPtr socket = makeWebSocketPtr(new QWebSocket());
    QWebSocket* raw = socket.get();
    raw->setProxy(toProxy(entry));
    raw->setSslConfiguration(tls);
    sockets_.insert(raw);
    bool tlsRefused = false;
    bool sent = false;
    std::optional<std::string> refusal;
    QObject::connect(raw, &QWebSocket::sslErrors, raw, [&tlsRefused] { tlsRefused = true; });

    // Connected once the opening request went out: from then on the answer is bounded by the
    // caller's time limit only, not by the connect timeout, and a failure is that opening's answer
    // (a refused upgrade, say), which is passed on: the signed opening is never sent again.
    TimerHandle connectTimer = clock_->startTimer(options_.connectTimeout, [raw] { raw->abort(); });
    const bool secure = request.url().scheme() == QLatin1String("wss");
    QObject::connect(raw, &QWebSocket::bytesWritten, raw, [raw, secure, &sent, &connectTimer] {
        // Over TLS the first bytes are the handshake's; the opening follows once a cipher is set.
        if (secure && raw->sslConfiguration().sessionCipher().isNull()) return;
        sent = true;
        connectTimer.cancel();
    });
    // A refused upgrade leaves the socket connecting while the server keeps the connection: end it.
    QObject::connect(raw, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), raw,
                     [raw, &sent, &refusal](QAbstractSocket::SocketError) {
                         if (!sent || refusal) return;
                         refusal = raw->errorString().toStdString();
                         raw->abort();
                     });
    if (prepare) prepare(*raw);
    raw->open(request);
    // Each change resumes the wait on a later turn of the event loop, outside the socket's own
    // signal. A waiter that holds the completion itself (not a signal awaiter freed on resuming)
    // stays sound when the state changes twice before that turn comes.
    while (raw->state() != QAbstractSocket::ConnectedState &&
           raw->state() != QAbstractSocket::UnconnectedState) {
        Completer<void> changed;
        const QMetaObject::Connection watching = QObject::connect(
            raw, &QWebSocket::stateChanged, raw, [changed](QAbstractSocket::SocketState) {
                postToEventLoop([changed]() mutable { changed.complete(); });
            });
        SharedTask<void> waiting = changed.task();
        co_await waiting;
        QObject::disconnect(watching);
    }
    connectTimer.cancel();
    raw->disconnect(raw, &QWebSocket::sslErrors, nullptr, nullptr);
    raw->disconnect(raw, &QWebSocket::bytesWritten, nullptr, nullptr);
    raw->disconnect(raw, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), nullptr,
                    nullptr);
    if (self) self->sockets_.erase(raw);
    if (!self || self->closed_) throw HttpException("Connection closed");
    if (raw->state() == QAbstractSocket::ConnectedState) {
        co_return Tried<WebSocketPtr>{std::move(socket), {}};
    }
    if (sent) {
        throw HttpException("Could not open the WebSocket: " +
                            refusal.value_or(raw->errorString().toStdString()));
    }
    co_return Tried<WebSocketPtr>{std::nullopt, {raw->errorString().toStdString(), tlsRefused}};
}

QCoro::Task<WebSocketPtr> HttpClient::openWebSocket(QUrl url, HeaderList headers,
                                                    WebSocketPreparer prepare) {
    ensureOpen();
    if (!sameOrigin(url)) throw HttpException("Refusing a redirect to a different origin");
    QNetworkRequest request(url);
    applyHeaders(request, headers);
    // Made before it is awaited, as in `send`.
    QCoro::Task<WebSocketPtr> opening = overRoutes<WebSocketPtr>(
        url, "Could not open the WebSocket: ",
        [this, request, prepare](const RouteEntry& entry, const QSslConfiguration& tls) {
            return openOnce(entry, tls, request, prepare);
        });
    co_return co_await std::move(opening);
}

void HttpClient::close() {
    if (closed_) return;
    closed_ = true;
    for (QNetworkReply* reply : std::set<QNetworkReply*>(replies_)) reply->abort();
    for (QWebSocket* socket : std::set<QWebSocket*>(sockets_)) socket->abort();
}

}  // namespace lumavine
