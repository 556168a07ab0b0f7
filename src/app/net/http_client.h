// HTTP and WebSocket access to one origin over one route. The route text names the entries to try
// in order ("PROXY host:port" through an HTTP CONNECT proxy, "DIRECT"); without a route text the
// proxy of the process environment is used. The entry that last connected is tried first next
// time. Every new connection must be made within the connect timeout, or the next entry is tried;
// a request or WebSocket opening that went out is never sent again through another entry: its
// failure (or the server's refusal of an upgrade) is passed on.
// A URL of any other origin than the client's own is refused before anything is sent; redirects
// are never followed. TLS trusts the system's certificate authorities plus, when configured, one
// extra CA certificate file (a self-hosted relay): a handshake that the system's roots refuse is
// tried again trusting the extra authority, and the client remembers which one its origin needs.
#pragma once

#include <QByteArray>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>
#include <QWebSocket>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/async/clock.h"
#include "app/net/route_text.h"
#include "app/net/signed_headers.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace lumavine {

struct HttpClientOptions {
    QString extraCaFile;  // empty: only the system's certificate authorities
    std::chrono::milliseconds connectTimeout{5000};
    Clock* clock = nullptr;  // the connect timeout and time limits run on it; default: the system's

    // The extra CA file of the build settings.
    static HttpClientOptions fromBuildSettings();
};

struct HttpResponse {
    int status = 0;
    QByteArray body;
    std::optional<std::string> retryAfter;
};

// The answer passed its byte limit (declared or received); reading stopped.
// `status` is the answer's HTTP status when its head had arrived.
class ResponseTooLargeException : public std::runtime_error {
public:
    explicit ResponseTooLargeException(std::optional<int> status)
        : std::runtime_error("response too large"), status_(status) {}
    std::optional<int> status() const { return status_; }

private:
    std::optional<int> status_;
};

struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};
// An open WebSocket; whoever holds the last reference owns it. Dropping it deletes the socket on a
// later turn of the event loop, which closes it.
using WebSocketPtr = std::shared_ptr<QWebSocket>;
WebSocketPtr makeWebSocketPtr(QWebSocket* socket);
// Called with each socket of an opening before it connects, so that its owner listens from the
// first frame on: a server may send right after the upgrade, before the opening has returned.
using WebSocketPreparer = std::function<void(QWebSocket&)>;

class HttpClient : public QObject {
    Q_OBJECT
public:
    // `origin`: "https://host[:port]". `routeText`: none means the environment's proxy.
    HttpClient(QString origin, std::optional<std::string> routeText,
               HttpClientOptions options = HttpClientOptions::fromBuildSettings());
    ~HttpClient() override;

    const QString& origin() const { return origin_; }
    bool closed() const { return closed_; }

    // Sends one request and reads the whole answer within `timeLimit` (sending and reading).
    // Throws HttpException for a refused origin, a closed client or a network failure,
    // ResponseTooLargeException past `maxBodyBytes`, and the time-out error after `timeLimit`.
    QCoro::Task<HttpResponse> send(QByteArray method, QUrl url, HeaderList headers, QByteArray body,
                                   qint64 maxBodyBytes, std::chrono::milliseconds timeLimit);

    // Opens a WebSocket ("wss://" or "ws://" on this origin's host and port) with the given
    // handshake headers. Throws HttpException when no entry of the route connects, or when the
    // opening that went out failed (the server refused the upgrade, say).
    QCoro::Task<WebSocketPtr> openWebSocket(QUrl url, HeaderList headers,
                                            WebSocketPreparer prepare = {});

    // Once only: aborts everything in flight; later calls fail with HttpException.
    void close();

    // The origin rule: scheme (ws counts as http, wss as https), host and port must match.
    bool sameOrigin(const QUrl& url) const;

    // The system's roots (loaded by OpenSSL as needed), and the extra authority alone.
    static QSslConfiguration systemTrust();
    static std::optional<QSslConfiguration> extraTrust(const QString& extraCaFile);

private:
    struct Failure {
        std::string text;
        bool tlsRefused = false;  // the handshake failed: another trust set may pass
    };
    // One try over one route entry with one trust set: the value, or why no connection could be
    // made (nothing was sent, so the next trust set or entry may be tried).
    template <typename T>
    struct Tried {
        std::optional<T> value;
        Failure failure;
    };
    std::vector<QSslConfiguration> trustOrder() const;
    void remember(const RouteEntry& entry, const QSslConfiguration& tls);
    QCoro::Task<Tried<WebSocketPtr>> openOnce(RouteEntry entry, QSslConfiguration tls,
                                              QNetworkRequest request, WebSocketPreparer prepare);
    // Tries the route's entries in order (the one that last worked first), each with every trust
    // set while the handshake is what failed; throws HttpException(failureText + why) at the end.
    template <typename T, typename Attempt>
    QCoro::Task<T> overRoutes(QUrl url, std::string failureText, Attempt attemptOnce);
    std::vector<RouteEntry> entriesFor(const QUrl& url) const;
    QNetworkAccessManager* managerFor(const RouteEntry& entry, const QSslConfiguration& tls);
    // `deadlineMs`: on the clock's monotonic time.
    QCoro::Task<Tried<HttpResponse>> attempt(QNetworkAccessManager* manager,
                                             QNetworkRequest request, QByteArray method,
                                             QByteArray body, qint64 maxBodyBytes,
                                             std::int64_t deadlineMs,
                                             std::chrono::milliseconds timeLimit);
    void ensureOpen() const;

    QString origin_;
    QUrl originUrl_;
    std::optional<std::string> routeText_;
    HttpClientOptions options_;
    Clock* clock_;
    QSslConfiguration systemTls_;
    std::optional<QSslConfiguration> extraTls_;
    bool extraFirst_ = false;
    struct Pool {
        RouteEntry entry;
        bool extraTrust;
        QNetworkAccessManager* manager;
    };
    std::vector<Pool> managers_;
    std::optional<RouteEntry> preferred_;
    std::set<QNetworkReply*> replies_;
    std::set<QWebSocket*> sockets_;
    bool closed_ = false;
};

}  // namespace lumavine
