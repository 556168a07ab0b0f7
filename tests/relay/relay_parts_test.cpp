// Tests of the relay's parts on their own: settings, data folder, route matching, nonce memory,
// ticket signing, the store and the watch hub.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/uuid.h"

#include "relay/body_allowance.h"
#include "relay/certificate_authority.h"
#include "relay/data_folder.h"
#include "relay/nonce_allowance.h"
#include "relay/nonce_journal.h"
#include "relay/policy_key.h"
#include "relay/policy_signer.h"
#include "relay/private_file.h"
#include "relay/relay_config.h"
#include "relay/relay_error.h"
#include "relay/relay_store.h"
#include "relay/replay_guard.h"
#include "relay/route_table.h"
#include "relay/storage_failure.h"
#include "relay/watch_hub.h"
#include "relay/write_quota.h"
#include "support/test_support.h"

using namespace lumavine;
using namespace lumavine::relay;
namespace fs = std::filesystem;
namespace http = boost::beast::http;

// One text sets values in several sections, then a list of wrong texts must each be refused. A
// setting that is left out keeps its default, so a settings file need name only what differs.
TEST(RelayConfig, ReadsEverySettingAndRefusesWrongOnes) {
    RelayConfig config = RelayConfig::fromJson(parseJson(R"({
        "listen": "[::1]:9443", "accessCodes": ["a"], "threads": 3, "requestWindowSeconds": 60,
        "policy": {"minClientBuild": 14, "policyRevision": 9, "validitySeconds": 600},
        "writeQuota": {"dailyRequests": 5, "dailyBytes": 0}, "media": {"groupBytes": 2097152},
        "ice": {"stunUrls": ["stun:h:3478"], "turnUrls": ["turns:h:5349"], "turnSecret": "s"}})"));
    // An IPv6 address keeps its brackets in the text form; without them the colon before the port
    // could not be told from those in the address.
    EXPECT_EQ(config.listen.text(), "[::1]:9443");
    EXPECT_EQ(config.accessCodes, std::vector<std::string>{"a"});
    EXPECT_EQ(config.policy.minClientBuild, 14);
    EXPECT_EQ(config.policy.protocolVersion, 2);  // default kept
    // Zero is a legal value here and means no byte limit: the write quota test below charges bytes
    // under limits {3, 0} and is refused by the request count alone.
    EXPECT_EQ(config.writeQuota.dailyBytes, 0);
    EXPECT_EQ(config.media.groupBytes, 2097152);
    EXPECT_EQ(config.ice.turnSecret, "s");
    // An older settings file's week-long credential lifetime still starts, held to 600 s.
    EXPECT_EQ(
        RelayConfig::fromJson(parseJson(R"({"ice": {"turnTtlSeconds": 3600}})")).ice.turnTtlSeconds,
        600);
    // The written defaults read back unchanged.
    EXPECT_EQ(RelayConfig::fromJson(RelayConfig().toJson()).toJson(), RelayConfig().toJson());

    // Many of these sit just outside a bound: 901 s of validity, 299 s and 604801 s of credential
    // lifetime, 1048575 bytes. A misspelled key such as "minClientBuld" must be refused too, since
    // ignoring it would leave the default in force without a word.
    for (const char* bad : {
             R"({"listen": "127.0.0.1"})",
             R"({"listen": "127.0.0.1:70000"})",
             R"({"listen": "example.org:443"})",
             R"({"accessCodes": [""]})",
             R"({"accessCodes": "a"})",
             R"({"policy": {"validitySeconds": 901}})",
             R"({"policy": {"minClientBuild": 0}})",
             R"({"policy": {"minClientBuild": 1.5}})",
             R"({"policy": {"minClientBuld": 13}})",
             R"({"ice": {"turnUrls": ["turn:h:3478"]}})",
             R"({"ice": {"stunUrls": ["http://h"]}})",
             R"({"ice": {"turnTtlSeconds": 299}})",
             R"({"ice": {"turnTtlSeconds": 604801}})",
             R"({"groups": {"maxPerDevice": 0}})",
             R"({"addressQuota": {"dailyRegistrations": -1}})",
             R"({"storage": {"maxBytes": -1}})",
             R"({"media": {"groupBytes": 1048575}})",
             R"({"requestBodies": {"addressBytes": 1048576}})",
             R"({"nonces": {"perAddress": -1}})",
             R"({"unknown": 1})",
             R"([])",
         }) {
        // Each text is well-formed JSON, so the ConfigError comes from checking the settings and
        // not from the parser.
        EXPECT_THROW(RelayConfig::fromJson(parseJson(bad)), ConfigError) << bad;
    }
    // "localhost" is taken and written as its number, although "example.org" is refused above.
    // Port 0 is allowed and lets the system pick a free port.
    EXPECT_EQ(ListenAddress::parse("localhost:0").text(), "127.0.0.1:0");
}

