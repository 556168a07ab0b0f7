// The relay client's own rules that need no relay: route sharing, generations, the participation
// block, closing, path segments and nonces. Requests against a real relay are in tests/e2e.
#include "app/net/api_client.h"

#include <gtest/gtest.h>

#include "app/async/completer.h"
#include "app/async/shared_task.h"
#include "app/async/virtual_clock.h"
#include "app/core/crypto_service.h"
#include "support/async_test_support.h"
#include "support/loopback_http_server.h"

namespace lumavine {
namespace {

using TransportPtr = std::shared_ptr<ServiceTransport>;

QCoro::Task<TransportPtr> awaitShared(SharedTask<TransportPtr> task) {
    co_return co_await task;
}

// A route selector the test completes by hand; counts its calls.
struct ManualSelector {
    int calls = 0;
    std::vector<Completer<TransportPtr>> pending;

    // Ends every selection still open, so that no waiting coroutine outlives the test.
    ~ManualSelector() {
        for (auto& p : pending) p.fail(SocketException("test ended"));
    }

    ApiTransportSelector selector() {
        return [this](QString, ProxyResolver) {
            ++calls;
            pending.emplace_back();
            return awaitShared(pending.back().task());
        };
    }
};

TransportPtr unusedRoute() {
    // A route to a port nothing listens on; these tests never send through it.
    return std::make_shared<ServiceTransport>("https://127.0.0.1:9", "DIRECT");
}

template <typename T>
std::string failureOf(const SharedTask<T>& task) {
    try {
        task.result();
        return "none";
    } catch (const TransportChangedException&) {
        return "TransportChanged";
    } catch (const UpgradeRequiredException&) {
        return "UpgradeRequired";
    } catch (const StorageQuotaException&) {
        return "StorageQuota";
    } catch (const std::exception& e) {
        return e.what();
    }
}

class ApiClientTest : public ::testing::Test {
protected:
    ApiClientTest()
        : api("https://relay.example.org", CryptoService().identity(), CryptoService(),
              {.transportSelector = selector.selector(), .clock = &clock}) {}

    VirtualClock clock;
    ManualSelector selector;
    ApiClient api;
};

TEST_F(ApiClientTest, ConcurrentRequestsShareOneSelectionAndResetEndsThemAtOnce) {
    int bumps = 0;
    QObject::connect(&api, &ApiClient::generationChanged, [&] { ++bumps; });
    SharedTask<Json> first(api.request("GET", "/v1/groups"));
    SharedTask<Json> second(api.request("POST", "/v1/ice", Json::object()));
    EXPECT_EQ(selector.calls, 1);
    EXPECT_FALSE(first.isDone());

    api.resetTransport();
    // Synchronously: no turn of the event loop is needed.
    EXPECT_EQ(failureOf(first), "TransportChanged");
    EXPECT_EQ(failureOf(second), "TransportChanged");
    EXPECT_EQ(bumps, 1);
    EXPECT_EQ(api.generation(), 1);

    // The old selection completing late is closed, never used.
    TransportPtr late = unusedRoute();
    selector.pending[0].complete(late);
    EXPECT_TRUE(late->closed());
    EXPECT_EQ(api.transport(), nullptr);

    SharedTask<Json> third(api.request("GET", "/v1/groups"));
    EXPECT_EQ(selector.calls, 2);  // a new generation selects again
    api.close();
    EXPECT_EQ(failureOf(third), "TransportChanged");
}

TEST_F(ApiClientTest, AFailedSelectionIsForgotten) {
    SharedTask<Json> first(api.request("GET", "/v1/groups"));
    selector.pending[0].fail(SocketException("当前网络暂时无法连接服务，正在自动重试"));
    EXPECT_EQ(failureOf(first), "当前网络暂时无法连接服务，正在自动重试");
    SharedTask<Json> second(api.request("GET", "/v1/groups"));
    EXPECT_EQ(selector.calls, 2);
    api.close();
}

TEST_F(ApiClientTest, BlockFailsEveryOperationWithTheSameObjectBeforeAnyNetworkUse) {
    int bumps = 0;
    QObject::connect(&api, &ApiClient::generationChanged, [&] { ++bumps; });
    api.blockParticipation(UpgradeRequiredException::standardBlock());
    EXPECT_EQ(bumps, 1);  // the first block resets the transport
    api.blockParticipation(UpgradeRequiredException::standardBlock());
    EXPECT_EQ(bumps, 1);  // a later one does not

    const UpgradeRequiredException* seen[2] = {nullptr, nullptr};
    for (auto& slot : seen) {
        try {
            SharedTask<Json> task(api.request("GET", "/v1/groups"));
            task.result();
        } catch (const UpgradeRequiredException& e) {
            slot = &e;
            EXPECT_EQ(e.code(), "client_upgrade_required");
            EXPECT_EQ(e.status(), 426);
            EXPECT_FALSE(e.recoverable());
        }
    }
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], api.participationBlock());
    SharedTask<WebSocketPtr> socket(api.socket("g"));
    SharedTask<void> health(api.checkHealth());
    SharedTask<Json> ice(api.iceConfiguration());
    EXPECT_EQ(failureOf(socket), "UpgradeRequired");
    EXPECT_EQ(failureOf(health), "UpgradeRequired");
    EXPECT_EQ(failureOf(ice), "UpgradeRequired");
    EXPECT_EQ(selector.calls, 0);

