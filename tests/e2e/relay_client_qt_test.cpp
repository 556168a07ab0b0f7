// The relay client against a real quillbay-relay on loopback with real TLS: signed requests and
// their refusals, the participation and quota answers, the answer size limit, sockets, ICE, the
// policy fetch, the default relay's route race, and routes through a real HTTP CONNECT proxy.
#include <gtest/gtest.h>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>

#include "app/async/shared_task.h"
#include "app/core/signed_policy.h"
#include "app/core/uuid.h"
#include "app/net/api_client.h"
#include "e2e/coturn_process.h"
#include "e2e/relay_time_clock.h"
#include "relay/relay_harness.h"
#include "relay/websocket_connection.h"
#include "support/async_test_support.h"
#include "support/test_support.h"

namespace lumavine {
namespace {

using namespace std::chrono_literals;
using relay::test::RelayHarness;
namespace http = boost::beast::http;

// Runs `task` on the event loop until it ends (at most 30 s) and returns its result.
template <typename T>
T run(QCoro::Task<T> task) {
    return test::runToEnd(std::move(task));
}

// "Type: message [code status]" of what `f` throws, or "ok".
template <typename F>
std::string failureOf(F&& f) {
    try {
        f();
        return "ok";
    } catch (const UpgradeRequiredException& e) {
        return "Upgrade: " + e.message();
    } catch (const StorageQuotaException& e) {
        return "Quota: " + e.message();
    } catch (const ApiException& e) {
        return "Api: " + e.message() + " [" + e.code() + " " +
               (e.status() ? std::to_string(*e.status()) : "-") + "]";
    } catch (const TransportChangedException&) {
        return "TransportChanged";
    } catch (const SocketException& e) {
        return std::string("Socket: ") + e.what();
    } catch (const HttpException& e) {
        return std::string("Http: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("Other: ") + e.what();
    }
}

// Answers each text on a group socket with "<kind>|<groupId>|<text>". The relay owns the
// connection for as long as its handler runs, so the reference stays valid across every wait.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): see above
boost::asio::awaitable<void> echoTagged(std::string kind, relay::WebSocketConnection& ws) {
    while (auto message = co_await ws.receiveText()) {
        const std::string reply = kind + "|" + ws.match().param("groupId") + "|" + *message;
        if (!co_await ws.sendText(reply)) co_return;
    }
}

std::uint16_t freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

QCoro::Task<std::optional<std::string>> routeOf(std::optional<std::string> route) {
    co_return route;
}

ProxyResolver fixedRoute(std::optional<std::string> route) {
    return [route](QString) { return routeOf(route); };
}

Json deviceBody() {
    return Json{{"displayName", "临时·ABCDEF"}, {"encryptionPublicKey", b64(Bytes(32, 9))}};
}

// Registers the client's device and makes it the owner of a new group: the relay gives ICE
// servers to members only.
void becomeMember(ApiClient& api) {
    run(api.request("POST", "/v1/devices", deviceBody()));
    run(api.request("POST", "/v1/groups", Json{{"groupId", uuidV4()}, {"name", "群"}}));
}

// A JSON object of exactly `size` bytes: {"pad":"xxx..."}.
std::string paddedObject(std::size_t size) {
    return "{\"pad\":\"" + std::string(size - 10, 'x') + "\"}";
}

// tinyproxy on a free loopback port with a configuration of its own; stopped with the object.
class Tinyproxy {
public:
    explicit Tinyproxy(const std::filesystem::path& dir) : log_(dir / "tinyproxy.log") {
        port_ = freePort();
        const auto config = dir / "tinyproxy.conf";
        QFile file(QString::fromStdString(config.string()));
        file.open(QIODevice::WriteOnly);
        file.write(QStringLiteral("Port %1\nListen 127.0.0.1\nTimeout 30\nLogFile \"%2\"\n"
                                  "LogLevel Info\nPidFile \"%3\"\nMaxClients 20\nAllow 127.0.0.1\n")
                       .arg(port_)
                       .arg(QString::fromStdString(log_.string()))
                       .arg(QString::fromStdString((dir / "tinyproxy.pid").string()))
                       .toUtf8());
        file.close();
        process_.start("tinyproxy", {"-d", "-c", QString::fromStdString(config.string())});
        process_.waitForStarted(5000);
        const bool listening = test::runEventLoopUntil(
            [this] {
                QTcpSocket probe;
                probe.connectToHost(QHostAddress::LocalHost, port_);
                return probe.waitForConnected(100);
            },
            10s);
        if (!listening) throw std::runtime_error("tinyproxy did not start");
    }
    ~Tinyproxy() {
        process_.terminate();
        if (!process_.waitForFinished(5000)) process_.kill();
        process_.waitForFinished(5000);
    }

    std::uint16_t port() const { return port_; }
    std::string route() const { return "PROXY 127.0.0.1:" + std::to_string(port_); }
    // The CONNECT requests the proxy has logged for `port`.
    int connectsTo(std::uint16_t port) const {
        QFile file(QString::fromStdString(log_.string()));
        if (!file.open(QIODevice::ReadOnly)) return 0;
        const QByteArray needle = "CONNECT 127.0.0.1:" + QByteArray::number(port);
        return static_cast<int>(file.readAll().count(needle));
    }

private:
    std::filesystem::path log_;
    std::uint16_t port_ = 0;
    QProcess process_;
};

class RelayClientTest : public ::testing::Test {
protected:
    void startRelay(const std::function<void(relay::RelayConfig&)>& adjust = {}) {
        relay_ = std::make_unique<RelayHarness>(adjust);
        relay_->server->routes().add(
            {http::verb::get, "/v1/blob/{size}", 0, false, [](const relay::RelayRequest& request) {
                 relay::RelayResponse response;
                 response.body = parseJson(paddedObject(std::stoul(request.match.param("size"))));
                 return response;
             }});
        relay_->server->routes().add(
            {http::verb::get, "/v1/moved", 0, false, [this](const relay::RelayRequest&) {
                 relay::RelayResponse response;
                 response.status = 302;
                 response.headers.emplace_back("Location", otherOrigin() + "/v1/devices");
                 return response;
             }});
        for (const char* kind : {"socket", "watch"}) {
            relay_->server->routes().addSocket(
                {std::string("/v1/groups/{groupId}/") + kind,
                 [kind](relay::WebSocketConnection& ws) { return echoTagged(kind, ws); }});
        }
        relay_->start();
        caFile_ = QString::fromStdString(relay_->folder.caCertificateFile().string());
    }

    RelayHarness& relay() { return *relay_; }
    // A clock that reads the relay's wall time, `offsetMs` off; it lives as long as the test.
    Clock* relayTime(std::int64_t offsetMs) {
        return clocks_.emplace_back(std::make_unique<test::RelayTimeClock>(*relay_, offsetMs))
            .get();
    }
    QString origin() const { return QString::fromStdString(relay_->server->origin()); }
    std::string otherOrigin() const { return "https://127.0.0.1:" + std::to_string(otherPort_); }
    HttpClientOptions http() const { return {caFile_, 5000ms}; }

    std::unique_ptr<ApiClient> client(ApiClientOptions options = {}, RouteSettings settings = {}) {
        settings.http = http();
        if (!options.transportSelector) {
            options.transportSelector = [settings](QString server, ProxyResolver resolver) {
                return selectServiceTransport(std::move(server), std::move(resolver), settings);
            };
        }
        if (!options.proxyResolver) options.proxyResolver = fixedRoute("DIRECT");
        if (!options.clock) options.clock = relayTime(0);
        return std::make_unique<ApiClient>(origin().toStdString(), crypto_.identity(), crypto_,
                                           std::move(options));
    }

    // A second listener of the same relay (same data folder, so the same certificate authority).
    std::unique_ptr<relay::RelayServer> secondListener() {
        relay::RelayConfig config = relay::RelayConfig::load(relay_->folder.configFile());
        config.listen = relay::ListenAddress::parse("127.0.0.1:0");
        config.threads = 1;
        auto server = std::make_unique<relay::RelayServer>(config, relay_->folder);
        server->start();
        return server;
    }

    CryptoService crypto_;
    std::unique_ptr<RelayHarness> relay_;
    std::vector<std::unique_ptr<test::RelayTimeClock>> clocks_;
    QString caFile_;
    std::uint16_t otherPort_ = freePort();
};

TEST_F(RelayClientTest, SignedRequestIsAcceptedAndAccessCodeChecked) {
    startRelay([](relay::RelayConfig& c) { c.accessCodes = {"Access-Code-0123456789ab"}; });
    auto api = client({.registrationCode = "Access-Code-0123456789ab"});
    const Json device = run(api->request("POST", "/v1/devices", deviceBody()));
    EXPECT_EQ(device["deviceId"], api->identity().deviceId());
    EXPECT_EQ(api->transport()->baseAddress(), origin());  // a custom relay is used as it is

    auto without = client();
    EXPECT_EQ(failureOf([&] { run(without->request("POST", "/v1/devices", deviceBody())); }),
              "Api: 服务访问码无效 [invalid_registration_code 403]");
}

TEST_F(RelayClientTest, TamperedStaleAndReplayedRequestsAreRefused) {
    startRelay();
    auto api = client();
    const std::string body = compactJson(deviceBody());
    HttpClient direct(origin(), "DIRECT", http());
    auto send = [&](const HeaderList& headers) {
        const HttpResponse response =
            run(direct.send("POST", QUrl(origin() + "/v1/devices"), headers,
                            QByteArray::fromStdString(body), ApiClient::kMaxAnswerBytes, 10s));
        const Json answer = parseJson(response.body.toStdString());
        return std::to_string(response.status) +
               (answer.contains("error") ? " " + answer["error"]["code"].get<std::string>() : "");
    };

    HeaderList tampered = api->signedHeaders("POST", "/v1/devices", body);
    std::string& signature = tampered[7].second;
    signature[10] = signature[10] == 'A' ? 'B' : 'A';
    EXPECT_EQ(send(tampered), "401 invalid_signature");

    HeaderList otherBody = api->signedHeaders("POST", "/v1/devices", "{}");
    EXPECT_EQ(send(otherBody), "401 invalid_signature");

    const HeaderList once = api->signedHeaders("POST", "/v1/devices", body);
    EXPECT_EQ(send(once), "200");
    EXPECT_EQ(send(once), "401 replayed_request");

    auto late = client({.clock = relayTime(-301'000)});
    EXPECT_EQ(failureOf([&] { run(late->request("POST", "/v1/devices", deviceBody())); }),
              "Api: 请求时间与服务时间相差过大，请校准本机时间 [stale_request 401]");
    direct.close();
}

TEST_F(RelayClientTest, UpgradeRequiredBlocksUntilAVerifiedPolicy) {
    startRelay([](relay::RelayConfig& c) { c.policy.minClientBuild = currentClientBuild + 1; });
    auto api = client();
    std::vector<const UpgradeRequiredException*> told;
    api->setOnUpgradeRequired([&](const UpgradeRequiredException& e) { told.push_back(&e); });
    int bumps = 0;
    QObject::connect(api.get(), &ApiClient::generationChanged, [&] { ++bumps; });

    const UpgradeRequiredException* first = nullptr;
    try {
        run(api->request("POST", "/v1/devices", deviceBody()));
    } catch (const UpgradeRequiredException& e) {
        first = &e;
        EXPECT_EQ(e.message(), UpgradeRequiredException::kUpdateMessage);
        EXPECT_EQ(e.status(), 426);
        EXPECT_FALSE(e.recoverable());
        ASSERT_TRUE(e.policy());
        EXPECT_EQ((*e.policy())["minClientBuild"], currentClientBuild + 1);
    }
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], first);
    EXPECT_EQ(bumps, 1);
    EXPECT_EQ(api->participationBlock(), first);

    // Blocked: fails at once with the same object, before any route is chosen.
    SharedTask<Json> again(api->request("POST", "/v1/devices", deviceBody()));
    ASSERT_TRUE(again.isDone());
    try {
        again.result();
    } catch (const UpgradeRequiredException& e) {
        EXPECT_EQ(&e, first);
    }
    EXPECT_EQ(api->transport(), nullptr);

    // The policy can still be fetched, and it verifies with the relay's key.
    const Json document = run(api->fetchClientPolicy());
    const SignedPolicy policy =
        SignedPolicy::verify(document, b64(relay().policyPublicKey), relay().now());
    EXPECT_EQ(policy.policy.minClientBuild, currentClientBuild + 1);

    api->acceptVerifiedPolicy();
    EXPECT_EQ(failureOf([&] { run(api->request("POST", "/v1/devices", deviceBody())); }),
              std::string("Upgrade: ") + UpgradeRequiredException::kUpdateMessage);
    EXPECT_EQ(told.size(), 2u);
}

TEST_F(RelayClientTest, StorageQuotaOpensTheBackOffWindow) {
    startRelay([](relay::RelayConfig& c) { c.writeQuota.dailyRequests = 1; });
    auto api = client();
    run(api->request("POST", "/v1/devices", deviceBody()));
    const std::string quota = "Quota: 服务今日写入额度已用完，消息保存在本机，额度恢复后会自动重试";
    EXPECT_EQ(failureOf([&] { run(api->request("POST", "/v1/devices", deviceBody())); }), quota);
    const auto wait = api->quotaRetryAfter();
    EXPECT_GT(wait, 0ms);
    EXPECT_LE(wait, 900s);

    // During the window every request and socket opening fails at once.
    SharedTask<Json> blocked(api->request("GET", "/v1/ice"));
    SharedTask<WebSocketPtr> socket(api->socket("g1"));
    EXPECT_TRUE(blocked.isDone());
    EXPECT_TRUE(socket.isDone());
    EXPECT_EQ(failureOf([&] { blocked.result(); }), quota);

    // One early retry reaches the relay again; a second within 30 s is refused.
    EXPECT_TRUE(api->prepareManualQuotaRetry());
    EXPECT_EQ(api->quotaRetryAfter(), 0ms);
    EXPECT_EQ(failureOf([&] { run(api->request("POST", "/v1/devices", deviceBody())); }), quota);
    EXPECT_FALSE(api->prepareManualQuotaRetry());
    // The policy fetch is not throttled.
    EXPECT_NO_THROW(run(api->fetchClientPolicy()));
}

TEST_F(RelayClientTest, AnswersAboveTwoMebibytesAreRefused) {
    startRelay();
    auto api = client();
    const Json atLimit = run(api->request("GET", "/v1/blob/2097152"));
    EXPECT_EQ(atLimit["pad"].get<std::string>().size(), 2097142u);
    ASSERT_NE(api->transport(), nullptr);
    EXPECT_EQ(failureOf([&] { run(api->request("GET", "/v1/blob/2097153")); }),
              "Api: 服务响应超过大小限制 [request_failed -]");
    EXPECT_EQ(api->transport(), nullptr);                       // the route was discarded
    EXPECT_NO_THROW(run(api->request("GET", "/v1/blob/100")));  // and is selected again
}

TEST_F(RelayClientTest, RedirectsAreNotFollowedAndOtherOriginsRefused) {
    startRelay();
    Tinyproxy proxy(relay().dir.path());
    auto api = client({.proxyResolver = fixedRoute(proxy.route())});
    EXPECT_EQ(failureOf([&] { run(api->request("GET", "/v1/moved")); }),
              "Api: 请求失败 [request_failed 302]");
    ServiceTransport& route = *api->transport();
    const std::string refused = "Http: Refusing a redirect to a different origin";
    EXPECT_EQ(
        failureOf([&] {
            run(route.client().send("GET", QUrl(QString::fromStdString(otherOrigin()) + "/health"),
                                    {}, {}, 1024, 5s));
        }),
        refused);
    EXPECT_EQ(
        failureOf([&] {
            run(route.client().send("GET", QUrl(origin() + "@127.0.0.2/health"), {}, {}, 1024, 5s));
        }),
        refused);
    EXPECT_EQ(
        failureOf([&] {
            run(route.client().openWebSocket(
                QUrl(QString::fromStdString("wss://127.0.0.1:" + std::to_string(otherPort_))), {}));
        }),
        refused);
    EXPECT_EQ(proxy.connectsTo(otherPort_), 0);
    // The redirect answer itself: the system's roots refuse the relay's own authority, then the
    // extra one passes.
    EXPECT_EQ(proxy.connectsTo(relay().server->port()), 2);
}

TEST_F(RelayClientTest, RoutesThroughAnHttpConnectProxyInOrder) {
    startRelay();
    Tinyproxy proxy(relay().dir.path());
    const std::string dead = "PROXY 127.0.0.1:" + std::to_string(freePort());

    auto viaProxy = client({.proxyResolver = fixedRoute(dead + "; " + proxy.route() + "; DIRECT")});
    run(viaProxy->request("POST", "/v1/devices", deviceBody()));
    // Two tunnels: the system's roots refuse the relay's own authority, the extra one passes.
    EXPECT_EQ(proxy.connectsTo(relay().server->port()), 2);
    WebSocketPtr socket = run(viaProxy->watchSocket("g1"));
    EXPECT_EQ(socket->state(), QAbstractSocket::ConnectedState);
    // The route remembers its entry and its trust: one more tunnel.
    EXPECT_EQ(proxy.connectsTo(relay().server->port()), 3);
    socket->close();

    auto onlyDead = client({.proxyResolver = fixedRoute(dead)});
    EXPECT_NE(failureOf([&] { run(onlyDead->request("GET", "/v1/blob/100")); }), "ok");
}

TEST_F(RelayClientTest, SocketsCarrySignedOpeningsAndKeepIdsInOneSegment) {
    startRelay();
    auto api = client();
    for (const std::string groupId : {"group-1", "../../health", "a/b?c#d", "%2F.x"}) {
        for (bool watch : {false, true}) {
            WebSocketPtr socket = run(watch ? api->watchSocket(groupId) : api->socket(groupId));
            ASSERT_EQ(socket->state(), QAbstractSocket::ConnectedState) << groupId;
            QString reply;
            QObject::connect(socket.get(), &QWebSocket::textMessageReceived,
                             [&](const QString& text) { reply = text; });
            socket->sendTextMessage("hi");
            ASSERT_TRUE(test::runEventLoopUntil([&] { return !reply.isEmpty(); }, 10s));
            EXPECT_EQ(reply.toStdString(),
                      std::string(watch ? "watch" : "socket") + "|" + groupId + "|hi");
            socket->close();
        }
    }
}

// An opening the relay refuses (here: a stale timestamp) is passed on and its route discarded; the
// signed opening is never sent again through the route's next entry.
TEST_F(RelayClientTest, ARefusedSocketOpeningIsPassedOnAndNotSentAgain) {
    startRelay();
    Tinyproxy proxy(relay().dir.path());
    auto api = client(
        {.proxyResolver = fixedRoute("DIRECT; " + proxy.route()), .clock = relayTime(-301'000)});
    const std::string failure = failureOf([&] { run(api->watchSocket("g1")); });
    EXPECT_NE(failure.find("401"), std::string::npos) << failure;
    EXPECT_EQ(api->transport(), nullptr);
    EXPECT_EQ(proxy.connectsTo(relay().server->port()), 0);
}

// A fresh client tries the system's roots first, and only the relay's own authority passes. Qt
// queues the requests of one pool behind the connections it opens, and a refused handshake fails
// every request queued there, not only the one that saw the connection start: each of them, sent
// before any answer came (more than the pool's six connections), is tried with the extra
// authority. WebSocket openings have a connection each.
TEST_F(RelayClientTest, ManyExchangesAtOnceOnAFreshClientAllPassWithTheExtraAuthority) {
    startRelay();
    auto api = client();
    constexpr int kAtOnce = 8;
    HttpClient http(origin(), "DIRECT", this->http());
    std::vector<SharedTask<HttpResponse>> requests;
    for (int i = 0; i < kAtOnce; ++i) {
        requests.emplace_back(http.send("GET", QUrl(origin() + "/health"), {}, {}, 1024, 20s));
    }
    for (int i = 0; i < kAtOnce; ++i) {
        int status = 0;
        EXPECT_EQ(failureOf([&] { status = test::runToEnd(requests[i]).status; }), "ok") << i;
        EXPECT_EQ(status, 200) << i;
    }

    HttpClient sockets(origin(), "DIRECT", this->http());
    std::vector<SharedTask<WebSocketPtr>> openings;
    for (int i = 0; i < kAtOnce; ++i) {
        const std::string path = "/v1/groups/g" + std::to_string(i) + "/socket";
        QUrl url(origin() + QString::fromStdString(path));
        url.setScheme("wss");
        openings.emplace_back(sockets.openWebSocket(url, api->signedHeaders("GET", path, "")));
    }
    for (int i = 0; i < kAtOnce; ++i) {
        EXPECT_EQ(failureOf([&] { test::runToEnd(openings[i])->close(); }), "ok") << i;
    }
}

TEST_F(RelayClientTest, IceConfigurationIsSharedAndCached) {
    startRelay([](relay::RelayConfig& c) {
        c.ice.stunUrls = {"stun:127.0.0.1:3478"};
        c.ice.turnUrls = {"turn:127.0.0.1:3478?transport=udp"};
        c.ice.turnSecret = "test-secret";
    });
    auto api = client();
    becomeMember(*api);
    SharedTask<Json> a(api->iceConfiguration());
    SharedTask<Json> b(api->iceConfiguration());
    ASSERT_TRUE(test::runEventLoopUntil([&] { return a.isDone() && b.isDone(); }, 20s));
    EXPECT_EQ(a.result(), b.result());
    EXPECT_TRUE(a.result()["relayConfigured"].get<bool>());
    relay().advance(1000);  // new credentials would carry a new expiry
    EXPECT_EQ(run(api->iceConfiguration()), a.result());
}

// The TURN credentials the relay issues open allocations on a coturn that shares its secret; a
// changed credential and an expired one do not.
TEST_F(RelayClientTest, IceCredentialsOpenAllocationsOnCoturn) {
    test::TempDir dir;
    test::Coturn turn(dir.path(), "turn-secret");
    startRelay([&turn](relay::RelayConfig& c) {
        c.ice.turnUrls = {turn.url()};
        c.ice.turnSecret = "turn-secret";
    });
    struct Case {
        const char* name;
        std::int64_t relayClockShiftMs;  // the relay's clock moved before it issues them
        bool tamper;
        bool allocates;
    };
    const Case cases[] = {
        {"fresh", 0, false, true},
        {"changed credential", 0, true, false},
        {"expired", -2 * 600 * 1000, false, false},
    };
    for (const Case& c : cases) {
        // A client of its own per case: a client keeps the credentials it was given.
        auto api = client();
        becomeMember(*api);
        relay().advance(c.relayClockShiftMs);
        const Json ice = run(api->iceConfiguration());
        relay().advance(-c.relayClockShiftMs);
        const Json* server = nullptr;
        for (const Json& s : ice["iceServers"]) {
            if (s.contains("username")) server = &s;
        }
        ASSERT_NE(server, nullptr) << c.name;
        EXPECT_EQ((*server)["urls"][0], turn.url()) << c.name;
        std::string credential = (*server)["credential"].get<std::string>();
        if (c.tamper) credential[0] = credential[0] == 'A' ? 'B' : 'A';
        EXPECT_EQ(turn.allocates((*server)["username"].get<std::string>(), credential), c.allocates)
            << c.name;
    }
}

TEST_F(RelayClientTest, HealthOfTheRelay) {
    startRelay();
    auto api = client();
    EXPECT_NO_THROW(run(api->checkHealth()));
    ASSERT_NE(api->transport(), nullptr);
    EXPECT_NO_THROW(run(api->checkHealth()));
}

TEST_F(RelayClientTest, DefaultRelayRacesTheEntryAddress) {
    startRelay();
    auto entry = secondListener();
    const QString entryOrigin = QString::fromStdString(entry->origin());
    const QString down = QStringLiteral("https://127.0.0.1:%1").arg(freePort());

    struct Case {
        const char* name;
        QString defaultServer;
        QString entryAddress;
        std::string expected;  // base address of the chosen route, or the failure
    };
    const std::vector<Case> cases = {
        {"entry wins", down, entryOrigin, entryOrigin.toStdString()},
        {"relay wins", origin(), down, origin().toStdString()},
        {"both fail, only DIRECT", down, QStringLiteral("https://127.0.0.1:%1").arg(freePort()),
         "Socket: 当前网络暂时无法连接服务，正在自动重试"},
    };
    for (const Case& c : cases) {
        const RouteSettings settings{c.defaultServer, c.entryAddress, http()};
        std::string outcome;
        try {
            auto route =
                run(selectServiceTransport(c.defaultServer, fixedRoute("DIRECT"), settings));
            outcome = route->baseAddress().toStdString();
            route->close();
        } catch (...) {
            outcome = failureOf([] { throw; });
        }
        EXPECT_EQ(outcome, c.expected) << c.name;
    }

    // The client sends to the winner's origin.
    RouteSettings settings{down, entryOrigin, http()};
    auto api = std::make_unique<ApiClient>(
        down.toStdString(), crypto_.identity(), crypto_,
        ApiClientOptions{.proxyResolver = fixedRoute("DIRECT"),
                         .transportSelector =
                             [settings](QString s, ProxyResolver r) {
                                 return selectServiceTransport(s, r, settings);
                             },
                         .clock = relayTime(0)});
    run(api->request("POST", "/v1/devices", deviceBody()));
    EXPECT_EQ(api->transport()->baseAddress(), entryOrigin);
    api->close();
    entry->stop();
}

TEST_F(RelayClientTest, DefaultRelayFallsBackToTheSystemProxyOnlyWhenItNamesOne) {
    startRelay();
    Tinyproxy proxy(relay().dir.path());
    const QString down = QStringLiteral("https://127.0.0.1:%1").arg(freePort());
    const RouteSettings settings{down, QString(), http()};
    // The proxy is asked and tried; the relay behind it is down too, so its error is passed on.
    const std::string viaProxy = failureOf([&] {
        run(selectServiceTransport(down, fixedRoute(proxy.route() + "; DIRECT"), settings));
    });
    EXPECT_EQ(viaProxy.rfind("Http: ", 0), 0u) << viaProxy;
    EXPECT_EQ(proxy.connectsTo(QUrl(down).port()), 1);
    // A custom relay is never raced or checked: its route is built unchecked.
    auto custom = run(selectServiceTransport(origin(), fixedRoute(proxy.route()), settings));
    EXPECT_EQ(custom->routeText(), proxy.route());
    EXPECT_EQ(proxy.connectsTo(relay().server->port()), 0);
    custom->close();
}

}  // namespace
}  // namespace lumavine