// Runs initialize() three times on one folder: when it is new, when it is complete, and when its
// server certificate comes from elsewhere. The returned flags say what that one call made.
TEST(DataFolder, InitializeCreatesPrivateFilesAndKeepsThemOnTheNextRun) {
    test::TempDir dir;
    // The folder is one level below the temporary one, so initialize() has to make it, and the
    // permission check further down looks at the relay's own work.
    DataFolder folder(dir.path() / "data");
    EXPECT_FALSE(folder.initialized());
    auto first = folder.initialize();
    EXPECT_TRUE(folder.initialized());
    EXPECT_TRUE(first.createdConfig && first.createdAuthority && first.createdPolicyKey &&
                first.issuedServerCertificate);
    EXPECT_TRUE(isCanonicalB64(first.policyPublicKey, 32));
    // Loading the key from disk shows that the reported public key belongs to the stored private
    // key.
    EXPECT_EQ(PolicyKey::load(folder.policyKeyFile()).publicKeyText(), first.policyPublicKey);

    // The mask drops the set-user, set-group and sticky bits, so the comparison is on the nine
    // access bits: 0700 for the folder and 0600 for each secret file.
    auto perms = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    EXPECT_EQ(perms(folder.root()), fs::perms::owner_all);
    for (const auto& secret : {folder.configFile(), folder.policyKeyFile(), folder.caKeyFile(),
                               folder.serverKeyFile()}) {
        EXPECT_EQ(perms(secret), fs::perms::owner_read | fs::perms::owner_write) << secret;
    }
    // The second argument is how many seconds of validity must be left. The new certificate has to
    // last 300 more days (25,920,000 s) but not 400.
    EXPECT_TRUE(CertificateAuthority::validFor(folder.serverCertificateFile(), 300LL * 86400,
                                               folder.caCertificateFile()));
    EXPECT_FALSE(CertificateAuthority::validFor(folder.serverCertificateFile(), 400LL * 86400));

    // Both texts are kept so that later runs can be compared with them byte for byte.
    std::string ca = readSmallFile(folder.caCertificateFile());
    std::string server = readSmallFile(folder.serverCertificateFile());
    auto second = folder.initialize();
    // The flags are joined with "or", so a single file made again is enough to fail.
    EXPECT_FALSE(second.createdConfig || second.createdAuthority || second.createdPolicyKey ||
                 second.issuedServerCertificate);
    EXPECT_EQ(second.policyPublicKey, first.policyPublicKey);
    EXPECT_EQ(readSmallFile(folder.serverCertificateFile()), server);

    // A server certificate that the authority did not sign is issued anew; the authority stays.
    test::TempDir otherDir;
    // This folder gets an authority of its own, so its server certificate is in date and well
    // formed and differs in who signed it.
    DataFolder other(otherDir.path());
    other.initialize();
    // The target exists already; without overwrite_existing the copy would fail.
    fs::copy_file(other.serverCertificateFile(), folder.serverCertificateFile(),
                  fs::copy_options::overwrite_existing);
    auto third = folder.initialize();
    EXPECT_TRUE(third.issuedServerCertificate);
    EXPECT_FALSE(third.createdAuthority);
    EXPECT_EQ(readSmallFile(folder.caCertificateFile()), ca);
    // Zero seconds asks just that the certificate is valid now and signed by this folder's
    // authority.
    EXPECT_TRUE(CertificateAuthority::validFor(folder.serverCertificateFile(), 0,
                                               folder.caCertificateFile()));
}