    // The policy fetch still goes out while blocked.
    SharedTask<Json> policy(api.fetchClientPolicy());
    EXPECT_EQ(selector.calls, 1);

    api.acceptVerifiedPolicy();
    EXPECT_EQ(api.participationBlock(), nullptr);
    SharedTask<Json> request(api.request("GET", "/v1/groups"));
    EXPECT_FALSE(request.isDone());
    api.close();
    EXPECT_EQ(failureOf(policy), "TransportChanged");
}

TEST_F(ApiClientTest, ParticipationGuardRunsBeforeAnything) {
    api.setParticipationGuard([] { throw ApiException("不允许", "participation_denied"); });
    SharedTask<Json> task(api.request("GET", "/v1/groups"));
    EXPECT_EQ(failureOf(task), "不允许");
    EXPECT_EQ(selector.calls, 0);
    api.close();
}

TEST_F(ApiClientTest, CloseOnceEndsEverything) {
    int bumps = 0;
    QObject::connect(&api, &ApiClient::generationChanged, [&] { ++bumps; });
    SharedTask<Json> waiting(api.request("GET", "/v1/groups"));
    api.close();
    api.close();
    api.resetTransport();
    EXPECT_EQ(bumps, 1);
    EXPECT_TRUE(api.isClosed());
    EXPECT_EQ(failureOf(waiting), "TransportChanged");
    SharedTask<Json> after(api.request("GET", "/v1/groups"));
    EXPECT_EQ(failureOf(after), "TransportChanged");
}

TEST_F(ApiClientTest, NoncesDifferWithinOneMillisecond) {
    const HeaderList a = api.signedHeaders("GET", "/v1/groups", "");
    const HeaderList b = api.signedHeaders("GET", "/v1/groups", "");
    EXPECT_EQ(a[2].second, b[2].second);  // same timestamp
    EXPECT_NE(a[3].second, b[3].second);
    EXPECT_EQ(a[3].second.size(), 36u);
    api.close();
}

