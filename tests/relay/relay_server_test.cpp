// End-to-end tests of quillbay-relay on loopback with real TLS: public routes, signed requests
// and their refusals, participation answers, body limits and WebSocket openings.
#include <gtest/gtest.h>

#include <fstream>

#include <csignal>
#include <cstdio>
#include <sstream>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "relay/websocket_connection.h"
#include "relay_harness.h"

using namespace lumavine;
using namespace lumavine::relay;
using namespace lumavine::relay::test;

namespace {
// 24 × 3600 × 1000. A wall-clock time divided by it gives the UTC day number under which write
// counts are stored.
constexpr std::int64_t kDayMs = 86400000;
}

// The client checks the certificate against the host it was given, so one certificate has to cover
// both the name and the numeric address.
TEST(RelayServer, HealthAnswersOverTlsForNameAndAddress) {
    RelayHarness relay;
    relay.start();
    for (std::string host : {"localhost", "127.0.0.1"}) {
        Answer answer = relay.connect(host).send(Request{http::verb::get, "/health", 11});
        EXPECT_EQ(answer.status, 200) << host;
        EXPECT_EQ(answer.json(), Json({{"ok", true}, {"version", 1}})) << host;
    }
    // A host name the certificate does not name is refused by the client's verification.
    EXPECT_THROW(relay.connect("relay.example.org"), boost::system::system_error);
}

// Moves the harness's clock step by step to find when the relay hands out the same signed policy
// again and when it signs a new one.
TEST(RelayServer, ClientPolicyIsSignedWithThePolicyKeyAndRenewedAsItRunsOut) {
    RelayHarness relay;
    relay.start();
    auto fetch = [&] {
        Answer answer = relay.send(Request{http::verb::get, "/client-policy", 11});
        EXPECT_EQ(answer.status, 200);
        return answer.json();
    };
    // The clock moves only through advance(), so the issue time can be compared exactly and not
    // within a tolerance.
    const std::int64_t t0 = relay.now();
    Json wire = fetch();
    ASSERT_EQ(wire.size(), 2u);
    Json policy = verifiedPayload(wire, "amber-harbor-policy-v1", relay.policyPublicKey);
    Json expected = {{"v", 1},
                     {"type", "policy"},
                     {"minClientBuild", 12},
                     {"protocolVersion", 2},
                     {"privacyEpoch", 2},
                     {"policyRevision", 1},
                     {"issuedAt", t0},
                     {"expiresAt", t0 + 900000}};
    EXPECT_EQ(compactJson(policy), compactJson(expected));  // same keys in the same order

    // A signature over the decoded payload bytes instead of the payload text does not verify.
    std::string decoded = toString(unb64(wire["payload"].get<std::string>()));
    // The signature is over the encoded text as sent. A client can verify it before decoding
    // anything and never has to rebuild the JSON byte for byte.
    EXPECT_FALSE(crypto::ed25519Verify(relay.policyPublicKey,
                                       crypto::view("amber-harbor-policy-v1\n" + decoded),
                                       unb64(wire["signature"].get<std::string>())));

    // A policy lasts 900,000 ms and is renewed once a third of that has passed. At 299,999 ms the
    // whole document is still the same, signature included; one millisecond later it is replaced.
    relay.advance(299999);
    EXPECT_EQ(fetch(), wire);  // still two thirds of the window left
    relay.advance(1);
    Json renewed = verifiedPayload(fetch(), "amber-harbor-policy-v1", relay.policyPublicKey);
    EXPECT_EQ(renewed["issuedAt"], relay.now());
    EXPECT_EQ(renewed["expiresAt"], relay.now() + 900000);

    // The clock is now 300,000 ms before t0, while the policy held was issued 300,000 ms after it.
    // Handing that one out would give clients a policy from the future, so a new one is signed.
    relay.advance(-600000);  // the clock went back before the policy's start
    Json back = verifiedPayload(fetch(), "amber-harbor-policy-v1", relay.policyPublicKey);
    EXPECT_EQ(back["issuedAt"], relay.now());
}

// Registers a device twice over one connection, looks at the stored row, then sends bodies that
// are signed correctly but hold wrong content.
TEST(RelayServer, SignedDeviceRegistrationIsAcceptedAndStored) {
    RelayHarness relay;
    relay.start();
    Device device;
    std::string body = compactJson(
        Json{{"displayName", "临时·ABCDEF"}, {"encryptionPublicKey", b64(Bytes(32, 7))}});
    Connection connection = relay.connect();
    Answer first =
        connection.send(relay.signedRequest(device, http::verb::post, "/v1/devices", body));
    ASSERT_EQ(first.status, 200) << first.body;
    // The client sends no device id in the body; the answer names the one that belongs to its key.
    EXPECT_EQ(first.json()["deviceId"], device.deviceId);
    const std::int64_t registeredAt = relay.now();

    // Same connection (keep-alive), later, with a new name: the row is updated, its first
    // registration time kept.
    relay.advance(5000);
    std::string renamed = compactJson(
        Json{{"displayName", "临时·GHJKLM"}, {"encryptionPublicKey", b64(Bytes(32, 8))}});
    Answer second =
        connection.send(relay.signedRequest(device, http::verb::post, "/v1/devices", renamed));
    ASSERT_EQ(second.status, 200) << second.body;
    // Reads the server's own store, so the check is on what was kept and not on what the answer
    // claimed.
    auto stored = relay.server->state().store.device(device.deviceId);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->displayName, "临时·GHJKLM");
    EXPECT_EQ(stored->encryptionPublicKey, b64(Bytes(32, 8)));
    EXPECT_EQ(stored->publicKey, device.key);
    EXPECT_EQ(stored->clientBuild, 12);
    EXPECT_EQ(stored->registeredAt, registeredAt);
    EXPECT_EQ(stored->updatedAt, registeredAt + 5000);

    // A request without a body signs the digest of the empty text.
    Answer list = connection.send(relay.signedRequest(device, http::verb::get, "/v1/groups", ""));
    EXPECT_EQ(list.status, 200);

    // Text that is not JSON, an array, an empty name, a key of 31 bytes and a key with padding.
    // The signatures are good, so each refusal is a 400 about the body and not a 401.
    for (const std::string& bad :
         {std::string("not json"), std::string("[]"),
          compactJson(Json{{"displayName", ""}, {"encryptionPublicKey", b64(Bytes(32, 1))}}),
          compactJson(Json{{"displayName", "x"}, {"encryptionPublicKey", b64(Bytes(31, 1))}}),
          compactJson(
              Json{{"displayName", "x"}, {"encryptionPublicKey", b64(Bytes(32, 1)) + "="}})}) {
        Answer answer =
            relay.send(relay.signedRequest(device, http::verb::post, "/v1/devices", bad));
        EXPECT_EQ(answer.status, 400) << bad;
        EXPECT_EQ(answer.code(), "invalid_request") << bad;
    }
}

