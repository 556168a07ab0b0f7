#include "app/net/http_client.h"

#include <gtest/gtest.h>
#include <QCryptographicHash>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "app/async/shared_task.h"
#include "app/async/timeout.h"
#include "app/async/virtual_clock.h"
#include "app/core/errors.h"
#include "app/net/api_errors.h"
#include "app/net/service_transport.h"
#include "support/async_test_support.h"
#include "support/loopback_http_server.h"
#include "support/test_support.h"

namespace lumavine {
namespace {

using namespace std::chrono_literals;

// A self-signed certificate (any will do: only its presence in the trusted list is checked).
const char* const kCertificate = R"(-----BEGIN CERTIFICATE-----
MIIBfTCCASOgAwIBAgIUZ0Kx0fG1m0Xy1b0gq9mJ2X3v7ZAwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJdGVzdC1yb290MB4XDTI0MDEwMTAwMDAwMFoXDTM0MDEwMTAw
MDAwMFowFDESMBAGA1UEAwwJdGVzdC1yb290MFkwEwYHKoZIzj0CAQYIKoZIzj0D
AQcDQgAEVf0GtRw2xH1T3wAOVzKp0GbKc7m0c2W8g0b0a5cjv8bJmAqQ0h3Z2m0x
0JmJz3xqkS6K9g3rIrZ3t2g3x0n2r6NTMFEwHQYDVR0OBBYEFL1Ek2j8wCKZ7x0d
tW7rX9k3nJ9SMB8GA1UdIwQYMBaAFL1Ek2j8wCKZ7x0dtW7rX9k3nJ9SMA8GA1Ud
EwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSAAwRQIgJ1m3+0a0vqk5ZKp6mL0Z7Vt4
Q2xO9iUJ2P1p9zV6Y3kCIQCp0N9lq7lLmVvC7l7m2qPqGfP2Jxk0qk4o0Vq9bqzqKg==
-----END CERTIFICATE-----
)";

TEST(HttpClientTls, TheSystemRootsAndTheExtraAuthorityAreSeparateTrustSets) {
    // The system's roots stay loaded on demand: naming a list would turn that off.
    EXPECT_EQ(HttpClient::systemTrust().caCertificates(),
              QSslConfiguration::defaultConfiguration().caCertificates());
    EXPECT_EQ(HttpClient::systemTrust().peerVerifyMode(), QSslSocket::VerifyPeer);
    EXPECT_FALSE(HttpClient::extraTrust({}));

    test::TempDir dir;
    const QString file = QString::fromStdString((dir.path() / "ca.pem").string());
    EXPECT_FALSE(HttpClient::extraTrust(file));  // missing file: nothing extra is trusted
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(kCertificate);
    out.close();
    const auto extra = QSslCertificate::fromPath(file, QSsl::Pem);
    ASSERT_EQ(extra.size(), 1);
    const auto trust = HttpClient::extraTrust(file);
    ASSERT_TRUE(trust);
    EXPECT_EQ(trust->caCertificates(), extra);
    EXPECT_EQ(trust->peerVerifyMode(), QSslSocket::VerifyPeer);
}

TEST(HttpClientOrigin, OnlyTheOwnOriginIsServed) {
    HttpClient client("https://relay.example.org:8443", "DIRECT");
    EXPECT_TRUE(client.sameOrigin(QUrl("https://relay.example.org:8443/v1/x?y=1")));
    EXPECT_TRUE(client.sameOrigin(QUrl("wss://RELAY.example.org:8443/v1/groups/g/watch")));
    for (const char* other : {"https://relay.example.org/v1/x", "http://relay.example.org:8443/",
                              "https://evil.example:8443/", "https://u@relay.example.org:8443/",
                              "ws://relay.example.org:8443/"}) {
        EXPECT_FALSE(client.sameOrigin(QUrl(other))) << other;
    }
    SharedTask<HttpResponse> refused(
        client.send("GET", QUrl("https://evil.example:8443/health"), {}, {}, 10, 1s));
    ASSERT_TRUE(refused.isDone());  // refused before anything is sent
    EXPECT_THROW(refused.result(), HttpException);
    client.close();
    SharedTask<HttpResponse> closed(
        client.send("GET", QUrl("https://relay.example.org:8443/health"), {}, {}, 10, 1s));
    ASSERT_TRUE(closed.isDone());
    EXPECT_THROW(closed.result(), HttpException);
}

TEST(ServiceTransportHealth, OnlyStatus200WithOkTrueAndVersion1IsHealthy) {
    struct Case {
        int status;
        const char* body;
        const char* expected;  // "ok", "http" or "format"
    };
    const std::vector<Case> cases = {
        {200, R"({"ok":true,"version":1})", "ok"},
        {200, R"({"version":1,"ok":true,"name":"relay"})", "ok"},
        {200, R"({"ok":true,"version":1.0})", "ok"},
        {200, R"({"ok":true})", "http"},
        {200, R"({"ok":true,"version":2})", "http"},
        {200, R"({"ok":true,"version":"1"})", "http"},
        {200, R"({"ok":1,"version":1})", "http"},
        {200, R"([true,1])", "http"},
        {503, R"({"ok":true,"version":1})", "http"},
        {200, "<html>", "format"},
        {200, "", "format"},
    };
    for (const Case& c : cases) {
        std::string outcome = "ok";
        try {
            requireHealthyAnswer({c.status, QByteArray(c.body), std::nullopt});
        } catch (const HttpException& e) {
            EXPECT_STREQ(e.what(), "Service health check failed");
            outcome = "http";
        } catch (const FormatException&) {
            outcome = "format";
        }
        EXPECT_EQ(outcome, c.expected) << c.status << " " << c.body;
    }
}

// The connect timeout bounds making a connection only: a request on a kept-alive connection that
// the server answers late (a GET or DELETE sends no body, so nothing else shows it went out) is
// bounded by the request's own time limit alone, and is never sent twice.
TEST(HttpClientPooled, ASlowAnswerOnAReusedConnectionIsBoundedByTheTimeLimitOnly) {
    VirtualClock clock;
    test::LoopbackHttpServer server;
    std::vector<test::LoopbackHttpServer::Respond> held;
    server.onRequest = [&](const auto& request, auto respond) {
        if (request.target == "/slow") {
            held.push_back(std::move(respond));
        } else {
            respond(200, "{}");
        }
    };
    HttpClient client(server.origin(), "DIRECT", {QString(), 5s, &clock});
    auto send = [&](QByteArray method, const char* path) {
        return SharedTask<HttpResponse>(
            client.send(method, QUrl(server.origin() + path), {}, {}, 1024, 20s));
    };
    SharedTask<HttpResponse> opening = send("GET", "/open");
    ASSERT_TRUE(test::runEventLoopUntil([&] { return opening.isDone(); }));
    ASSERT_EQ(opening.result().status, 200);

    for (const char* method : {"GET", "DELETE"}) {
        SharedTask<HttpResponse> slow = send(method, "/slow");
        ASSERT_TRUE(test::runEventLoopUntil([&] { return held.size() == 1; })) << method;
        clock.advance(19s);
        EXPECT_FALSE(slow.isDone()) << method;
        held.front()(200, R"({"late":true})");
        held.clear();
        ASSERT_TRUE(test::runEventLoopUntil([&] { return slow.isDone(); })) << method;
        EXPECT_EQ(slow.result().body, R"({"late":true})") << method;
    }
    SharedTask<HttpResponse> tooSlow = send("GET", "/slow");
    ASSERT_TRUE(test::runEventLoopUntil([&] { return held.size() == 1; }));
    clock.advance(20s);
    ASSERT_TRUE(test::runEventLoopUntil([&] { return tooSlow.isDone(); }));
    EXPECT_THROW(tooSlow.result(), TimeoutException);

    EXPECT_EQ(server.requests().size(), 4u);  // nothing was sent twice
    EXPECT_EQ(server.requests()[2].connection, 1);
    client.close();
}

// A request that went out on a new connection is not sent again through the route's next entry
// when the server drops the connection without an answer, even over plain HTTP, where no TLS
// handshake and no body show the connection was made. Both entries lead to one server, which reads
// each request whole and closes: through the proxy entry its target would come in absolute form.
TEST(HttpClientRoute, ARequestThatWentOutIsNotSentThroughTheNextEntry) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    std::vector<QByteArray> targets;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        QTcpSocket* peer = server.nextPendingConnection();
        auto head = std::make_shared<QByteArray>();
        QObject::connect(peer, &QTcpSocket::readyRead, peer, [peer, head, &targets] {
            head->append(peer->readAll());
            if (!head->contains("\r\n\r\n")) return;
            targets.push_back(head->split(' ').value(1));
            peer->abort();
            peer->deleteLater();
        });
    });
    const QString origin = QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort());
    HttpClient client(origin, "DIRECT; PROXY 127.0.0.1:" + std::to_string(server.serverPort()));
    SharedTask<HttpResponse> sending(client.send("GET", QUrl(origin + "/v1/x"), {}, {}, 1024, 20s));
    ASSERT_TRUE(test::runEventLoopUntil([&] { return sending.isDone(); }, 20s));
    EXPECT_THROW(sending.result(), HttpException);
    ASSERT_FALSE(targets.empty());
    for (const QByteArray& target : targets) EXPECT_EQ(target.toStdString(), "/v1/x");
    client.close();
}

