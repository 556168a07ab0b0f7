// End-to-end tests of the relay's group watch socket over TLS: the state on opening and the
// answers to polls, the changes pushed to every watcher, who may open it, frame limits, the end
// of a leaver's watch and the end of the connection's lease.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include "relay_group_fixtures.h"

using namespace lumavine;
using namespace lumavine::relay;
using namespace lumavine::relay::test;

namespace {

constexpr std::int64_t kLeaseMs = 900000;

// One watch socket of a group, opened with the device's signed headers.
class WatchClient : public GroupSocket {
public:
    WatchClient(GroupRelay& relay, const Device& device, const std::string& groupId)
        : GroupSocket(relay, device, groupId, "/watch") {}

    void poll(std::int64_t requestId) {
        send(compactJson(Json{{"type", "watch_poll"}, {"requestId", requestId}}));
    }
    // The state answering `requestId`: its group summary.
    Json stateFor(std::int64_t requestId) {
        poll(requestId);
        Json frame = next();
        EXPECT_EQ(frame["type"], "watch_state") << frame;
        EXPECT_EQ(frame["requestId"], requestId) << frame;
        return frame["group"];
    }
};

const Json kChanged = Json{{"type", "watch_changed"}};
const Json kGroupLeft = Json{{"type", "group_left"}};

// The caller's summary of `groupId` in its group list.
Json listedSummary(GroupRelay& relay, const Device& device, const std::string& groupId) {
    Answer list = relay.call(device, http::verb::get, "/v1/groups");
    EXPECT_EQ(list.status, 200) << list.body;
    Json body = list.json();
    EXPECT_EQ(body["watchVersion"], 1);
    for (const Json& summary : body["groups"]) {
        if (summary["groupId"] == groupId) return summary;
    }
    ADD_FAILURE() << "group not listed";
    return nullptr;
}

}  // namespace

TEST(RelayWatch, OpensWithTheListedSummaryAndAnswersEachPollById) {
    ChatGroup g;
    Json listed = listedSummary(g.relay, g.member.device, g.id);
    EXPECT_EQ(listed["grantedKeyEpoch"], 0);
    EXPECT_EQ(listed["onlineCount"], 2);

    WatchClient watch(g.relay, g.member.device, g.id);
    ASSERT_EQ(watch.status, 101) << watch.refusal;
    Json first = watch.next();
    EXPECT_EQ(first["type"], "watch_state");
    EXPECT_EQ(first["requestId"], 0);
    EXPECT_EQ(first["expiresAt"], g.relay.now() + kLeaseMs);
    // The whole summary the group list gives, not a part of it.
    EXPECT_EQ(first["group"], listed);

    for (std::int64_t id : {1, 2, 7}) EXPECT_EQ(watch.stateFor(id), listed) << id;
    watch.close();
}

// A socket that polls as fast as it can gets one state per spacing of the app's polls (3 s), the
// latest asked for, however many polls it sent in between.
TEST(RelayWatch, FastPollsAreAnsweredNoMoreOftenThanThePollSpacing) {
    using Clock = std::chrono::steady_clock;
    ChatGroup g;
    WatchClient watch(g.relay, g.member.device, g.id);
    ASSERT_EQ(watch.status, 101) << watch.refusal;
    ASSERT_EQ(watch.next()["requestId"], 0);
    Clock::time_point previous = Clock::now();
    std::int64_t id = 0;
    for (int burst = 0; burst < 2; ++burst) {
        for (int i = 0; i < 20; ++i) watch.poll(++id);
        Json answer = watch.next();
        const Clock::time_point at = Clock::now();
        EXPECT_EQ(answer["type"], "watch_state") << answer;
        // The relay wrote the previous state before this side read it; a little of the spacing
        // may have passed on the way.
        EXPECT_GE(at - previous, std::chrono::milliseconds(2900)) << burst;
        EXPECT_EQ(answer["requestId"], id) << "the polls in between are not answered one by one";
        previous = at;
    }
    watch.close();
}