// Goes through a table of requests, each wrong in one way, plus two at the very edges of the time
// window that must pass.
TEST(RelayServer, RefusesTamperedStaleAndMalformedSignedRequests) {
    RelayHarness relay;
    relay.start();
    Device device;
    const std::string body = RelayHarness::deviceBody();
    // One reading serves the whole table. The clock stands still, so a case one millisecond past
    // the edge stays exactly there however long the test takes.
    const std::int64_t now = relay.now();
    // A fault goes in at one of two points: `signing` changes what is signed, `tamper` changes the
    // finished request after it was signed.
    struct Case {
        const char* name;
        Signing signing;
        std::function<void(Request&)> tamper;
        int status;
        const char* code;
    };
    // For the cases whose fault lies in the signing alone.
    auto keep = [](Request&) {};
    // Both ends of the window count as inside: 300,000 ms either way is accepted, 300,001 is
    // stale. Headers of the wrong form get a code of their own, apart from well-formed ones whose
    // signature does not match. The repeated nonce uses insert(), which adds a second field where
    // set() would replace the first.
    std::vector<Case> cases = {
        {"window start accepted", {.timestamp = now - 300000}, keep, 200, ""},
        {"window end accepted", {.timestamp = now + 300000}, keep, 200, ""},
        {"stale timestamp", {.timestamp = now - 300001}, keep, 401, "stale_request"},
        {"future timestamp", {.timestamp = now + 300001}, keep, 401, "stale_request"},
        {"signed another body", {.signedBody = "{}"}, keep, 401, "invalid_signature"},
        {"signed another path", {.signedTarget = "/v1/ice"}, keep, 401, "invalid_signature"},
        {"signed another build",
         {},
         [](Request& r) { r.set("X-Client-Build", "13"); },
         401,
         "invalid_signature"},
        {"flipped signature",
         {},
         [](Request& r) {
             // A copy is needed because the header is a view into the request, whose field is
             // replaced below.
             std::string s(r["X-Signature"]);
             // Swaps one character for another of the same alphabet. The header stays well formed,
             // so the refusal must come from the signature check and not from the check of its
             // form.
             s[10] = s[10] == 'A' ? 'B' : 'A';
             r.set("X-Signature", s);
         },
         401,
         "invalid_signature"},
        {"other device key",
         {},
         [](Request& r) { r.set("X-Device-Key", Device().key); },
         401,
         "invalid_signature"},
        {"missing nonce",
         {},
         [](Request& r) { r.erase("X-Nonce"); },
         401,
         "invalid_signed_headers"},
        {"repeated nonce header",
         {},
         [](Request& r) { r.insert("X-Nonce", uuidV4()); },
         401,
         "invalid_signed_headers"},
        {"nonce outside the alphabet",
         {.nonce = "abcdefgh!x"},
         keep,
         401,
         "invalid_signed_headers"},
        {"padded device key",
         {},
         [](Request& r) { r.set("X-Device-Key", std::string(r["X-Device-Key"]) + "="); },
         401,
         "invalid_signed_headers"},
        {"build with leading zero", {.clientBuild = "012"}, keep, 401, "invalid_signed_headers"},
        {"build zero", {.clientBuild = "0"}, keep, 401, "invalid_signed_headers"},
    };
    for (const auto& c : cases) {
        Request request =
            relay.signedRequest(device, http::verb::post, "/v1/devices", body, c.signing);
        // Must come after signing; a change made earlier would be covered by the signature and
        // accepted.
        c.tamper(request);
        Answer answer = relay.send(std::move(request));
        EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
        // An accepted request has no error object to read a code from.
        if (c.status != 200) {
            EXPECT_EQ(answer.code(), c.code) << c.name;
        }
    }
}

// Sends one signed request twice, then tries its nonce under another device, and at last sends it
// again when it is too old.
TEST(RelayServer, RefusesAReplayedNonceWithinTheWindow) {
    RelayHarness relay;
    relay.start();
    Device device;
    Request request = relay.signedRequest(device, http::verb::get, "/v1/groups", "");
    // The request is passed as a copy, so the next send carries the same nonce, timestamp and
    // signature.
    EXPECT_EQ(relay.send(request).status, 200);
    Answer replayed = relay.send(request);
    EXPECT_EQ(replayed.status, 401);
    EXPECT_EQ(replayed.code(), "replayed_request");
    // The same nonce from another device is its own nonce.
    Device other;
    // Nonces are remembered together with the device. Otherwise one device could use up a value
    // that another happens to choose.
    Signing sameNonce{.nonce = std::string(request["X-Nonce"])};
    EXPECT_EQ(
        relay.send(relay.signedRequest(other, http::verb::get, "/v1/groups", "", sameNonce)).status,
        200);
    // Once the timestamp has left the window, the request is refused as stale, not replayed.
    relay.advance(300001);
    // One millisecond past the window. The time check alone refuses it now, which is why a nonce
    // need not be remembered for longer than that.
    EXPECT_EQ(relay.send(request).code(), "stale_request");
}