// A refused connection fails every request queued behind it, not only the one that saw it start:
// each of them, sent before any answer came (more than the pool's six connections), goes on to the
// route's next entry. Here the origin's port is closed, and the next entry is an HTTP proxy that
// answers the forwarded requests itself.
TEST(HttpClientRoute, RequestsQueuedBehindARefusedConnectionTryTheNextEntry) {
    test::LoopbackHttpServer proxy;
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const QString origin = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
    closed.close();
    const std::string route =
        "DIRECT; PROXY 127.0.0.1:" + proxy.origin().section(':', -1).toStdString();
    HttpClient client(origin, route);
    constexpr int kAtOnce = 8;
    std::vector<SharedTask<HttpResponse>> requests;
    for (int i = 0; i < kAtOnce; ++i) {
        requests.emplace_back(client.send("GET", QUrl(origin + "/v1/x"), {}, {}, 1024, 20s));
    }
    for (int i = 0; i < kAtOnce; ++i) {
        ASSERT_TRUE(test::runEventLoopUntil([&] { return requests[i].isDone(); }, 20s)) << i;
        int status = 0;
        EXPECT_NO_THROW(status = requests[i].result().status) << i;
        EXPECT_EQ(status, 200) << i;
    }
    EXPECT_EQ(proxy.requests().size(), static_cast<std::size_t>(kAtOnce));
    client.close();
}