TEST(RelayWatch, EveryChangeOfTheGroupReachesEveryWatcher) {
    ChatGroup g;
    KeyedDevice third, late;
    g.join(third);
    std::vector<const KeyedDevice*> watchers = {&g.owner, &g.member, &third};
    std::vector<std::unique_ptr<WatchClient>> watches;
    for (const KeyedDevice* d : watchers) {
        watches.push_back(std::make_unique<WatchClient>(g.relay, d->device, g.id));
        ASSERT_EQ(watches.back()->status, 101) << watches.back()->refusal;
        ASSERT_EQ(watches.back()->next()["requestId"], 0);
    }
    Json before = listedSummary(g.relay, g.owner.device, g.id);

    struct Case {
        const char* name;
        std::function<void()> change;
        // Checks the state a watcher reads after the change against the one before.
        std::function<void(const KeyedDevice&, const Json& was, const Json& now)> check;
    };
    auto grew = [](const char* key) {
        return [key](const KeyedDevice&, const Json& was, const Json& now) {
            EXPECT_EQ(now[key], was[key].get<std::int64_t>() + 1) << key;
        };
    };
    std::vector<Case> cases = {
        {"a message posted", [&] { ASSERT_EQ(g.post(g.member, g.envelope(g.member)).status, 200); },
         grew("lastSeq")},
        {"keys granted",
         [&] {
             Json wrapped = {g.owner.wrapFor(g.id, g.key, 1, g.member),
                             g.owner.wrapFor(g.id, g.key, 1, third)};
             Answer a = g.relay.call(g.owner.device, http::verb::post, g.path("/keys"),
                                     Json{{"keyEpoch", 1}, {"wrappedKeys", wrapped}});
             ASSERT_EQ(a.status, 200) << a.body;
         },
         [&](const KeyedDevice& d, const Json&, const Json& now) {
             EXPECT_EQ(now["grantedKeyEpoch"], 1) << (&d == &g.owner ? "owner" : "member");
         }},
        {"a member joined", [&] { g.join(late); },
         [&](const KeyedDevice& d, const Json& was, const Json& now) {
             grew("membershipRevision")(d, was, now);
             grew("onlineCount")(d, was, now);
         }},
        {"the key replaced",
         [&] {
             Bytes next = crypto::randomBytes(32);
             Answer a = g.rekey({g.owner.wrapFor(g.id, next, 2, g.owner),
                                 g.owner.wrapFor(g.id, next, 2, g.member),
                                 g.owner.wrapFor(g.id, next, 2, third)});
             ASSERT_EQ(a.status, 200) << a.body;
         },
         [&](const KeyedDevice&, const Json& was, const Json& now) {
             grew("keyEpoch")(third, was, now);
             EXPECT_EQ(now["grantedKeyEpoch"], 2);
         }},
        {"a member registered a new key", [&] { g.relay.enroll(late.device); },
         grew("membershipRevision")},
        {"a member left", [&] { ASSERT_EQ(g.leave(late, uuidV4()).status, 200); },
         [&](const KeyedDevice& d, const Json& was, const Json& now) {
             grew("membershipRevision")(d, was, now);
             EXPECT_TRUE(now["rekeyRequired"].get<bool>());
         }},
    };
    std::int64_t requestId = 0;
    std::vector<Json> was(watchers.size(), before);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        ++requestId;
        for (std::size_t i = 0; i < watchers.size(); ++i) {
            EXPECT_EQ(watches[i]->next(), kChanged);
            Json now = watches[i]->stateFor(requestId);
            c.check(*watchers[i], was[i], now);
            was[i] = now;
        }
    }

    // What changes nothing of the summary, members, keys or messages tells nothing: the next
    // frame is the answer to the next poll.
    ASSERT_EQ(g.ack(g.member, Json{{"seq", 1}}).status, 200);
    ASSERT_EQ(
        g.relay.invite(g.owner.device, g.id, uuidV4(), crypto::randomBytes(32), {{"keyEpoch", 2}})
            .status,
        200);
    EXPECT_EQ(watches[0]->stateFor(++requestId), was[0]);
    for (auto& w : watches) w->close();
}

TEST(RelayWatch, OnlyMembersOpenAGroupsWatch) {
    ChatGroup g;
    Outsiders outsiders(g);
    ASSERT_EQ(outsiders.left.status, 200);
    for (const Outsiders::Case& c : outsiders.cases) {
        WatchClient watch(g.relay, *c.device, c.groupId);
        EXPECT_EQ(watch.status, c.status) << c.name;
        EXPECT_EQ(parseJson(watch.refusal)["error"]["code"], c.code) << c.name;
    }
}