// Checks that the memory of used nonces outlives the server, first with a second server over the
// same folder and then through restarts.
TEST(RelayServer, NoRequestSignedBeforeARestartIsAcceptedTwice) {
    RelayHarness relay;
    relay.start();
    Device device;
    Request request = relay.signedRequest(device, http::verb::get, "/v1/groups", "");
    ASSERT_EQ(relay.send(request).status, 200);
    // The answered request's nonce is stored already, without a clean stop: a server started now
    // over the same folder (as after a crash) knows it.
    auto second = relay.makeServer();
    // The first server is still running and has not been stopped, so the second can know the nonce
    // only from what was already written to the folder.
    second->start();
    EXPECT_EQ(Connection(second->port(), relay.folder.caCertificateFile()).send(request).code(),
              "replayed_request");
    second->stop();

    relay.restart();
    Answer replayed = relay.send(request);
    EXPECT_EQ(replayed.status, 401);
    EXPECT_EQ(replayed.code(), "replayed_request");
    // A fresh request is not refused for the restart, even one signed before it.
    Request signedEarlier = relay.signedRequest(device, http::verb::get, "/v1/groups", "",
                                                {.timestamp = relay.now() - 200000});
    // The request above is 200,000 ms old, well inside the window, and was not sent before. A
    // relay that refused everything signed before its start would wrongly turn it away.
    relay.restart();
    EXPECT_EQ(relay.send(signedEarlier).status, 200);
    // Nonces are forgotten with the window: the old request is now only stale.
    relay.advance(300001);
    // Restarting after the clock has moved makes the new server load its nonces as of the later
    // time.
    relay.restart();
    EXPECT_EQ(relay.send(request).code(), "stale_request");
}

// Six clients send 8 rounds of two requests each, 96 in all, on four loops. Afterwards each signed
// request is sent again and must be known, whichever loop took it first.
TEST(RelayServer, ConcurrentSignedRequestsAreEachAcceptedOnceAcrossLoops) {
    // Several connections at once on every loop: the replay guard, the nonce journal's batches,
    // the write quota, the device rows and the policy are shared by the loops.
    RelayHarness relay([](RelayConfig& c) { c.threads = 4; });
    relay.start();
    constexpr int kClients = 6;
    constexpr int kRounds = 8;
    // Each thread writes just its own element. The outer vectors have their full size before the
    // threads start and are read after the joins, so no lock is needed.
    std::vector<std::vector<Request>> sent(kClients);
    std::vector<std::vector<int>> statuses(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        // The index is captured by value because the loop changes it while the thread runs.
        clients.emplace_back([&, c] {
            Device device;
            Connection connection = relay.connect();
            for (int i = 0; i < kRounds; ++i) {
                // Even rounds register the device, which is a write; odd rounds list its groups,
                // which is a read. The two kinds take different paths through the shared state.
                Request r = i % 2 == 0
                                ? relay.signedRequest(device, http::verb::post, "/v1/devices",
                                                      RelayHarness::deviceBody())
                                : relay.signedRequest(device, http::verb::get, "/v1/groups", "");
                statuses[c].push_back(connection.send(r).status);
                statuses[c].push_back(
                    connection.send(Request{http::verb::get, "/client-policy", 11}).status);
                // Moved after the send, which took a copy; the request is needed again for the
                // replay below.
                sent[c].push_back(std::move(r));
            }
        });
    }
    // The results may be read once all the threads have ended.
    for (auto& client : clients) client.join();
    for (int c = 0; c < kClients; ++c) {
        // Two answers in each of 8 rounds, so sixteen times 200.
        EXPECT_EQ(statuses[c], std::vector<int>(2 * kRounds, 200)) << c;
        // A replay goes over a new connection and may land on another loop than the original did.
        for (const auto& r : sent[c]) EXPECT_EQ(relay.send(r).code(), "replayed_request");
    }
}

// With codes in the settings, a signed request must also carry one of them.
TEST(RelayServer, AccessCodeIsRequiredWhenConfigured) {
    RelayHarness relay([](RelayConfig& c) { c.accessCodes = {"first-code", "second-code"}; });
    relay.start();
    Device device;
    struct Case {
        std::optional<std::string> code;
        int status;
    };
    // No header, an empty one, a code one character short and one with a capital letter are all
    // refused: the whole text has to match. Either of the two configured codes will do.
    for (const auto& c : std::vector<Case>{{std::nullopt, 403},
                                           {"", 403},
                                           {"first-cod", 403},
                                           {"First-code", 403},
                                           {"first-code", 200},
                                           {"second-code", 200}}) {
        Answer answer = relay.send(
            relay.signedRequest(device, http::verb::get, "/v1/groups", "", {.accessCode = c.code}));
        EXPECT_EQ(answer.status, c.status) << c.code.value_or("(none)");
        if (c.status == 403) {
            EXPECT_EQ(answer.code(), "invalid_registration_code");
        }
    }
    // The public routes stay open.
    EXPECT_EQ(relay.send(Request{http::verb::get, "/health", 11}).status, 200);
    EXPECT_EQ(relay.send(Request{http::verb::get, "/client-policy", 11}).status, 200);
}

// A client that is too old gets status 426, with the current policy inside the error so that it
// can learn what is required.
TEST(RelayServer, BuildBelowThePolicyMinimumGetsUpgradeRequiredWithThePolicy) {
    RelayHarness relay([](RelayConfig& c) {
        // The harness signs as build 12 unless told otherwise, one below this minimum.
        c.policy.minClientBuild = 13;
        c.policy.policyRevision = 4;
    });
    relay.start();
    Device device;
    Answer answer = relay.send(
        relay.signedRequest(device, http::verb::post, "/v1/devices", RelayHarness::deviceBody()));
    ASSERT_EQ(answer.status, 426);
    // Copied out of the answer, because json() returns a temporary. `policy` below refers into
    // this copy, which lives to the end of the test.
    Json error = answer.json()["error"];
    EXPECT_EQ(error["code"], "client_upgrade_required");
    EXPECT_TRUE(error["message"].is_string());
    const Json& policy = error["policy"];
    ASSERT_TRUE(policy.is_object());
    EXPECT_EQ(policy["minClientBuild"], 13);
    EXPECT_EQ(policy["policyRevision"], 4);
    EXPECT_EQ(policy["protocolVersion"], 2);
    EXPECT_EQ(policy["privacyEpoch"], 2);
    // The signed form inside it verifies and says the same.
    Json signedFields =
        verifiedPayload(Json{{"payload", policy["payload"]}, {"signature", policy["signature"]}},
                        "amber-harbor-policy-v1", relay.policyPublicKey);
    // The plain fields and the signed ones must agree, or a client would act on values that the
    // signature does not cover.
    EXPECT_EQ(signedFields["minClientBuild"], 13);
    EXPECT_EQ(signedFields["expiresAt"], policy["expiresAt"]);
    // The refusal came before the request was carried out, so no row was written.
    EXPECT_FALSE(relay.server->state().store.device(device.deviceId));

    // The same device and body pass once the build reaches the minimum of 13.
    Answer current =
        relay.send(relay.signedRequest(device, http::verb::post, "/v1/devices",
                                       RelayHarness::deviceBody(), {.clientBuild = "13"}));
    EXPECT_EQ(current.status, 200) << current.body;
}