// The connect timeout bounds the connection only: a WebSocket upgrade that the server answers
// after it is still accepted (the opening's own time limit is the caller's).
TEST(HttpClientWebSocket, ASlowUpgradeAnswerIsNotCutByTheConnectTimeout) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QTcpSocket* peer = nullptr;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        peer = server.nextPendingConnection();
        QObject::connect(peer, &QTcpSocket::readyRead, peer, [peer] {
            const QByteArray head = peer->readAll();
            const int at = head.indexOf("Sec-WebSocket-Key: ");
            const QByteArray key = head.mid(at + 19, head.indexOf("\r\n", at) - at - 19);
            const QByteArray accept =
                QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                         QCryptographicHash::Sha1)
                    .toBase64();
            QTimer::singleShot(600, peer, [peer, accept] {
                peer->write(
                    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                    accept + "\r\n\r\n");
            });
        });
    });
    const QString origin = QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort());
    HttpClient client(origin, "DIRECT", {QString(), 200ms});
    SharedTask<WebSocketPtr> opening(client.openWebSocket(
        QUrl(QStringLiteral("ws://127.0.0.1:%1/v1/x").arg(server.serverPort())), {}));
    ASSERT_TRUE(test::runEventLoopUntil([&] { return opening.isDone(); }, 10s));
    EXPECT_EQ(opening.result()->state(), QAbstractSocket::ConnectedState);
    client.close();
}

// Closing the client while a request with a body is in flight ends it at once; what Qt still
// does with that request afterwards (on its network thread, or on later turns of the event loop)
// must find the method and the body alive.
TEST(HttpClientClose, ARequestInFlightEndsAndItsBodyOutlivesIt) {
    for (const bool received : {false, true}) {
        SCOPED_TRACE(received ? "closed once the server has the request" : "closed at once");
        test::LoopbackHttpServer server;
        std::vector<test::LoopbackHttpServer::Respond> held;
        server.onRequest = [&](const auto&, auto respond) { held.push_back(std::move(respond)); };
        auto client = std::make_unique<HttpClient>(server.origin(), "DIRECT");
        SharedTask<HttpResponse> sending(client->send("POST", QUrl(server.origin() + "/v1/x"), {},
                                                      QByteArray(411, 'b'), 1024, 20s));
        if (received) {
            ASSERT_TRUE(test::runEventLoopUntil([&] { return held.size() == 1; }));
        }
        client->close();
        ASSERT_TRUE(sending.isDone());
        EXPECT_THROW(sending.result(), HttpException);
        // Qt may still start or finish the aborted request: let it (bounded), then answer late.
        test::runEventLoopUntil([&] { return server.connections() > 0; }, 2s);
        for (auto& respond : held) respond(200, "{}");
        drainPostedEvents();
        client.reset();
        drainPostedEvents();
        if (received) {
            EXPECT_EQ(server.requests().front().body, QByteArray(411, 'b'));
        }
    }
}

}  // namespace
}  // namespace lumavine