TEST(RelayWatch, AFrameOverTheLimitOrOtherThanAPollClosesTheSocket) {
    ChatGroup g;
    // A poll padded to the limit is answered.
    {
        WatchClient watch(g.relay, g.owner.device, g.id);
        ASSERT_EQ(watch.status, 101);
        watch.next();
        std::string poll = R"({"type":"watch_poll","requestId":3})";
        poll.insert(poll.size() - 1, std::string(32768 - poll.size(), ' '));
        watch.send(poll);
        Json state = watch.next();
        EXPECT_EQ(state["requestId"], 3);
        watch.close();
    }
    std::vector<RefusedFrame> cases = {
        {"over the limit", std::string(32769, ' '), false, websocket::close_code::too_big},
        {"not JSON", "watch_poll", false, websocket::close_code::policy_error},
        {"another type", R"({"type":"watch_state","requestId":1})", false,
         websocket::close_code::policy_error},
        {"a request id that is not an integer", R"({"type":"watch_poll","requestId":"1"})", false,
         websocket::close_code::policy_error},
        {"a negative request id", R"({"type":"watch_poll","requestId":-1})", false,
         websocket::close_code::policy_error},
        {"binary", R"({"type":"watch_poll","requestId":1})", true,
         websocket::close_code::unknown_data},
    };
    for (const RefusedFrame& c : cases) {
        WatchClient watch(g.relay, g.owner.device, g.id);
        ASSERT_EQ(watch.status, 101) << c.name;
        watch.next();
        watch.send(c.frame, c.binary);
        EXPECT_EQ(watch.closed().code, c.code) << c.name;
    }
}

TEST(RelayWatch, ALeaverIsToldItLeftAndTheOthersSeeTheChange) {
    ChatGroup g;
    WatchClient owner(g.relay, g.owner.device, g.id);
    WatchClient member(g.relay, g.member.device, g.id);
    WatchClient memberAgain(g.relay, g.member.device, g.id);
    for (WatchClient* w : {&owner, &member, &memberAgain}) {
        ASSERT_EQ(w->status, 101);
        w->next();
    }
    ASSERT_EQ(g.leave(g.member, uuidV4()).status, 200);
    for (WatchClient* w : {&member, &memberAgain}) {
        EXPECT_EQ(w->next(), kGroupLeft);
        EXPECT_EQ(w->closed().code, websocket::close_code::normal);
    }
    EXPECT_EQ(owner.next(), kChanged);
    EXPECT_EQ(owner.stateFor(1)["rekeyRequired"], true);

    // The last member's leave closes the group; its watch ends alike.
    ASSERT_EQ(g.leave(g.owner, uuidV4()).status, 200);
    EXPECT_EQ(owner.next(), kGroupLeft);
    EXPECT_EQ(owner.closed().code, websocket::close_code::normal);
}

TEST(RelayWatch, TheConnectionEndsAtItsExpiryAndItsPollsKeepTheDeviceOnline) {
    ChatGroup g;
    WatchClient watch(g.relay, g.member.device, g.id);
    ASSERT_EQ(watch.status, 101);
    const std::int64_t expiresAt = watch.next()["expiresAt"].get<std::int64_t>();

    // A minute without requests: only a device whose watch polls still counts as online.
    g.relay.advance(DevicePresence::kWindowMs);
    EXPECT_EQ(listedSummary(g.relay, g.owner.device, g.id)["onlineCount"], 1);
    EXPECT_EQ(watch.stateFor(1)["onlineCount"], 2);
    EXPECT_EQ(listedSummary(g.relay, g.owner.device, g.id)["onlineCount"], 2);

    g.relay.advance(expiresAt - g.relay.now() - 1);
    EXPECT_EQ(watch.stateFor(2)["presenceObservedAt"], expiresAt - 1);
    g.relay.advance(1);
    watch.poll(3);
    websocket::close_reason end = watch.closed();
    EXPECT_EQ(end.code, websocket::close_code::normal);
    EXPECT_EQ(end.reason, "watch_expired");
}