// Looks paths up in a small table, then takes request targets and their queries apart.
TEST(RouteTable, MatchesPatternsAndDecodesParameters) {
    RouteTable routes;
    // The handlers are never run here; the table needs one for each route.
    auto none = [](const RelayRequest&) { return RelayResponse{}; };
    // This route and the next share a pattern and differ by method, so a lookup must match the
    // path first and choose by method afterwards.
    routes.add({http::verb::get, "/v1/groups/{groupId}/messages", 0, false, none});
    routes.add({http::verb::post, "/v1/groups/{groupId}/messages", 0, true, none});
    routes.add({http::verb::delete_, "/v1/groups/{groupId}/invites/{inviteId}", 0, true, none});

    // The path is split at its plain slashes before the parts are decoded. Decoding first would
    // turn "g%2F1" into two segments, and the pattern would no longer fit.
    auto found = routes.findHttp(http::verb::delete_, "/v1/groups/g%2F1/invites/i-2");
    ASSERT_NE(found.route, nullptr);
    EXPECT_EQ(found.match.param("groupId"), "g/1");
    EXPECT_EQ(found.match.param("inviteId"), "i-2");
    EXPECT_EQ(routes.findHttp(http::verb::post, "/v1/groups/g/messages").route->countsAsWrite,
              true);

    // A known path with the wrong method is told apart from an unknown path, which lets the server
    // answer 405 with the allowed methods instead of 404.
    auto wrongMethod = routes.findHttp(http::verb::put, "/v1/groups/g/messages");
    EXPECT_EQ(wrongMethod.route, nullptr);
    EXPECT_TRUE(wrongMethod.pathKnown);
    // HEAD is listed although no route was added for it, because the GET route serves it, as the
    // next lookup shows.
    EXPECT_EQ(wrongMethod.allow, "GET, HEAD, POST");
    auto head = routes.findHttp(http::verb::head, "/v1/groups/g/messages");
    ASSERT_NE(head.route, nullptr);
    EXPECT_EQ(head.route->method, http::verb::get);
    // An empty segment, a trailing slash, a broken escape and a path that is too short: none may
    // count as a known path.
    for (const char* path : {"/v1/groups//messages", "/v1/groups/g/messages/",
                             "/v1/groups/%zz/messages", "/v1/groups/g"}) {
        auto miss = routes.findHttp(http::verb::get, path);
        EXPECT_EQ(miss.route, nullptr) << path;
        EXPECT_FALSE(miss.pathKnown) << path;
    }

    auto target = RequestTarget::parse("/v1/groups/g/messages?after=a%20b&limit=100&flag");
    ASSERT_TRUE(target);
    EXPECT_EQ(target->path, "/v1/groups/g/messages");
    auto query = target->parameters();
    ASSERT_TRUE(query);
    // "%20" becomes a space, and a name without "=" is kept with an empty value.
    EXPECT_EQ(*query, (QueryParameters{{"after", "a b"}, {"limit", "100"}, {"flag", ""}}));
    // The target itself parses; the cut-off escape shows up when the query is decoded.
    EXPECT_FALSE(RequestTarget::parse("/x?a=%4")->parameters());
    EXPECT_FALSE(RequestTarget::parse("http://host/x"));
    EXPECT_TRUE(RouteTable::requiresSignature("/v1/ice"));
    EXPECT_FALSE(RouteTable::requiresSignature("/v1"));
}

TEST(RouteTable, RequestBodyIsOneShallowJsonObject) {
    const RouteMatch match;
    const QueryParameters query;
    const http::fields headers;
    // Turns the outcome into a number: 0 when the body was read as an object, otherwise the status
    // carried by the RelayError.
    auto read = [&](const std::string& body) {
        const RelayRequest request{http::verb::post, "/x", "/x",    match, query,
                                   headers,          body, nullptr, 0};
        try {
            request.jsonObject();
            return 0;
        } catch (const RelayError& e) {
            return e.status();
        }
    };
    // Arrays nested 75,000 deep. Following them down by recursion could exhaust the stack, so the
    // depth has to be refused as a bad request.
    const std::string deep = std::string(75000, '[') + std::string(75000, ']');
    EXPECT_EQ(read(R"({"a":[1]})"), 0);
    // The length 10 is 2 for "{}", 1 for the zero byte and 7 for the second object. Without it the
    // string would end at the zero byte and the test would read a plain "{}".
    EXPECT_EQ(read(std::string("{}\0{\"a\":1}", 10)), 400);
    EXPECT_EQ(read(R"({"a":)" + deep + "}"), 400);
    EXPECT_EQ(read("[1]"), 400);
}