// Uses up a device's two writes shortly before midnight and checks how long it is told to wait.
TEST(RelayServer, DailyWriteQuotaAnswers503UntilTheNextUtcDay) {
    // Ten seconds before a UTC midnight.
    const std::int64_t start = (systemWallClock() / kDayMs + 1) * kDayMs - 10000;
    // Dividing by the day length rounds down to today's number; one more, times the length, is the
    // next midnight. The harness's clock starts 10,000 ms before it, so the day can be crossed
    // with advance().
    RelayHarness relay([](RelayConfig& c) { c.writeQuota.dailyRequests = 2; }, start);
    relay.start();
    Device device;
    auto registerDevice = [&] {
        return relay.send(relay.signedRequest(device, http::verb::post, "/v1/devices",
                                              RelayHarness::deviceBody()));
    };
    EXPECT_EQ(registerDevice().status, 200);
    EXPECT_EQ(registerDevice().status, 200);
    // Leaves 9,500 ms until midnight, which is no whole number of seconds and so shows the
    // rounding.
    relay.advance(500);
    Answer refused = registerDevice();
    ASSERT_EQ(refused.status, 503);
    EXPECT_EQ(refused.code(), "storage_quota_exceeded");
    EXPECT_EQ(refused.json()["error"]["retryAfterSeconds"], 10);  // 9.5 s, rounded up
    // The header and the body give the same wait.
    EXPECT_EQ(refused.headers["Retry-After"], "10");
    // Another device has its own quota, and reads are not writes.
    EXPECT_EQ(relay
                  .send(relay.signedRequest(Device(), http::verb::post, "/v1/devices",
                                            RelayHarness::deviceBody()))
                  .status,
              200);
    EXPECT_EQ(relay.send(relay.signedRequest(device, http::verb::get, "/v1/groups", "")).status,
              200);

    // Exactly midnight: 500 and 9,500 make up the 10,000 ms. The count belongs to a day number, so
    // the new day begins at zero.
    relay.advance(9500);  // the next UTC day
    EXPECT_EQ(registerDevice().status, 200);
}

// The same quota counted in bytes, with the request limit switched off by a zero.
TEST(RelayServer, DailyWriteBytesCountTowardTheQuota) {
    std::string body = RelayHarness::deviceBody();
    // Room for two bodies and a half.
    RelayHarness relay([&](RelayConfig& c) {
        c.writeQuota.dailyRequests = 0;
        // With a body of 100 bytes the limit would be 250: two bodies make 200 and pass, a third
        // would make 300 and is refused whole.
        c.writeQuota.dailyBytes = static_cast<std::int64_t>(body.size() * 5 / 2);
    });
    relay.start();
    Device device;
    EXPECT_EQ(relay.send(relay.signedRequest(device, http::verb::post, "/v1/devices", body)).status,
              200);
    EXPECT_EQ(relay.send(relay.signedRequest(device, http::verb::post, "/v1/devices", body)).status,
              200);
    EXPECT_EQ(relay.send(relay.signedRequest(device, http::verb::post, "/v1/devices", body)).status,
              503);
}