// The ICE answer is used until 300 s before its "expiresAt", or for 300 s without one; an expiry
// in the past, however far, is never used.
TEST(ApiClientIce, TheAnswerIsCachedUntilFiveMinutesBeforeItExpires) {
    using namespace std::chrono_literals;
    struct Case {
        const char* expiresAt;  // JSON text of the member; nullptr leaves it out
        std::chrono::seconds later;
        bool cached;
    };
    const std::vector<Case> cases = {
        {"1700000600000", 299s, true},  {"1700000600000", 300s, false},
        {nullptr, 299s, true},          {nullptr, 300s, false},
        {"1700000000000.9", 0s, false}, {"-9223372036854775808", 0s, false},
        {"-1e300", 0s, false},
    };
    for (const Case& c : cases) {
        const std::string name = c.expiresAt ? c.expiresAt : "none";
        VirtualClock clock;  // wall time 1'700'000'000'000
        test::LoopbackHttpServer server;
        server.onRequest = [&](const auto&, auto respond) {
            respond(200, c.expiresAt
                             ? QByteArray(R"({"iceServers":[],"expiresAt":)") + c.expiresAt + "}"
                             : QByteArray(R"({"iceServers":[]})"));
        };
        ApiClient api(server.origin().toStdString(), CryptoService().identity(), CryptoService(),
                      {.client = std::make_shared<HttpClient>(
                           server.origin(), "DIRECT", HttpClientOptions{QString(), 5s, &clock}),
                       .clock = &clock});
        SharedTask<Json> first(api.iceConfiguration());
        ASSERT_TRUE(test::runEventLoopUntil([&] { return first.isDone(); })) << name;
        EXPECT_EQ(first.result()["iceServers"], Json::array()) << name;
        clock.advance(c.later);
        SharedTask<Json> second(api.iceConfiguration());
        ASSERT_TRUE(test::runEventLoopUntil([&] { return second.isDone(); })) << name;
        EXPECT_NO_THROW(second.result()) << name;
        EXPECT_EQ(second.result()["iceServers"], Json::array()) << name;
        EXPECT_EQ(server.requests().size(), c.cached ? 1u : 2u) << name << " " << c.later.count();
        if (c.cached) {
            // Answering from the cache leaves the cache as it was for the next caller.
            SharedTask<Json> third(api.iceConfiguration());
            ASSERT_TRUE(test::runEventLoopUntil([&] { return third.isDone(); })) << name;
            EXPECT_EQ(third.result()["iceServers"], Json::array()) << name;
            EXPECT_EQ(server.requests().size(), 1u) << name;
        }
        EXPECT_EQ(server.requests().front().target, "/v1/ice") << name;
        api.close();
    }
}

// Closing the client while its exchanges are in flight (the policy fetch, a request with a body)
// ends them at once; the server answering afterwards finds nothing freed.
TEST(ApiClientClose, ExchangesInFlightEndAtOnceAndOutliveNothing) {
    using namespace std::chrono_literals;
    test::LoopbackHttpServer server;
    std::vector<test::LoopbackHttpServer::Respond> held;
    server.onRequest = [&](const auto&, auto respond) { held.push_back(std::move(respond)); };
    auto api = std::make_unique<ApiClient>(
        server.origin().toStdString(), CryptoService().identity(), CryptoService(),
        ApiClientOptions{.client = std::make_shared<HttpClient>(server.origin(), "DIRECT")});
    SharedTask<Json> policy(api->fetchClientPolicy());
    SharedTask<Json> posted(
        api->request("POST", "/v1/groups", Json{{"name", std::string(380, 'n')}}));
    api->close();
    EXPECT_EQ(failureOf(policy), "TransportChanged");
    EXPECT_EQ(failureOf(posted), "TransportChanged");
    // Qt may still start the aborted requests: let it (bounded), then answer late.
    test::runEventLoopUntil([&] { return held.size() == 2; }, 2s);
    for (auto& respond : held) respond(200, "{}");
    drainPostedEvents();
    api.reset();
    drainPostedEvents();
}

TEST(ApiClientPaths, IdsStayInsideOneSegment) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"AbC-09_.~", "AbC-09_.~"}, {"...", "..."},   {"a/b", "a%2Fb"},    {"x?y#z", "x%3Fy%23z"},
        {"%2F", "%252F"},           {"a b", "a%20b"}, {"群", "%E7%BE%A4"},
    };
    for (const auto& [id, segment] : cases) EXPECT_EQ(ApiClient::pathSegment(id), segment) << id;
    EXPECT_EQ(ApiClient::groupPath("../../health", "/socket"),
              "/v1/groups/..%2F..%2Fhealth/socket");
    for (const char* refused : {"", ".", ".."}) {
        EXPECT_THROW(ApiClient::pathSegment(refused), ApiException) << refused;
    }
}

}  // namespace
}  // namespace lumavine
