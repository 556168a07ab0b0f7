// Short invite codes through the relay client against a loopback HTTP relay that stores and hands
// out sealed invites: the round trip, the refusals before any request, the answer checks and the
// relay error texts.
#include "app/engine/short_invite_service.h"

#include <gtest/gtest.h>

#include <map>

#include "app/async/shared_task.h"
#include "app/core/b64.h"
#include "app/core/core_clock.h"
#include "app/core/crypto_service.h"
#include "app/core/errors.h"
#include "app/net/api_client.h"
#include "support/async_test_support.h"
#include "support/loopback_http_server.h"
#include "support/test_support.h"

namespace lumavine {
namespace {

using namespace std::chrono_literals;

// Runs short invite codes through a real relay client against a small relay on the loopback
// interface. Creating an invite seals it and posts it under a lookup hash; resolving a code
// fetches it by that hash and opens it again. The relay's expiries and its error answer are fields
// that a test sets before the request they should affect. `run` turns the event loop until a task
// ends, and `failureOf` reduces the outcome to one text, so that errors raised by the service and
// errors passed on from the relay can be told apart.
constexpr const char* kServer = "https://relay.test:8443";

// Opening an invite checks it against the real clock.
Invite sampleInvite() {
    // The invite expires 24 hours (86,400,000 ms) from now, far enough ahead not to run out during
    // a test.
    return test::sampleShortInvite(kServer, currentTimeMs() + 86'400'000);
}

// How a task ended: "" with a value, "format: <text>", "api: <code> <status> <text>" or the name
// of another failure.
template <typename T>
std::string failureOf(const SharedTask<T>& task) {
    // The handlers go from the particular to the general, with std::exception last; placed
    // earlier, it would take the failures that need a prefix of their own.
    try {
        task.result();
        return "";
    } catch (const FormatException& e) {
        return std::string("format: ") + e.what();
    } catch (const UpgradeRequiredException&) {
        return "UpgradeRequired";
    } catch (const ApiException& e) {
        // An error without an HTTP status is written with 0 in its place.
        return "api: " + e.code() + " " + std::to_string(e.status().value_or(0)) + " " + e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

// A relay that keeps stored short invites by lookup hash. `storeExpiresAt` and `fetchExpiresAt`
// are the expiries it answers with; `error` (status, body) answers every request when set.
class ShortInviteRelay {
public:
    ShortInviteRelay() {
        // The handler keeps `this`, so the relay has to stay where it was built while requests can
        // arrive.
        http.onRequest = [this](const test::LoopbackHttpServer::Request& r, auto respond) {
            // Looked up at each request and before anything else, so a set error answers stores
            // and fetches alike and nothing is stored.
            if (error) return respond(error->first, error->second);
            const std::string target = r.target.toStdString();
            if (r.method == "POST") {
                Json body = parseJson(r.body.toStdString());
                // The whole body is kept under its hash. The expiry in the answer comes from the
                // test's field and not from the request, which lets a test make the two sides
                // disagree.
                stored[body["lookupHash"].get<std::string>()] = body;
                return respond(200, QByteArray::fromStdString(compactJson(
                                        Json{{"v", 1}, {"expiresAt", storeExpiresAt}})));
            }
            const std::string prefix = "/v1/invite-codes/";
            auto it = stored.find(target.substr(prefix.size()));
            if (target.rfind(prefix, 0) != 0 || it == stored.end()) {
                return respond(404, R"({"error":{"code":"not_found","message":"missing"}})");
            }
            // A copy, so that taking the hash out of the answer leaves the stored invite complete
            // for another fetch.
            Json answer = it->second;
            answer.erase("lookupHash");
            answer["expiresAt"] = fetchExpiresAt;
            respond(200, QByteArray::fromStdString(compactJson(answer)));
        };
    }

    // The origin is taken by value because a coroutine keeps its parameters in its own frame; a
    // reference could outlive the string it was bound to.
    static QCoro::Task<std::shared_ptr<ServiceTransport>> directTo(QString origin) {
        co_return std::make_shared<ServiceTransport>(origin, "DIRECT", HttpClientOptions{});
    }

    // A client of `server` whose one route leads to this relay.
    std::unique_ptr<ApiClient> client(std::string server = kServer) {
        // Copied out so that the selector, which runs later, holds its own origin. The client
        // believes it talks to `server`, while its connections go to the loopback address.
        QString origin = http.origin();
        return std::make_unique<ApiClient>(
            std::move(server), CryptoService().identity(), CryptoService(),
            ApiClientOptions{.transportSelector = [origin](QString, ProxyResolver) {
                return directTo(origin);
            }});
    }

    test::LoopbackHttpServer http;
    std::map<std::string, Json> stored;
    // Both start at 0, so a test that wants an answer accepted sets them from the invite first.
    std::int64_t storeExpiresAt = 0;
    std::int64_t fetchExpiresAt = 0;
    std::optional<std::pair<int, QByteArray>> error;
};

template <typename T>
SharedTask<T> run(QCoro::Task<T> task) {
    // The loop turns inside this call, so temporaries in the caller's expression, such as an
    // invite or a code, live until the task has ended. A task that does not end in time fails the
    // expectation, but is still returned.
    SharedTask<T> shared(std::move(task));
    EXPECT_TRUE(test::runEventLoopUntil([&] { return shared.isDone(); }));
    return shared;
}

TEST(ShortInviteService, CodeRoundTripsThroughTheRelayOfTheInviteOnly) {
    ShortInviteRelay relay;
    const Invite invite = sampleInvite();
    // Both expiries match the invite, since either one being off makes the client refuse the
    // answer.
    relay.storeExpiresAt = relay.fetchExpiresAt = invite.expiresAt;
    auto api = relay.client();

    auto created = run(ShortInviteService::create(invite, *api));
    ASSERT_EQ(failureOf(created), "");
    const std::string code = created.result();
    ASSERT_TRUE(ShortInviteService::isCode(code));
    // The hash is worked out again from the code's text, which shows that the code alone is enough
    // to find the stored invite.
    const std::string lookupHash = ShortInviteCode::fromText(code)->lookupHash();
    ASSERT_EQ(relay.http.requests().size(), 1u);
    const auto& store = relay.http.requests()[0];
    EXPECT_EQ(store.method, "POST");
    EXPECT_EQ(store.target, QByteArray::fromStdString("/v1/groups/" + invite.groupId + "/invites/" +
                                                      invite.inviteId + "/short"));
    const Json body = parseJson(store.body.toStdString());
    // An exact set of keys: a field with the code itself, or with the invite's server or expiry in
    // clear, would fail here.
    EXPECT_TRUE(hasExactKeys(body, {"v", "lookupHash", "nonce", "ciphertext"})) << body.dump();
    EXPECT_EQ(body["v"], 1);
    EXPECT_EQ(body["lookupHash"], lookupHash);
    EXPECT_EQ(body.dump().find(invite.secret), std::string::npos);  // sealed, not in clear

    // Typed with spaces, as a user may copy it.
    auto resolved = run(
        ShortInviteService::resolve(" " + code.substr(0, 11) + " " + code.substr(11) + "\n", *api));
    ASSERT_EQ(failureOf(resolved), "");
    // The whole invite is compared, including the secret that was sealed.
    EXPECT_EQ(resolved.result(), invite);
    EXPECT_EQ(relay.http.requests().back().method, "GET");
    EXPECT_EQ(relay.http.requests().back().target,
              QByteArray::fromStdString("/v1/invite-codes/" + lookupHash));

    // The same code through a client of another relay: the associated data names the server.
    auto other = relay.client("https://other.test");
    auto elsewhere = run(ShortInviteService::resolve(code, *other));
    EXPECT_EQ(failureOf(elsewhere), "format: 邀请码无效或已过期，请重新获取");
    // Store, first fetch and this fetch make three. The relay did hand out the sealed invite, so
    // the refusal comes from the client failing to open it and not from a missing entry.
    EXPECT_EQ(relay.http.requests().size(), 3u);
    api->close();
    other->close();
}

TEST(ShortInviteService, RefusedBeforeAnyRequest) {
    ShortInviteRelay relay;
    auto api = relay.client();
    Invite foreign = sampleInvite();
    // Nothing but the server differs from an invite that would be accepted, so the refusal can be
    // put down to that.
    foreign.server = "https://other.test";
    EXPECT_EQ(failureOf(run(ShortInviteService::create(foreign, *api))),
              "format: 邀请码与当前服务不一致");
    for (const char* text : {"abc", "", "AAECAwQFBgcICQoLDA0ODB"}) {
        EXPECT_EQ(failureOf(run(ShortInviteService::resolve(text, *api))),
                  "format: 请输入有效的邀请码")
            << text;
    }
    // Read after all four attempts: a refusal that came back from the relay would have left a
    // request here.
    EXPECT_TRUE(relay.http.requests().empty());
    api->close();
}

TEST(ShortInviteService, AnswerWithAnotherExpiryIsRefused) {
    ShortInviteRelay relay;
    const Invite invite = sampleInvite();
    auto api = relay.client();
    // One millisecond of difference is enough. The relay has accepted the invite by then, but the
    // service does not give out a code it could not confirm.
    relay.storeExpiresAt = invite.expiresAt + 1;
    EXPECT_EQ(failureOf(run(ShortInviteService::create(invite, *api))),
              "format: 无法确认短邀请码，请重试");

    relay.storeExpiresAt = invite.expiresAt;
    // Now the store is confirmed and the fetch is off by one. The error is the same text as for a
    // code that cannot be opened.
    relay.fetchExpiresAt = invite.expiresAt + 1;
    auto created = run(ShortInviteService::create(invite, *api));
    ASSERT_EQ(failureOf(created), "");
    EXPECT_EQ(failureOf(run(ShortInviteService::resolve(created.result(), *api))),
              "format: 邀请码无效或已过期，请重新获取");
    api->close();
}

TEST(ShortInviteService, RelayErrorCodesReadAsTheirTextsOthersPassThrough) {
    // The two directions have separate texts because a 404 means different things: on a store,
    // that the service does not know short codes; on a fetch, that it does not know this code.
    struct Case {
        int status;
        const char* code;
        const char* store;  // how `create` ends
        const char* fetch;  // how `resolve` ends
    };
    const std::vector<Case> cases = {
        {404, "not_found", "format: 当前服务尚未支持短邀请码",
         "format: 邀请码无效，请确认连接的服务或重新获取"},
        {410, "invite_unavailable", "format: 邀请码已失效，请重新获取",
         "format: 邀请码已失效，请重新获取"},
        {429, "rate_limited", "format: 操作过于频繁，请稍后重试",
         "format: 操作过于频繁，请稍后重试"},
        {409, "invite_code_conflict", "format: 请重新生成邀请码", "format: 请重新生成邀请码"},
        {403, "forbidden", "api: forbidden 403 relay text", "api: forbidden 403 relay text"},
        {426, "client_upgrade_required", "UpgradeRequired", "UpgradeRequired"},
    };
    // Four codes have texts of their own. "forbidden" stands for the rest and keeps its code,
    // status and message, while the upgrade error keeps its own type.
    for (const Case& c : cases) {
        ShortInviteRelay relay;
        // The code is pasted between two pieces of JSON text, so it must not contain characters
        // that need escaping.
        relay.error = {c.status, QByteArray(R"({"error":{"code":")") + c.code +
                                     R"(","message":"relay text"}})"};
        auto api = relay.client();
        EXPECT_EQ(failureOf(run(ShortInviteService::create(sampleInvite(), *api))), c.store)
            << c.code;
        // The fetch gets a client of its own, so that nothing the error left behind in the first
        // client can decide how it ends.
        auto fetchClient = relay.client();
        // A generated code is well formed and so passes the check made before a request; a
        // malformed one would be refused without reaching the relay's error.
        EXPECT_EQ(failureOf(run(ShortInviteService::resolve(ShortInviteCode::generate().text(),
                                                            *fetchClient))),
                  c.fetch)
            << c.code;
        api->close();
        fetchClient->close();
    }
}

}  // namespace
}  // namespace lumavine