// Adding a second socket route with the same pattern must leave one route, the later one.
TEST(RouteTable, ASocketRouteReplacesOneOfTheSamePattern) {
    RouteTable routes;
    auto handler = [](WebSocketConnection&) -> boost::asio::awaitable<void> { co_return; };
    routes.addSocket({"/v1/groups/{groupId}/watch", handler});
    SocketRoute replacement{"/v1/groups/{groupId}/watch", handler};
    // A value unlike the default of 65536, so the lookup shows which of the two routes was found.
    replacement.maxMessageBytes = 7;
    routes.addSocket(replacement);
    routes.addSocket({"/v1/groups/{groupId}/socket", handler});
    RouteMatch match;
    const SocketRoute* found = routes.findSocket("/v1/groups/g/watch", match);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->maxMessageBytes, 7u);
    EXPECT_EQ(match.param("groupId"), "g");
    EXPECT_EQ(routes.findSocket("/v1/groups/g/socket", match)->maxMessageBytes, 65536u);
}

namespace {
// A listener that writes down what the hub tells it.
struct NotedWatch : WatchHub::Listener {
    int changes = 0;
    // Holds the reasons in the order they came; an empty list means the hub has not ended this
    // watch.
    std::vector<std::string> ends;
    void changed() override { ++changes; }
    // The view does not own its characters, so a string is made from it.
    void ended(std::string_view reason) override { ends.emplace_back(reason); }
};
}  // namespace

// Follows three watches of group "g" and one of group "h" through changes, a member leaving and a
// subscription running out.
TEST(WatchHub, TellsTheWatchersOfTheGroupAndEndsOnlyTheLeaversWatches) {
    WatchHub hub;
    NotedWatch a1, a2, b1, other;
    // The returned handle keeps the watch alive and must be held. The handles are declared after
    // the listeners, so they are destroyed first and the hub never holds a listener that is gone.
    auto sa1 = hub.subscribe("g", "a", a1);
    auto sa2 = hub.subscribe("g", "a", a2);
    auto sb1 = hub.subscribe("g", "b", b1);
    auto so = hub.subscribe("h", "a", other);
    EXPECT_EQ(hub.watcherCount("g"), 3u);

    // Each form of changed() adds one, which makes two. The leave then adds a third for "b", while
    // "a" hears the end instead. A group without watchers in the list is simply passed over.
    hub.changed("g");
    hub.changed(std::vector<std::string>{"g", "nobody watches this"});
    hub.memberEnded("g", "a", "group_left");
    for (NotedWatch* w : {&a1, &a2}) {
        EXPECT_EQ(w->changes, 2);
        EXPECT_EQ(w->ends, std::vector<std::string>{"group_left"});
    }
    EXPECT_EQ(b1.changes, 3);
    EXPECT_TRUE(b1.ends.empty());
    // Member "a" also watches "h", and leaving "g" must not touch that watch.
    EXPECT_EQ(other.changes, 0);
    EXPECT_TRUE(other.ends.empty());

    // A watch whose subscription ended hears nothing more (a call would touch a dead object).
    {
        NotedWatch gone;
        auto s = hub.subscribe("g", "c", gone);
        EXPECT_EQ(hub.watcherCount("g"), 4u);
    }
    hub.changed("g");
    EXPECT_EQ(hub.watcherCount("g"), 3u);
    EXPECT_EQ(b1.changes, 4);
    // ended() does not unsubscribe: the handles of "a" still exist, so its watches hear this
    // change too, 2 + 1 = 3.
    EXPECT_EQ(a1.changes, 3);
}

// The arguments of admit() are the key, the time to forget it and the time now; true means the key
// was not known.
TEST(ReplayGuard, RemembersAKeyUntilItsTimeRunsOut) {
    ReplayGuard guard;
    EXPECT_TRUE(guard.admit("k", 1000, 0));
    // Refused while the first entry lives. The refusal does not move its end from 1000 to 2000, or
    // the call at 1000 below would fail.
    EXPECT_FALSE(guard.admit("k", 2000, 999));
    EXPECT_TRUE(guard.admit("other", 1000, 999));
    EXPECT_TRUE(guard.admit("k", 3000, 1000));  // forgotten at 1000, recorded again
    EXPECT_FALSE(guard.admit("k", 3000, 2999));
    // Expired entries are swept as new ones arrive, so memory follows the live window.
    for (int i = 0; i < 40000; ++i) guard.admit("n" + std::to_string(i), 5000 + i, 5000 + i);
    // Every one of the 40,000 keys expires at the moment it arrives. The bound is loose because
    // the sweep need not run on each call.
    EXPECT_LT(guard.size(), 20000u);
}

