// RtcSession against the in-process relay over real TLS: members' sessions see each other in
// "peers" and pass signals whose sender the relay sets, a device that is no member is refused its
// ticket and its socket, tickets are verified against the device's own keys, and a key rotation
// makes every session reconnect. Timers run on virtual time; the wall time is the relay's.
#include <gtest/gtest.h>

#include "app/async/virtual_clock.h"
#include "app/core/b64.h"
#include "app/core/errors.h"
#include "app/net/api_errors.h"
#include "app/net/select_service_transport.h"
#include "app/peer/rtc_session.h"
#include "app/peer/ticket_fetch.h"
#include "relay/relay_group_fixtures.h"
#include "support/async_test_support.h"
#include "support/recording_signal_sink.h"

namespace lumavine {
namespace {

using namespace std::chrono_literals;
using relay::test::ChatGroup;
using relay::test::KeyedDevice;

// The relay's wall time with virtual timers and monotonic time.
class SessionClock final : public Clock {
public:
    // Keeps references only, so the relay harness and the virtual clock must both outlive this
    // object.
    SessionClock(const relay::test::RelayHarness& relay, VirtualClock& timers)
        : relay_(relay), timers_(timers) {}
    // Uses the relay's time so that timestamps made on the device agree with the relay's own; a
    // client clock too far off gets its requests refused as stale.
    std::int64_t nowMs() const override { return relay_.now(); }
    std::int64_t monotonicMs() const override { return timers_.monotonicMs(); }
    // A callback runs only once `timers_` is advanced. No test body advances it, so a session's
    // delayed work stays pending while the test looks at the state.
    TimerHandle startTimer(std::chrono::milliseconds delay, std::function<void()> callback,
                           TimerKind kind) override {
        return timers_.startTimer(delay, std::move(callback), kind);
    }

private:
    const relay::test::RelayHarness& relay_;
    VirtualClock& timers_;
};

// Ends without suspending, so choosing a route adds no wait.
QCoro::Task<std::optional<std::string>> directRoute() {
    co_return std::string("DIRECT");
}

// How an operation that has ended ended: "" for a result, the code of a relay refusal, the text
// of a failed check.
template <typename T>
std::string outcome(const SharedTask<T>& task) {
    // `result()` rethrows what the task failed with. The specific types must be caught before
    // `std::exception`, or codes and check texts would come out with "other: " in front.
    try {
        task.result();
        return "";
    } catch (const ApiException& e) {
        return e.code();
    } catch (const FormatException& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

std::set<std::string> memberIds(const Json& record) {
    std::set<std::string> ids;
    for (const Json& m : record["members"]) ids.insert(m["deviceId"].get<std::string>());
    return ids;
}

// One device's session of the group, with its own relay client.
struct Participant {
    // The session's callbacks capture `this`, so a Participant must stay where it was built: a
    // copied or moved one would leave them pointing at the old object.
    Participant(ChatGroup& g, const KeyedDevice& device, SessionClock& clock)
        : g(g), device(device) {
        RouteSettings settings;
        // The relay's certificate comes from its own authority, which the system's roots refuse;
        // without this file the TLS handshake fails.
        settings.http = HttpClientOptions{
            QString::fromStdString(g.relay.folder.caCertificateFile().string()), 5000ms};
        api = std::make_shared<ApiClient>(
            g.relay.server->origin(), device.identity, device.crypto,
            ApiClientOptions{.proxyResolver = [](QString) { return directRoute(); },
                             .transportSelector =
                                 [settings](QString server, ProxyResolver resolver) {
                                     return selectServiceTransport(std::move(server),
                                                                   std::move(resolver), settings);
                                 },
                             .clock = &clock});
        // Read as the owner whichever device takes part, so a Participant can also be built for a
        // device outside the group.
        const Json record = g.relay.group(g.owner.device, g.id);
        group = Group::fromJson(record, api->server());
        members = memberIds(record);
        // These two are locals of the constructor, so the ticket callback below captures them by
        // value; it may run long after the constructor has returned.
        const std::string policyKey = b64(g.relay.policyPublicKey);
        const std::string encryptionKey = device.encryption.encryptionPublicKey();
        session = RtcSession::create({.client = api,
                                      .group = group,
                                      .clock = &clock,
                                      .fetchTicket =
                                          [this, policyKey, encryptionKey, &clock] {
                                              return fetchParticipationTicket(
                                                  api, group, encryptionKey, &clock, policyKey);
                                          },
                                      .canSend = [] { return true; },
                                      .memberIds = [this] { return members; },
                                      .refreshMembers = [this] { return refresh(); },
                                      .onSync = [] { return nothing(); },
                                      .onConnectionLost = [this] { losses += 1; },
                                      .onReport = [](const SessionReport&) {},
                                      .sink = sink});
    }
    // The session stops first, while the client and the fields its callbacks reach through `this`
    // still exist; only then is the client closed.
    ~Participant() {
        session->stop();
        api->close();
    }

    // Replaces `members` with the relay's current list, again read as the owner; the `memberIds`
    // callback returns the new set from its next call on.
    QCoro::Task<void> refresh() {
        members = memberIds(g.relay.group(g.owner.device, g.id));
        co_return;
    }
    static QCoro::Task<void> nothing() { co_return; }

    std::string id() const { return device.device.deviceId; }
    // Compares the latest list as a whole, so one device too many fails as well as one missing.
    // The list includes the device itself. The empty check comes first because `back()` on an
    // empty list is undefined.
    bool sees(const std::set<std::string>& peers) const {
        return !sink->peers.empty() && sink->peers.back() == peers;
    }

    ChatGroup& g;
    const KeyedDevice& device;
    std::shared_ptr<ApiClient> api;
    Group group;
    std::set<std::string> members;
    std::shared_ptr<test::RecordingSignalSink> sink = std::make_shared<test::RecordingSignalSink>();
    std::shared_ptr<RtcSession> session;
    int losses = 0;
};

class PeerSessionTest : public ::testing::Test {
protected:
    // The Participants, locals of the test body, are gone by now. Timers due within a virtual
    // minute fire and posted events are delivered here, while the relay and the clocks still
    // exist.
    ~PeerSessionTest() override {
        timers.advance(1min);
        drainPostedEvents();
    }
    bool waitFor(const std::function<bool()>& done) { return test::runEventLoopUntil(done, 20s); }
    bool connected(Participant& p) {
        return waitFor([&] { return p.session->connected(); });
    }

    // Declaration order matters: `clock` refers to `g` and `timers`, so it is built after them and
    // destroyed before them.
    ChatGroup g;
    VirtualClock timers;
    SessionClock clock{g.relay, timers};
};

TEST_F(PeerSessionTest, MembersSeeEachOtherAndSignalWithTheSenderSetByTheRelay) {
    Participant a(g, g.owner, clock);
    Participant b(g, g.member, clock);
    a.session->start();
    ASSERT_TRUE(connected(a)) << a.session->status();
    b.session->start();
    ASSERT_TRUE(connected(b)) << b.session->status();
    const std::set<std::string> both{a.id(), b.id()};
    ASSERT_TRUE(waitFor([&] { return a.sees(both) && b.sees(both); }));
    ASSERT_TRUE(a.session->ticket().has_value());
    EXPECT_EQ(a.session->ticket()->policy.policyRevision,
              b.session->ticket()->policy.policyRevision);

    const Json offer{{"kind", "offer"}, {"sdp", "v=0 a"}};
    const Json answer{{"kind", "answer"}, {"sdp", "v=0 b"}};
    ASSERT_TRUE(a.sink->send(b.id(), offer));
    ASSERT_TRUE(waitFor([&] { return !b.sink->received.empty(); }));
    EXPECT_EQ(b.sink->received[0], std::make_pair(a.id(), offer));
    // A signal to a device that is not in the session reaches nobody; the next one arrives alone.
    relay::test::Device stranger;
    // `send` returns true here too: it tells that the signal went out, not that somebody received
    // it.
    ASSERT_TRUE(b.sink->send(stranger.deviceId, answer));
    ASSERT_TRUE(b.sink->send(a.id(), answer));
    ASSERT_TRUE(waitFor([&] { return !a.sink->received.empty(); }));
    EXPECT_EQ(a.sink->received, (std::vector<std::pair<std::string, Json>>{{b.id(), answer}}));
    // Still only A's offer: neither of B's own two signals came back to B.
    EXPECT_EQ(b.sink->received.size(), 1u);

    // B leaves the session: A sees it go.
    b.session->stop();
    ASSERT_TRUE(waitFor([&] { return a.sees({a.id()}); }));
    // A peer's leaving changes the list but does not count as a loss of A's own connection.
    EXPECT_EQ(a.losses, 0);
}

TEST_F(PeerSessionTest, ADeviceThatIsNoMemberGetsNoTicketAndNoSocket) {
    // Enrolled with the relay but not added to the group, so the refusal comes from the missing
    // membership and not from an unknown device.
    KeyedDevice outsider;
    g.relay.enroll(outsider.device, outsider.encryption.encryptionPublicKey());
    Participant p(g, outsider, clock);
    p.session->start();
    // `onConnectionLost` also reports an attempt that never connected. The count stays at 1
    // because a retry would need virtual time to pass.
    ASSERT_TRUE(waitFor([&] { return p.losses == 1; }));
    EXPECT_FALSE(p.session->connected());
    EXPECT_EQ(p.session->status(), RtcSession::kRetrying);

    // Opens the socket directly, without a ticket, to show that the relay refuses it by itself and
    // does not rely on the session giving up earlier.
    SharedTask<WebSocketPtr> socket(p.api->socket(g.id));
    ASSERT_TRUE(waitFor([&] { return socket.isDone(); }));
    // The relay refuses the opening with 404 before the upgrade (the socket sees only the status).
    EXPECT_NE(outcome(socket).find("404"), std::string::npos) << outcome(socket);
}

TEST_F(PeerSessionTest, TheTicketIsCheckedAgainstTheDevicesOwnKeys) {
    // The session is never started; only its client and group are used.
    Participant p(g, g.member, clock);
    const std::string policyKey = b64(g.relay.policyPublicKey);
    struct Case {
        const char* name;
        // Without a value the comparison of encryption keys is skipped, and the ticket passes on
        // its signature alone.
        std::optional<std::string> encryptionKey;
        std::string policyKey;
        std::string failure;
    };
    // Each failing case swaps one key and keeps the other right, so its failure has a single
    // cause: a wrong encryption key gives the identity mismatch, a wrong policy key the invalid
    // signature.
    const std::vector<Case> cases = {
        {"its own keys", g.member.encryption.encryptionPublicKey(), policyKey, ""},
        {"no encryption identity", std::nullopt, policyKey, ""},
        {"another encryption key", b64(Bytes(32, 9)), policyKey, "群参与凭证身份不匹配"},
        {"another policy key", g.member.encryption.encryptionPublicKey(), b64(Bytes(32, 1)),
         "安全凭证签名无效"},
    };
    for (const Case& c : cases) {
        SharedTask<ParticipationTicket> ticket(
            fetchParticipationTicket(p.api, p.group, c.encryptionKey, &clock, c.policyKey));
        ASSERT_TRUE(waitFor([&] { return ticket.isDone(); })) << c.name;
        EXPECT_EQ(outcome(ticket), c.failure) << c.name;
    }
}

TEST_F(PeerSessionTest, AKeyRotationMakesEverySessionReconnect) {
    Participant a(g, g.owner, clock);
    Participant b(g, g.member, clock);
    a.session->start();
    b.session->start();
    ASSERT_TRUE(connected(a) && connected(b));
    const std::set<std::string> both{a.id(), b.id()};
    ASSERT_TRUE(waitFor([&] { return a.sees(both) && b.sees(both); }));

    Bytes next = crypto::randomBytes(32);
    // The owner wraps the same new key once for each of the two members.
    ASSERT_EQ(
        g.rekey({g.owner.wrapFor(g.id, next, 2, g.owner), g.owner.wrapFor(g.id, next, 2, g.member)})
            .status,
        200);
    // Exactly one loss each: reconnecting waits for a timer that does not fire here, so the
    // sessions stay down for the checks below.
    ASSERT_TRUE(waitFor([&] { return a.losses == 1 && b.losses == 1; }));
    for (Participant* p : {&a, &b}) {
        EXPECT_FALSE(p->session->connected());
        // A session that had been connected reports this status, unlike the outsider's, which
        // never got that far and shows `kRetrying`.
        EXPECT_EQ(p->session->status(), RtcSession::kSignallingLost);
        // The addressee is the other member, a valid peer until now, so false can only come from
        // the lost connection.
        EXPECT_FALSE(p->sink->send(p == &a ? b.id() : a.id(), Json::object()));
    }
}

}  // namespace
}  // namespace lumavine