// Sends bodies that are too large in several ways. Each has to be refused, whether its size is
// declared up front or shows as the bytes come in.
TEST(RelayServer, BodyLimitIsCountedHoweverTheBodyArrives) {
    RelayHarness relay;
    relay.start();
    Device device;
    // "/v1/devices" takes at most 4096 bytes.
    auto bodyOfSize = [](std::size_t size) {
        Json j = {{"displayName", "临时·ABCDEF"},
                  {"encryptionPublicKey", b64(Bytes(32, 3))},
                  {"pad", ""}};
        // Measures the JSON with an empty pad, then fills the pad with the difference. The letter
        // needs no escape, so each one adds a single byte. The size asked for must not be below
        // the base, or the unsigned subtraction would wrap.
        std::size_t base = compactJson(j).size();
        j["pad"] = std::string(size - base, 'a');
        return compactJson(j);
    };
    // Exactly at the limit is still accepted, and the unknown "pad" key does no harm.
    EXPECT_EQ(
        relay.send(relay.signedRequest(device, http::verb::post, "/v1/devices", bodyOfSize(4096)))
            .status,
        200);

    {  // Declared length too large: refused before the body is read, connection closed.
        Connection c = relay.connect();
        Answer a =
            c.send(relay.signedRequest(device, http::verb::post, "/v1/devices", bodyOfSize(4097)));
        EXPECT_EQ(a.status, 413);
        EXPECT_EQ(a.code(), "payload_too_large");
        // The relay has not read the body. On a connection kept open, those bytes would be taken
        // for the next request.
        EXPECT_TRUE(c.closedByServer());
    }
    {  // Head and body in one write, with a declared length above the limit.
        Connection c = relay.connect();
        std::string body(20000, 'x');
        // The request carries no signature, yet the answer is 413 and not 401: the declared length
        // is checked before the signed headers.
        c.writeRaw("POST /v1/devices HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
        EXPECT_EQ(c.receive().status, 413);
        EXPECT_TRUE(c.closedByServer());
    }
    {  // Chunked: no declared length, counted as it arrives (signed, so that the head passes).
        Connection c = relay.connect();
        std::string chunk(3000, 'x');
        std::string hexSize = "bb8";  // 3000
        std::string head = "POST /v1/devices HTTP/1.1\r\nHost: localhost\r\n";
        // The headers come from a request signed over both chunks together. The signature fits the
        // body, so the size is the one reason left to refuse it.
        for (const auto& field :
             relay.signedRequest(device, http::verb::post, "/v1/devices", chunk + chunk)) {
            head += std::string(field.name_string()) + ": " + std::string(field.value()) + "\r\n";
        }
        // The first chunk of 3000 bytes is below 4096; the second brings the sum to 6000 and
        // crosses the limit.
        c.writeRaw(head + "Transfer-Encoding: chunked\r\n\r\n" + hexSize + "\r\n" + chunk + "\r\n" +
                   hexSize + "\r\n" + chunk + "\r\n0\r\n\r\n");
        EXPECT_EQ(c.receive().status, 413);
        EXPECT_TRUE(c.closedByServer());
    }
    {  // A GET route takes no body at all.
        Request r{http::verb::get, "/health", 11};
        r.body() = "x";
        // The limit for such a route is zero, so a single byte is already too much.
        EXPECT_EQ(relay.send(std::move(r)).status, 413);
    }
    {  // Oversized request head.
        Connection c = relay.connect();
        Request r{http::verb::get, "/health", 11};
        // One header of 20,000 bytes makes the head itself too large, which has its own status,
        // 431.
        r.set("X-Filler", std::string(20000, 'f'));
        EXPECT_EQ(c.send(std::move(r)).status, 431);
    }
}

TEST(RelayServer, UnknownPathsAndMethodsAreRefusedAsJson) {
    RelayHarness relay;
    relay.start();
    Device device;
    // Signed, because a path below "/v1/" asks for it; the refusal is then about the path alone.
    Answer missing = relay.send(relay.signedRequest(device, http::verb::get, "/v1/nothing"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.code(), "not_found");
    Answer wrongMethod = relay.send(relay.signedRequest(device, http::verb::get, "/v1/devices"));
    EXPECT_EQ(wrongMethod.status, 405);
    EXPECT_EQ(wrongMethod.code(), "method_not_allowed");
    // The answer to a wrong method names the methods that would work.
    EXPECT_EQ(wrongMethod.headers["Allow"], "POST");
    Answer postHealth = relay.send(Request{http::verb::post, "/health", 11});
    EXPECT_EQ(postHealth.status, 405);
    // HEAD comes with the GET route and needs no route of its own.
    EXPECT_EQ(postHealth.headers["Allow"], "GET, HEAD");
}

// Sends HEAD and GET in turn on a single connection. Body bytes wrongly sent after a HEAD would be
// read as the start of the next answer and spoil it.
TEST(RelayServer, HeadIsAnsweredWithoutABodyOnAConnectionThatStaysUsable) {
    RelayHarness relay;
    relay.start();
    // What GET answers, used below both as the expected length and as the expected body.
    const std::string healthBody = relay.send(Request{http::verb::get, "/health", 11}).body;
    struct Case {
        std::string target;
        int status;
        std::string allow;
    };
    Connection c = relay.connect();
    for (const auto& [target, status, allow] : std::vector<Case>{
             {"/health", 200, ""}, {"/nothing", 404, ""}, {"/v1/devices", 405, "POST"}}) {
        c.writeRaw("HEAD " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
        // Reads the head and stops there. A reader that trusted Content-Length would wait for a
        // body that does not come.
        Answer head = c.receiveHead();
        EXPECT_EQ(head.status, status) << target;
        // A header that is absent reads as empty text, so the cases without "Allow" need no
        // branch.
        EXPECT_EQ(head.headers["Allow"], allow) << target;
        if (status == 200) {
            // The length is the one GET would have, although no body follows.
            EXPECT_EQ(head.headers["Content-Length"], std::to_string(healthBody.size()));
        }
        // The next answer on the connection is read as it was sent.
        Answer next = c.send(Request{http::verb::get, "/health", 11});
        EXPECT_EQ(next.status, 200) << target;
        EXPECT_EQ(next.body, healthBody) << target;
    }
}

// Writes raw bytes, since an HTTP library would not build such heads, and expects a JSON error
// followed by the end of the connection.
TEST(RelayServer, MalformedRequestHeadsGet400AndTheConnectionCloses) {
    RelayHarness relay;
    relay.start();
    struct Case {
        const char* name;
        std::string raw;
    };
    // The start shared by the cases about Content-Length. They are unsigned and still get 400, so
    // the form of the head is judged before the signature.
    const std::string post = "POST /v1/ice HTTP/1.1\r\nHost: localhost\r\n";
    // Two Content-Length fields are refused even when they are equal, and so is a list. If the end
    // of a body can be read in two ways, it is unclear where the next request begins.
    std::vector<Case> cases = {
        {"unparsable request line", "GARBAGE\r\n\r\n"},
        {"request line without a version", "GET /health\r\nHost: localhost\r\n\r\n"},
        {"header without a colon", "GET /health HTTP/1.1\r\nHost: localhost\r\nNoColon\r\n\r\n"},
        {"Content-Length not a number", post + "Content-Length: 2x\r\n\r\n{}"},
        {"negative Content-Length", post + "Content-Length: -2\r\n\r\n{}"},
        {"two different Content-Lengths",
         post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}"},
        {"two equal Content-Lengths", post + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}"},
        {"Content-Length list", post + "Content-Length: 2, 2\r\n\r\n{}"},
        {"HTTP/1.1 without Host", "GET /health HTTP/1.1\r\n\r\n"},
        {"two Hosts", "GET /health HTTP/1.1\r\nHost: localhost\r\nHost: other\r\n\r\n"},
    };
    for (const auto& c : cases) {
        Connection connection = relay.connect();
        connection.writeRaw(c.raw);
        Answer answer;
        // The relay has to answer before it closes. A connection that is merely dropped would
        // throw here, and the remaining checks would have no answer to look at.
        ASSERT_NO_THROW(answer = connection.receive()) << c.name;
        EXPECT_EQ(answer.status, 400) << c.name;
        EXPECT_EQ(answer.code(), "invalid_request") << c.name;
        EXPECT_TRUE(connection.closedByServer()) << c.name;
    }
    // HTTP/1.0 may leave out the host.
    Connection old = relay.connect();
    old.writeRaw("GET /health HTTP/1.0\r\n\r\n");
    EXPECT_EQ(old.receive().status, 200);
}

// Asks for connection servers twice: from a relay with STUN and TURN set up, and from one with
// neither.
TEST(RelayServer, IceAnswerCarriesStunAndTimeLimitedTurnCredentials) {
    RelayHarness relay([](RelayConfig& c) {
        c.ice.stunUrls = {"stun:127.0.0.1:3478"};
        c.ice.turnUrls = {"turn:127.0.0.1:3478?transport=udp", "turn:127.0.0.1:3478?transport=tcp"};
        c.ice.turnSecret = "shared-secret";
    });
    relay.start();
    // Credentials go to members of a group.
    Device device;
    ASSERT_EQ(relay
                  .send(relay.signedRequest(device, http::verb::post, "/v1/devices",
                                            RelayHarness::deviceBody()))
                  .status,
              200);
    // Creating a group makes the device a member of it, and the device must be registered first.
    ASSERT_EQ(
        relay
            .send(relay.signedRequest(device, http::verb::post, "/v1/groups",
                                      compactJson(Json{{"groupId", uuidV4()}, {"name", "群"}})))
            .status,
        200);
    Answer answer = relay.send(relay.signedRequest(device, http::verb::post, "/v1/ice", "{}"));
    ASSERT_EQ(answer.status, 200) << answer.body;
    Json ice = answer.json();
    // Counted in whole seconds: the time now is rounded down, then the lifetime of 600 s is added.
    // At 1,700,000,000,999 ms that gives 1,700,000,600.
    const std::int64_t expires = relay.now() / 1000 + 600;
    EXPECT_EQ(ice["relayConfigured"], true);
    // The answer gives milliseconds, so the whole second is multiplied back and ends in three
    // zeros.
    EXPECT_EQ(ice["expiresAt"], expires * 1000);
    ASSERT_EQ(ice["iceServers"].size(), 2u);
    // The STUN entry has addresses and no credentials.
    EXPECT_EQ(ice["iceServers"][0], Json({{"urls", {"stun:127.0.0.1:3478"}}}));
    const Json& turn = ice["iceServers"][1];
    EXPECT_EQ(turn["urls"].size(), 2u);
    // The expiry time is part of the user name. A TURN server can read it there and needs no list
    // of the credentials that were issued.
    std::string username = std::to_string(expires) + ":" + device.deviceId;
    EXPECT_EQ(turn["username"], username);
    // coturn's check: base64 of HMAC-SHA-1 of the username under the shared secret.
    unsigned char mac[20];
    unsigned int macLength = 0;
    // 13 is the length of the secret without its closing zero byte, which must not enter the key.
    HMAC(EVP_sha1(), "shared-secret", 13, reinterpret_cast<const unsigned char*>(username.data()),
         username.size(), mac, &macLength);
    EXPECT_EQ(turn["credential"], base64Standard(ByteView(mac, macLength)));

    // Without TURN servers.
    RelayHarness plain;
    // This relay has its own data folder, so the same device has to register and create a group
    // here as well.
    plain.start();
    ASSERT_EQ(plain
                  .send(plain.signedRequest(device, http::verb::post, "/v1/devices",
                                            RelayHarness::deviceBody()))
                  .status,
              200);
    ASSERT_EQ(
        plain
            .send(plain.signedRequest(device, http::verb::post, "/v1/groups",
                                      compactJson(Json{{"groupId", uuidV4()}, {"name", "群"}})))
            .status,
        200);
    Json none = plain.send(plain.signedRequest(device, http::verb::post, "/v1/ice", "{}")).json();
    // A relay without servers still gives a complete answer: false, an empty list and an expiry
    // time. Clients can read the same fields in both cases.
    EXPECT_EQ(none["relayConfigured"], false);
    EXPECT_EQ(none["iceServers"], Json::array());
    EXPECT_TRUE(none["expiresAt"].is_number_integer());
}

namespace {

// A socket route for the test: echoes each text message back, prefixed with the route's
// parameter and the verified device id.
void addEchoRoute(RelayHarness& relay) {
    // Both tests that use this add the route before they start the relay.
    relay.server->routes().addSocket(
        {"/v1/echo/{name}", [](WebSocketConnection& ws) -> asio::awaitable<void> {
             // An empty result means there are no more messages, and leaving the loop ends the
             // handler.
             while (auto message = co_await ws.receiveText()) {
                 std::string reply =
                     ws.match().param("name") + "|" + ws.device().deviceId + "|" + *message;
                 // When the reply cannot be sent there is nobody left to talk to, so the handler
                 // returns.
                 if (!co_await ws.sendText(reply)) co_return;
             }
         }});
}

// A WebSocket client built on the harness's ordinary TLS connection, so the certificate is checked
// in the same way.
struct SocketClient {
    // Members are set up in the order they are declared: the connection has to come first, because
    // its stream is moved into `ws`. Afterwards `connection` must not be used for reading or
    // writing.
    SocketClient(RelayHarness& relay)
        : connection(relay.connect()), ws(std::move(connection.stream())) {}
    Connection connection;
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;

    // Opens `target` with headers signed for it (or as `sign` leaves them); returns the status of
    // the opening's answer.
    int open(const std::string& target, const std::function<void(http::fields&)>& sign) {
        // Beast calls the decorator on the opening request before sending it, which is the place
        // to add the signed headers.
        ws.set_option(
            websocket::stream_base::decorator([sign](websocket::request_type& r) { sign(r); }));
        websocket::response_type response;
        boost::system::error_code ec;
        // A refused opening is reported through the error code and does not throw. The response is
        // filled in all the same, so its status can be returned: 101 when opened, or for example
        // 401.
        ws.handshake(response, "localhost", target, ec);
        return static_cast<int>(response.result_int());
    }
};

}  // namespace

// An opening is signed as a GET with an empty body. One valid opening is used to the end, then
// each faulty one must be refused before a socket exists.
TEST(RelayServer, WebSocketOpeningRequiresValidSignedHeaders) {
    RelayHarness relay;
    addEchoRoute(relay);
    relay.start();
    Device device;
    // Returns a function that signs when the headers are filled in. The target and the signing are
    // captured by value, since they may be temporaries that are gone by then.
    auto signedFor = [&](const std::string& target, const Signing& s = {}) {
        return [&, target, s](http::fields& headers) {
            device.sign(headers, "GET", target, "", relay.now(), s);
        };
    };
    {
        SocketClient client(relay);
        // The signature covers the target as sent, with "%20"; the handler sees the decoded "room
        // 1".
        ASSERT_EQ(client.open("/v1/echo/room%201", signedFor("/v1/echo/room%201")), 101);
        // The route reads text messages, so the frame must be marked as text.
        client.ws.text(true);
        client.ws.write(asio::buffer(std::string("hello")));
        beast::flat_buffer buffer;
        client.ws.read(buffer);
        EXPECT_EQ(beast::buffers_to_string(buffer.data()), "room 1|" + device.deviceId + "|hello");
        client.ws.close(websocket::close_code::normal);
    }
    struct Case {
        const char* name;
        std::string target;
        std::function<void(http::fields&)> sign;
        int status;
    };
    // The first four are refused for their signature or its time. Build 11 is below the default
    // minimum of 12 and gets 426 as an ordinary request would, and a path without a socket route
    // gets 404.
    std::vector<Case> refused = {
        {"unsigned", "/v1/echo/a", [](http::fields&) {}, 401},
        {"signed for another path", "/v1/echo/a", signedFor("/v1/echo/b"), 401},
        {"signed over a body", "/v1/echo/a", signedFor("/v1/echo/a", {.signedBody = "{}"}), 401},
        {"stale", "/v1/echo/a", signedFor("/v1/echo/a", {.timestamp = relay.now() - 300001}), 401},
        {"old build", "/v1/echo/a", signedFor("/v1/echo/a", {.clientBuild = "11"}), 426},
        {"no such socket", "/v1/missing", signedFor("/v1/missing"), 404},
    };
    for (const auto& c : refused) {
        // Each case takes a new connection, so a refused opening cannot affect the next one.
        SocketClient client(relay);
        EXPECT_EQ(client.open(c.target, c.sign), c.status) << c.name;
    }
    // A replayed opening is refused like a replayed request.
    Signing once{.nonce = uuidV4()};
    {
        SocketClient client(relay);
        EXPECT_EQ(client.open("/v1/echo/a", signedFor("/v1/echo/a", once)), 101);
        client.ws.close(websocket::close_code::normal);
    }
    SocketClient again(relay);
    // Same nonce, same target and a clock that has not moved, but on a new connection. The first
    // opening was closed properly, which does not free its nonce.
    EXPECT_EQ(again.open("/v1/echo/a", signedFor("/v1/echo/a", once)), 401);
}

// Brings four connections into different states - an open socket, an idle one, a request waiting
// for its body and one whose body never comes - and then stops the relay under them.
TEST(RelayServer, StopFinishesRequestsInFlightAndClosesSocketsWithServiceRestart) {
    RelayHarness relay;
    addEchoRoute(relay);
    relay.start();
    Device device;
    SocketClient socket(relay);
    ASSERT_EQ(
        socket.open("/v1/echo/a",
                    [&](http::fields& h) { device.sign(h, "GET", "/v1/echo/a", "", relay.now()); }),
        101);
    Connection idle = relay.connect();
    // A full request and answer first, so that the connection is idle between two requests.
    EXPECT_EQ(idle.send(Request{http::verb::get, "/health", 11}).status, 200);

    // Two requests whose heads the relay has read (it asked for their bodies): one whose body
    // follows during the stop, one whose body never comes.
    auto startRequest = [&](Connection& c) {
        Request r = relay.signedRequest(device, http::verb::post, "/v1/devices",
                                        RelayHarness::deviceBody());
        r.set(http::field::host, "localhost");
        // Asks the relay to say when it wants the body. Receiving that 100 proves the head has
        // been read, so the stop is sure to find the request under way; without it the order would
        // be left to chance.
        r.set(http::field::expect, "100-continue");
        // Sets the Content-Length from the body, although the body itself is held back.
        r.prepare_payload();
        std::ostringstream text;
        // base() is the head alone.
        text << r.base();
        c.writeRaw(text.str());
        EXPECT_EQ(c.receive().status, 100);
        return r.body();
    };
    Connection busy = relay.connect();
    std::string body = startRequest(busy);
    Connection stalled = relay.connect();
    // The returned body is dropped on purpose. This request never completes, and the write count
    // at the end is 1 and not 2.
    startRequest(stalled);

    // stop() blocks until the connections are done or 1,500 ms have passed, so it needs its own
    // thread while the test goes on talking to the relay.
    std::thread stopper([&] { relay.server->stop(std::chrono::milliseconds(1500)); });
    // The socket is closed with "service restart" ...
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    // Waits for the close frame, which reaches the reader as the error "closed"; the code sent
    // with it is then in reason().
    socket.ws.read(buffer, ec);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(socket.ws.reason().code, websocket::close_code::service_restart);
    // ... the idle connection is closed, and no connection is accepted any more ...
    EXPECT_TRUE(idle.closedByServer());
    // Checked after the idle connection has ended, so the stop is known to be under way.
    EXPECT_THROW(relay.connect(), boost::system::system_error);
    // ... while the request in flight is served to its end.
    busy.writeRaw(body);
    Answer answer = busy.receive();
    EXPECT_EQ(answer.status, 200) << answer.body;
    // Tells the client not to send another request on this connection.
    EXPECT_EQ(answer.headers[http::field::connection], "close");
    EXPECT_TRUE(busy.closedByServer());
    stopper.join();  // bounded although the stalled request never ends
    // Cut off when the time limit was reached.
    EXPECT_TRUE(stalled.closedByServer());
    // Its write counts were stored.
    EXPECT_EQ(
        relay.server->state().store.writeUsage(device.deviceId, relay.now() / kDayMs).requests, 1);
}

namespace {

// quillbay-relay as its own process: `serve` on a free loopback port, its standard output read
// until it names its origin.
class RelayProcess {
public:
    // Starts the program with its output going into a pipe and returns once the listening port is
    // known. The relay can then be reached without any waiting or guessing.
    explicit RelayProcess(const std::filesystem::path& data) {
        // out[0] is the end to read from, out[1] the end to write to.
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // In the child, standard output becomes the writing end, and the reading end, which is of
        // no use there, is closed.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string program = QUILLBAY_RELAY_PROGRAM;
        std::string dataText = data.string();
        // posix_spawn takes pointers to non-const characters and a null pointer at the end. The
        // two strings are locals that outlive the call. Port 0 lets the system choose a free port.
        std::vector<char*> argv = {program.data(),
                                   const_cast<char*>("serve"),
                                   const_cast<char*>("--data"),
                                   dataText.data(),
                                   const_cast<char*>("--listen"),
                                   const_cast<char*>("127.0.0.1:0"),
                                   const_cast<char*>("--threads"),
                                   const_cast<char*>("2"),
                                   nullptr};
        // The result is an error number, and zero means started.
        int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent has to close its copy of the writing end. While it is open, the pipe does not
        // end when the child dies, and the loop below would wait forever.
        close(out[1]);
        if (spawned != 0) throw std::runtime_error("cannot start " + program);
        output_ = fdopen(out[0], "r");
        char line[512];
        // Lines printed before the wanted one are read and passed over.
        while (fgets(line, sizeof line, output_) != nullptr) {  // ends with the pipe
            std::string text(line);
            const std::string prefix = "quillbay-relay listening on https://127.0.0.1:";
            if (text.starts_with(prefix)) {
                // stoi stops at the first character that is no digit, so the line break does no
                // harm: "40123\n" gives 40123.
                port = static_cast<std::uint16_t>(std::stoi(text.substr(prefix.size())));
                return;
            }
        }
        throw std::runtime_error("the relay did not say where it listens");
    }
    // Cleans up after a test that ended early. The kill is followed by a wait, so no dead child is
    // left behind.
    ~RelayProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (output_ != nullptr) fclose(output_);
    }

    // Sends `signal` and waits for the exit; the exit status, or -1 when it ended otherwise.
    int stopWith(int signal) {
        kill(pid_, signal);
        int status = 0;
        waitpid(pid_, &status, 0);
        // The child has been waited for and its number may be given to another process. Zero keeps
        // the destructor from sending a signal to that one.
        pid_ = 0;
        // A process killed by a signal has no exit status, so -1 tells it apart from a clean exit
        // with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Does not wait, for signals that the process is meant to survive.
    void send(int signal) const { kill(pid_, signal); }

    // Zero until the constructor has read it from the program's output.
    std::uint16_t port = 0;

private:
    pid_t pid_ = 0;
    FILE* output_ = nullptr;
};

}  // namespace

// The stop under load once more, this time with the real program and a real signal.
TEST(RelayServer, SigtermStopsTheProgramGracefully) {
    RelayHarness relay;  // only for its data folder and signing
    // The process runs on the system clock and not on the harness's, so the request below is
    // signed with systemWallClock().
    RelayProcess process(relay.folder.root());
    Device device;
    // Optional so that the connection can be ended in the middle of the test. It is built in place
    // from the port and the certificate.
    std::optional<Connection> busy(std::in_place, process.port, relay.folder.caCertificateFile());
    // A request in flight when the signal arrives: its head is read, its body follows after.
    Request request =
        relay.signedRequest(device, http::verb::post, "/v1/devices", RelayHarness::deviceBody(),
                            {.timestamp = systemWallClock()});
    request.set(http::field::host, "localhost");
    request.set(http::field::expect, "100-continue");
    request.prepare_payload();
    std::ostringstream head;
    head << request.base();
    busy->writeRaw(head.str());
    ASSERT_EQ(busy->receive().status, 100);

    // Waits for the process to exit, which cannot happen while the request is open, so it runs
    // beside the test. Exit status 0 means the program ended by itself and was not killed.
    std::thread stopper([&] { EXPECT_EQ(process.stopWith(SIGTERM), 0); });
    // The signal is taken once no new connection is accepted.
    for (int i = 0; i < 500; ++i) {
        try {
            // A temporary that is closed again at once. Success means the relay still accepts
            // connections; an error ends the loop. The pauses alone allow about 5 s.
            Connection(process.port, relay.folder.caCertificateFile());
        } catch (const boost::system::system_error&) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Sent after the signal took effect, so the answer shows that a request already begun is still
    // served.
    busy->writeRaw(request.body());
    Answer answer = busy->receive();
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.headers[http::field::connection], "close");
    busy.reset();  // the relay's last connection is gone
    stopper.join();
    RelayStore store(relay.folder.databaseFile());
    // Opened after the process has ended: the write must have been stored on its way out and not
    // just counted in memory.
    EXPECT_EQ(store.writeUsage(device.deviceId, systemWallClock() / kDayMs).requests, 1);
}

// Changes the policy in the settings file while the program runs and asks it to read the file
// again.
TEST(RelayServer, SighupPutsTheSettingsFilesPolicyInForce) {
    RelayHarness relay;  // only for its data folder
    RelayProcess process(relay.folder.root());
    // Fetches the policy over a new connection each time and checks its signature, so a changed
    // revision is also known to be signed.
    auto revision = [&] {
        Connection c(process.port, relay.folder.caCertificateFile());
        Json policy = verifiedPayload(c.send(Request{http::verb::get, "/client-policy", 11}).json(),
                                      "amber-harbor-policy-v1", relay.policyPublicKey);
        return policy["policyRevision"].get<std::int64_t>();
    };
    EXPECT_EQ(revision(), 1);
    // The stream is a temporary, closed at the end of this statement. The file is therefore
    // complete before the signal goes out; with a named stream the text could still be in its
    // buffer.
    std::ofstream(relay.folder.configFile()) << R"({"policy": {"policyRevision": 5}})";
    process.send(SIGHUP);
    std::int64_t seen = 1;
    // The signal says nothing about when the reload is done, so the test asks every 10 ms, up to
    // 500 times, and stops at the first change.
    for (int i = 0; i < 500 && seen == 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        seen = revision();
    }
    EXPECT_EQ(seen, 5);
    // Without a handler SIGHUP would have ended the process. Here it is still running and stops in
    // the normal way.
    EXPECT_EQ(process.stopWith(SIGTERM), 0);
}

TEST(RelayServer, TwoServersCanShareOneDataFolder) {
    // A second listener (for example a second entry address of the same service) is a second
    // server over the same folder: same certificate, same policy key, same database.
    RelayHarness relay;
    relay.start();
    RelayConfig config = RelayConfig::load(relay.folder.configFile());
    // The saved settings are reused with a different listening address, since two servers cannot
    // share one port. Port 0 picks a free one.
    config.listen = ListenAddress::parse("127.0.0.1:0");
    config.threads = 1;
    RelayServer entry(config, relay.folder);
    entry.start();
    Device device;
    Connection viaEntry(entry.port(), relay.folder.caCertificateFile());
    Answer answer = viaEntry.send(
        relay.signedRequest(device, http::verb::post, "/v1/devices", RelayHarness::deviceBody()));
    // The entry server runs on the real clock, the harness on its frozen one; both are "now".
    EXPECT_EQ(answer.status, 200) << answer.body;
    // Registered through the second server and read through the first one's store, so the row went
    // through the shared database.
    EXPECT_TRUE(relay.server->state().store.device(device.deviceId));
    // Verified with the first relay's public key, which shows that both servers sign with the same
    // policy key.
    Json policy =
        verifiedPayload(viaEntry.send(Request{http::verb::get, "/client-policy", 11}).json(),
                        "amber-harbor-policy-v1", relay.policyPublicKey);
    EXPECT_EQ(policy["type"], "policy");
}