TEST(RelayStore, RemembersNoncesUntilTheyAreForgotten) {
    test::TempDir dir;
    using Records = std::vector<RelayStore::NonceRecord>;
    {
        // The inner block closes the database, so what is read afterwards comes from disk.
        RelayStore store(dir.path() / "relay.db");
        store.recordNonces(Records{{"a", 1000}, {"b", 2000}}, 0);
        // The same key twice in one batch is no error; the later time, 6000, is the one kept.
        store.recordNonces(Records{{"c", 5000}, {"c", 6000}}, 0);
    }
    RelayStore reopened(dir.path() / "relay.db");
    auto keys = [&](std::int64_t now) {
        std::map<std::string, std::int64_t> out;
        for (const auto& r : reopened.liveNonces(now)) out[r.key] = r.forgetAt;
        return out;
    };
    using Live = std::map<std::string, std::int64_t>;
    // A nonce is live while its time is greater than now: "a" with 1000 is there at 999 and gone
    // at 1000.
    EXPECT_EQ(keys(999), (Live{{"a", 1000}, {"b", 2000}, {"c", 6000}}));
    EXPECT_EQ(keys(1000), (Live{{"b", 2000}, {"c", 6000}}));
    reopened.recordNonces(Records{{"a", 3000}}, 1000);  // forgotten, taken anew
    EXPECT_EQ(keys(2000), (Live{{"a", 3000}, {"c", 6000}}));
}

// Fills a database that may not grow until a nonce cannot be stored, then lets it grow and checks
// that the journal works again.
TEST(NonceJournal, ANonceTheDiskCannotTakeFailsItsRecordAsAFullDisk) {
    test::TempDir dir;
    RelayStore store(dir.path() / "relay.db");
    ReplayGuard replay;
    NonceJournal journal(store, replay, 0);
    boost::asio::io_context loop;
    // Records one nonce and waits for it. An empty pointer means success, otherwise it holds the
    // exception the future threw.
    auto record = [&](const std::string& key) {
        auto done = journal.asyncRecord(key, 1000000, 0,
                                        boost::asio::bind_executor(loop, boost::asio::use_future));
        // An io_context that ran out of work stays stopped, and run() would return at once without
        // this.
        loop.restart();
        loop.run();
        try {
            done.get();
            return std::exception_ptr();
        } catch (...) {
            return std::current_exception();
        }
    };
    EXPECT_FALSE(record("first"));
    // The database may not grow past its pages: SQLite answers SQLITE_FULL as on a full disk.
    // (A limit below the pages in use is raised to them.)
    store.transaction([](SqliteConnection& db) { db.query("PRAGMA max_page_count = 1"); });
    // Pages already in use may still have room, so several long keys can succeed before one fails.
    std::exception_ptr failure;
    for (int i = 0; i < 10000 && !failure; ++i)
        failure = record(std::string(200, 'k') + std::to_string(i));
    ASSERT_TRUE(failure);
    EXPECT_TRUE(isStorageFull(failure));
    EXPECT_FALSE(isStorageFull(std::make_exception_ptr(std::runtime_error("other"))));
    store.transaction([](SqliteConnection& db) { db.query("PRAGMA max_page_count = 1073741823"); });
    EXPECT_FALSE(record("after"));
}

// Limits of two nonces per key and three per address. charge() returns nothing when it accepts,
// otherwise the time at which there is room again.
TEST(NonceAllowance, CountsNoncesPerKeyAndAddressUntilTheyAreForgotten) {
    NonceAllowance allowance(2, 3);
    // Times are rounded up to the end of a 10-second step, so 15000 counts until 20000 and 25000
    // until 30000.
    EXPECT_FALSE(allowance.charge("k1", "a", 15000, 0));
    EXPECT_FALSE(allowance.charge("k1", "a", 25000, 0));
    // The key is full until its first nonce's 10-second step ends.
    EXPECT_EQ(allowance.charge("k1", "a", 25000, 0), 20000);
    EXPECT_EQ(allowance.fullUntil("k1", "b", 0), 20000);
    // The third nonce for address "a", after two under "k1", so the address is now full.
    EXPECT_FALSE(allowance.charge("k2", "a", 25000, 0));
    // The address is full for every key; a refused charge counts nothing.
    EXPECT_EQ(allowance.charge("k3", "a", 25000, 0), 20000);
    EXPECT_FALSE(allowance.charge("k3", "b", 25000, 0));
    // The refund names the same time as the charge, so the right step is lowered; "a" drops to two
    // and "k4" fits.
    allowance.refund("k2", "a", 25000);
    EXPECT_FALSE(allowance.charge("k4", "a", 25000, 0));
    // Forgotten nonces make room.
    EXPECT_FALSE(allowance.charge("k1", "a", 35000, 20000));
    // Zero for either limit means no limit.
    EXPECT_FALSE(NonceAllowance(0, 0).charge("k", "a", 1000, 0));
    RelayError refused = NonceAllowance::refusal(20000, 500);
    EXPECT_EQ(refused.status(), 429);
    // 20000 - 500 leaves 19.5 s, rounded up so that a client does not come back too early.
    EXPECT_EQ(refused.body()["error"]["retryAfterSeconds"], 20);
}

// At most 100 bytes for one address and 150 in all. A reservation gives its bytes back when its
// handle goes.
TEST(BodyAllowance, BoundsTheBytesPerAddressAndInAll) {
    BodyAllowance bodies(100, 150);
    auto a1 = bodies.reserve("a", 60);
    ASSERT_TRUE(a1);
    EXPECT_FALSE(bodies.reserve("a", 50));  // the address would hold 110
    auto b1 = bodies.reserve("b", 90);
    ASSERT_TRUE(b1);
    EXPECT_FALSE(bodies.reserve("c", 1));  // 150 in all
    // Nothing has been given back yet, so there is nothing to take.
    EXPECT_FALSE(bodies.takeReleased(1));
    a1.reset();
    EXPECT_TRUE(bodies.reserve("c", 60));  // reserved and given back at once
    EXPECT_EQ(bodies.reserved(), 90);
    // 60 bytes from "a" and 60 from the short reservation of "c" make 120. Taking them empties the
    // count, so the next call finds none.
    EXPECT_TRUE(bodies.takeReleased(120));
    EXPECT_FALSE(bodies.takeReleased(1));
    EXPECT_EQ(BodyAllowance::refusal().status(), 503);
}

TEST(PolicySigner, TicketCarriesTheFourteenKeysAndThePolicyWindow) {
    // A fixed seed gives the same key on each run.
    PolicyKey key = PolicyKey::fromSeed(Bytes(32, 9));
    PolicySigner signer(key, PolicySettings{});
    Bytes devicePublic = crypto::ed25519PublicKey(Bytes(32, 1));
    const TicketClaims claims{
        "group-1", b64(crypto::sha256(devicePublic)), b64(devicePublic), b64(Bytes(32, 2)), 12, 4,
        {}};
    SignedDocument ticket = signer.participationTicket(claims, 1'000'000);
    // The signature covers a first line naming the kind of document, then the encoded payload
    // text. A ticket's signature therefore cannot pass for one on a policy.
    std::string message = "amber-harbor-participation-v1\n" + ticket.payload;
    EXPECT_TRUE(
        crypto::ed25519Verify(key.publicKey(), crypto::view(message), unb64(ticket.signature)));
    Json payload = parseJson(toString(unb64(ticket.payload)));
    std::vector<std::string> keys;
    // The order of the keys is compared as well, so the JSON type has to keep the order in which
    // they were added.
    for (const auto& [k, v] : payload.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "v", "type", "groupId", "deviceId", "publicKey", "encryptionPublicKey",
                        "clientBuild", "protocolVersion", "privacyEpoch", "keyEpoch",
                        "minClientBuild", "policyRevision", "issuedAt", "expiresAt"}));
    EXPECT_EQ(payload["type"], "participation");
    EXPECT_EQ(payload["keyEpoch"], 4);
    EXPECT_EQ(payload["issuedAt"], 1'000'000);
    // The default validity of 900 s is 900,000 ms after the issue time.
    EXPECT_EQ(payload["expiresAt"], 1'900'000);
    EXPECT_EQ(ticket.wire().size(), 2u);
}

// The store remembers devices it has seen, and each step checks that the memory agrees with the
// table.
TEST(RelayStore, RememberedDevicesFollowEveryChangeOfTheirRows) {
    test::TempDir dir;
    RelayStore store(dir.path() / "relay.db");
    DeviceRecord first{"dev", "key", "Ann", "enc", 12, 2, 2, 1000, 1000};
    EXPECT_EQ(store.saveDevice(first).updatedAt, 1000);

    // Unchanged: the stored row comes back with its times.
    DeviceRecord again = first;
    again.registeredAt = again.updatedAt = 2000;
    EXPECT_EQ(store.saveDevice(again).updatedAt, 1000);

    // Changed: rewritten, first registration kept.
    DeviceRecord renamed = again;
    renamed.displayName = "Bob";
    auto stored = store.saveDevice(renamed);
    EXPECT_EQ(stored.displayName, "Bob");
    EXPECT_EQ(stored.registeredAt, 1000);
    EXPECT_EQ(stored.updatedAt, 2000);
    EXPECT_EQ(store.device("dev")->displayName, "Bob");

    // A module's own transaction may change the row; what was remembered is not served again.
    store.transaction([](SqliteConnection& db) {
        db.execute("UPDATE devices SET displayName = 'Cy' WHERE deviceId = 'dev'");
    });
    EXPECT_EQ(store.device("dev")->displayName, "Cy");
    store.transaction([](SqliteConnection& db) { db.execute("DELETE FROM devices"); });
    EXPECT_FALSE(store.device("dev"));
    // With the row gone this is a first registration again, so the record's own time 2000 is
    // stored and not the earlier 1000.
    EXPECT_EQ(store.saveDevice(renamed).registeredAt, 2000);
}

TEST(RelayStore, WriteQuotaCountsInMemoryAndKeepsTheCountsAcrossRestarts) {
    test::TempDir dir;
    // Three requests a day and no limit on bytes.
    WriteQuotaSettings limits{3, 0};
    {
        RelayStore store(dir.path() / "relay.db");
        EXPECT_EQ(store.schemaVersion(), 8);
        WriteQuota quota(store, limits);
        // The arguments are the device, the day number and the size of the body. Counts stay in
        // memory until flush() or a change of day writes them.
        EXPECT_TRUE(quota.charge("d", 10, 5));
        EXPECT_TRUE(quota.charge("d", 10, 5));
        EXPECT_TRUE(quota.charge("e", 10, 5));
        quota.flush(10);
        EXPECT_EQ(store.writeUsage("d", 10).requests, 2);
        EXPECT_EQ(store.writeUsage("d", 10).bytes, 10);
        EXPECT_TRUE(quota.charge("d", 10, 5));
        EXPECT_FALSE(quota.charge("d", 10, 5));
        EXPECT_TRUE(quota.charge("d", 11, 7));  // a new day; day 10's last write is kept too
        quota.flush(11);
        // Three and not four: the refused charge was not counted.
        EXPECT_EQ(store.writeUsage("d", 10).requests, 3);
        EXPECT_EQ(store.writeUsage("d", 11).bytes, 7);
    }
    RelayStore reopened(dir.path() / "relay.db");
    WriteQuota quota(reopened, limits);
    EXPECT_TRUE(quota.charge("d", 11, 0));
    EXPECT_TRUE(quota.charge("d", 11, 0));
    EXPECT_FALSE(quota.charge("d", 11, 0));  // one write from before the restart
    quota.flush(13);                         // rows older than yesterday are dropped
    // On day 13 yesterday is day 12, so day 10 is dropped. Usage without a row reads as zero.
    EXPECT_EQ(reopened.writeUsage("d", 10).requests, 0);

    // A "Robert'); DROP TABLE devices;--" device id is only a value.
    reopened.saveDevice({"x'); DROP TABLE devices;--", "k", "n", "e", 12, 2, 2, 1, 1});
    EXPECT_TRUE(reopened.device("x'); DROP TABLE devices;--"));
}
