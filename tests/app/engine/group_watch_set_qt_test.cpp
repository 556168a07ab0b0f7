// The group-watch set against a loopback relay's watch sockets, on virtual time: which groups a
// group list leaves watched, what a lost watch does, the states taken one at a time and the grants
// they record, the poll's back-off and turns, and when the poll reads the group list.
#include "app/engine/group_watch_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/async/completer.h"
#include "app/async/event_loop.h"
#include "app/async/virtual_clock.h"
#include "app/core/crypto_service.h"
#include "app/net/service_transport.h"
#include "support/async_test_support.h"
#include "support/direct_api.h"
#include "support/loopback_http_server.h"
#include "support/loopback_watch_server.h"

namespace lumavine {
namespace {

using namespace std::chrono_literals;
using Connection = test::LoopbackWatchServer::Connection;
using Listed = GroupWatchSet::Listed;

constexpr std::int64_t kObservedAt = 1'700'000'000'000;
constexpr int kGeneration = 7;
// The presence clock's time when the test starts: long enough for a group list 15 minutes old.
constexpr std::int64_t kPresenceStart = 1'000'000;

// Storage ids are "s:<group id>".
Listed group(const std::string& groupId) {
    return {"s:" + groupId, groupId};
}
std::vector<Json> summaries(const std::vector<std::string>& groupIds) {
    std::vector<Json> list;
    for (const std::string& id : groupIds) list.push_back(Json{{"groupId", id}});
    return list;
}

class GroupWatchSetTest : public ::testing::Test {
protected:
    GroupWatchSetTest() {
        relay.onOpen = [](Connection& c) { c.send(state(0, c.groupId)); };
        relay.onFrame = [](Connection& c, const Json& frame) {
            if (frame.value("type", "") == "watch_poll") {
                c.send(state(frame["requestId"].get<std::int64_t>(), c.groupId));
            }
        };
    }
    ~GroupWatchSetTest() override {
        set.reset();
        api->close();
        clock.advance(1min);
        drainPostedEvents();
    }

    static Json state(std::int64_t requestId, const std::string& groupId) {
        return Json{{"type", "watch_state"},
                    {"requestId", requestId},
                    {"expiresAt", kObservedAt + 600'000},
                    {"group", {{"groupId", groupId}, {"presenceObservedAt", kObservedAt}}}};
    }

    std::shared_ptr<ApiClient> makeApi() { return test::directApiClient(http.origin(), &clock); }

    std::unique_ptr<GroupWatchSet> makeSet() {
        return std::make_unique<GroupWatchSet>(
            clock,
            GroupWatchSet::Hooks{
                .now = [this] { return now(); },
                .listed = [this] { return listed; },
                .isCurrent =
                    [this](const std::string&, const GroupWatchSet::ApiPtr& client,
                           int generation) { return client == api && generation == kGeneration; },
                .onState = [this](std::string storageId, GroupWatchSet::ApiPtr, int, Json,
                                  std::int64_t) { return take(this, std::move(storageId)); },
                .ended = [this](const std::string& storageId) { ended.push_back(storageId); },
                .pollDue = [this] { ++pollsDue; }});
    }
    // Records the state's group; while `hold` is pending, the handler waits for it.
    static QCoro::Task<void> take(GroupWatchSetTest* test, std::string storageId) {
        test->started.push_back(storageId);
        if (test->hold) co_await test->hold->task();
        test->taken.push_back(storageId);
    }

    std::int64_t now() const { return clock.monotonicMs() + kPresenceStart; }
    std::vector<std::string> watched() const {
        std::vector<std::string> ids;
        for (const Listed& g : {group("a"), group("b"), group("c"), group("d")}) {
            if (set->find(g.storageId)) ids.push_back(g.groupId);
        }
        return ids;
    }
    // The watches of these groups (default: the listed ones) are connected and answered.
    bool answered(std::optional<std::vector<std::string>> groupIds = std::nullopt) const {
        if (!groupIds) {
            groupIds.emplace();
            for (const Listed& g : listed) groupIds->push_back(g.groupId);
        }
        return std::all_of(groupIds->begin(), groupIds->end(), [this](const std::string& id) {
            const GroupWatch* w = set->find("s:" + id);
            return w && w->connected() && !w->awaitingState();
        });
    }
    void watchListed(const std::vector<std::string>& named) {
        set->setSupported(true);
        set->reconcile(api, kGeneration, summaries(named));
    }

    VirtualClock clock;
    test::LoopbackHttpServer http;
    test::LoopbackWatchServer relay{http};
    std::shared_ptr<ApiClient> api = makeApi();
    std::vector<Listed> listed;
    std::vector<std::string> ended;
    std::vector<std::string> started;
    std::vector<std::string> taken;
    std::optional<Completer<>> hold;
    int pollsDue = 0;
    std::unique_ptr<GroupWatchSet> set = makeSet();
};

// A group list leaves exactly the listed groups that it names watched, keeping the watches of
// those still wanted; without watch support none.
TEST_F(GroupWatchSetTest, AGroupListLeavesTheGroupsItNamesWatched) {
    struct Step {
        const char* name;
        bool supported;
        std::vector<Listed> listed;
        std::vector<std::string> named;
        std::vector<std::string> watched;
    };
    const std::vector<Step> steps = {
        {"named and listed", true, {group("a"), group("b"), group("c")}, {"a", "b"}, {"a", "b"}},
        {"b left, c named", true, {group("a"), group("c")}, {"a", "b", "c"}, {"a", "c"}},
        {"named but not listed", true, {group("c")}, {"a", "c", "d"}, {"c"}},
        {"no watches", false, {group("a"), group("c")}, {"a", "c"}, {}},
        {"watches again", true, {group("a"), group("c")}, {"a", "c"}, {"a", "c"}},
    };
    std::map<std::string, const GroupWatch*> before;
    for (const Step& s : steps) {
        listed = s.listed;
        set->setSupported(s.supported);
        set->reconcile(api, kGeneration, summaries(s.named));
        EXPECT_EQ(watched(), s.watched) << s.name;
        EXPECT_EQ(set->size(), s.watched.size()) << s.name;
        for (const std::string& id : s.watched) {
            const GroupWatch* now = set->find("s:" + id);
            if (before.contains(id)) {
                EXPECT_EQ(now, before[id]) << s.name << " keeps " << id;
            }
        }
        before.clear();
        for (const std::string& id : s.watched) before[id] = set->find("s:" + id);
        ASSERT_TRUE(test::runEventLoopUntil([&] { return answered(s.watched); })) << s.name;
        // A watch no longer wanted is closed at the relay.
        for (const char* id : {"a", "b", "c", "d"}) {
            const bool wanted = std::count(s.watched.begin(), s.watched.end(), id) > 0;
            if (!wanted) {
                EXPECT_TRUE(test::runEventLoopUntil([&] { return relay.open(id).empty(); }))
                    << s.name << " " << id;
            }
        }
    }

    // A group created here is watched at once, once only, and only with watch support.
    set->watchNew(api, kGeneration, group("d"));
    EXPECT_EQ(watched(), (std::vector<std::string>{"a", "c", "d"}));
    const GroupWatch* d = set->find("s:d");
    set->watchNew(api, kGeneration, group("d"));
    EXPECT_EQ(set->find("s:d"), d);
    set->setSupported(false);
    set->watchNew(api, kGeneration, group("b"));
    EXPECT_EQ(set->find("s:b"), nullptr);
}

// A watch the relay ends with "group_left" or "watch_removed" leaves the set and its group's
// presence goes; any other end only marks it lost. Either way a poll follows 250 ms later, and
// the next state of a lost watch ends the poll's back-off.
TEST_F(GroupWatchSetTest, HowALostWatchEnds) {
    struct Case {
        const char* name;
        std::optional<std::string> type;  // none: the socket closes
        bool dropped;
    };
    const std::vector<Case> cases = {
        {"group_left", "group_left", true},
        {"watch_removed", "watch_removed", true},
        {"another type", "relay_restarting", false},
        {"socket closed", std::nullopt, false},
    };
    for (const Case& c : cases) {
        set = makeSet();
        listed = {group("a"), group("b")};
        ended.clear();
        started.clear();
        taken.clear();
        pollsDue = 0;
        watchListed({"a", "b"});
        ASSERT_TRUE(test::runEventLoopUntil([&] { return answered(); })) << c.name;
        set->stateTaken("s:a", 3, 3);
        clock.advance(250ms);
        ASSERT_EQ(pollsDue, 1) << c.name;
        set->pollFailed();
        const GroupWatch* a = set->find("s:a");

        Connection* socket = relay.open("a").back();
        if (c.type) {
            socket->send(Json{{"type", *c.type}});
        } else {
            socket->close();
        }
        ASSERT_TRUE(test::runEventLoopUntil([&] { return !set->find("s:a") || !a->connected(); }))
            << c.name;
        EXPECT_EQ(set->find("s:a") == nullptr, c.dropped) << c.name;
        EXPECT_EQ(ended, c.dropped ? std::vector<std::string>{"s:a"} : std::vector<std::string>{})
            << c.name;
        EXPECT_EQ(set->lost("s:a"), !c.dropped) << c.name;
        EXPECT_EQ(set->grantChanged("s:a", 4), !c.dropped) << c.name << ": the grant is kept";
        EXPECT_NE(set->find("s:b"), nullptr) << c.name;
        clock.advance(249ms);
        EXPECT_EQ(pollsDue, 1) << c.name;
        clock.advance(1ms);
        EXPECT_EQ(pollsDue, 2) << c.name;

        // A state of the other group leaves the back-off; one of the lost watch ends it.
        set->stateTaken("s:b", std::nullopt, 1);
        EXPECT_TRUE(set->backoffUntil().has_value()) << c.name;
        set->stateTaken("s:a", std::nullopt, 1);
        EXPECT_EQ(set->backoffUntil().has_value(), c.dropped) << c.name;
        EXPECT_FALSE(set->lost("s:a")) << c.name;
        EXPECT_EQ(set->failures(), 1) << c.name;
    }
}

// The watches' states are taken one at a time, in the order they came.
TEST_F(GroupWatchSetTest, StatesAreTakenOneAtATime) {
    hold.emplace();
    listed = {group("a"), group("b")};
    watchListed({"a", "b"});
    ASSERT_TRUE(test::runEventLoopUntil([&] { return relay.openedFor("b") == 1; }));
    ASSERT_TRUE(test::runEventLoopUntil([&] { return started.size() == 1; }));
    ASSERT_TRUE(test::runEventLoopUntil([&] {
        const GroupWatch* a = set->find("s:a");
        const GroupWatch* b = set->find("s:b");
        return a && b && a->connected() && b->connected() && !a->awaitingState() &&
               !b->awaitingState();
    }));
    drainPostedEvents();
    EXPECT_EQ(started.size(), 1u);
    EXPECT_TRUE(taken.empty());
    const std::string first = started.front();
    hold->complete();
    ASSERT_TRUE(test::runEventLoopUntil([&] { return taken.size() == 2; }));
    EXPECT_EQ(taken.front(), first);
    EXPECT_EQ(started, taken);
}

// A grant is recorded once this device holds its key epoch, and counts as changed only against
// a recorded one; stopping the set forgets every grant.
TEST_F(GroupWatchSetTest, GrantsAreRecordedOnlyWhenTheirKeyIsHeld) {
    struct Step {
        const char* name;
        Json summary;
        std::int64_t keyEpoch;
        bool changedBefore;
        std::optional<std::int64_t> asked;  // the grant asked about afterwards
        bool changedAfter;
    };
    const std::vector<Step> steps = {
        {"nothing recorded yet", Json{{"grantedKeyEpoch", 3}}, 2, false, 3, false},
        {"held", Json{{"grantedKeyEpoch", 3}}, 3, false, 4, true},
        {"same grant", Json{{"grantedKeyEpoch", 3}}, 3, false, 3, false},
        {"newer grant not yet held", Json{{"grantedKeyEpoch", 5}}, 4, true, 4, true},
        {"text is no grant", Json{{"grantedKeyEpoch", "5"}}, 5, false, 3, false},
        {"below zero", Json{{"grantedKeyEpoch", -1}}, 5, true, -1, true},
        {"no grant", Json::object(), 5, false, 5, true},
    };
    for (const Step& s : steps) {
        const std::optional<std::int64_t> granted = GroupWatchSet::grantedEpoch(s.summary);
        EXPECT_EQ(set->grantChanged("s:a", granted), s.changedBefore) << s.name;
        set->stateTaken("s:a", granted, s.keyEpoch);
        EXPECT_EQ(set->grantChanged("s:a", s.asked), s.changedAfter) << s.name;
    }
    set->stop();
    EXPECT_FALSE(set->grantChanged("s:a", 4));
}

// Failed polls wait 30, 60, 120, then 240 s; a running poll keeps others out; a success, or a
// new client or network, ends the back-off.
TEST_F(GroupWatchSetTest, FailedPollsBackOff) {
    {
        const std::optional<GroupWatchSet::PollRun> run = set->beginPoll();
        ASSERT_TRUE(run.has_value());
        EXPECT_TRUE(set->polling());
        EXPECT_FALSE(set->beginPoll().has_value());
    }
    EXPECT_FALSE(set->polling());

    const std::vector<std::int64_t> waits = {30'000, 60'000, 120'000, 240'000, 240'000};
    for (std::size_t i = 0; i < waits.size(); ++i) {
        set->pollFailed();
        EXPECT_EQ(set->failures(), std::min<int>(static_cast<int>(i) + 1, 4)) << i;
        ASSERT_EQ(set->backoffUntil(), now() + waits[i]) << i;
        clock.advance(std::chrono::milliseconds(waits[i] - 1));
        EXPECT_FALSE(set->beginPoll().has_value()) << i;
        clock.advance(1ms);
        EXPECT_TRUE(set->beginPoll().has_value()) << i;
    }
    set->pollSucceeded();
    EXPECT_EQ(set->failures(), 0);
    EXPECT_FALSE(set->backoffUntil().has_value());
    set->pollFailed();
    EXPECT_EQ(set->backoffUntil(), now() + 30'000);
    set->resetBackoff();
    EXPECT_EQ(set->failures(), 0);
    EXPECT_TRUE(set->beginPoll().has_value());
}

// Each poll examines the groups from where the last one stopped, each at most once, until two
// were synced.
TEST_F(GroupWatchSetTest, PollsTakeTurnsAmongTheGroupsWithNews) {
    struct Poll {
        std::size_t count;
        std::vector<bool> news;  // per candidate
        std::vector<std::size_t> examined;
    };
    const std::vector<Poll> polls = {
        {5, {true, true, true, true, true}, {0, 1}},
        // News again in the first group: its turn comes after the others'.
        {5, {true, false, true, true, true}, {2, 3}},
        {5, {true, false, false, false, true}, {4, 0}},
        {5, {false, false, false, true, false}, {1, 2, 3, 4, 0}},
        {5, {false, true, true, true, true}, {1, 2}},
        {2, {true, true}, {1, 0}},  // fewer groups: the turn goes on modulo their number
        {0, {}, {}},
        {2, {false, true}, {1, 0}},
    };
    for (std::size_t p = 0; p < polls.size(); ++p) {
        GroupWatchSet::PollRound round = set->pollRound(polls[p].count);
        std::vector<std::size_t> examined;
        for (int guard = 0; guard < 10; ++guard) {
            const std::optional<std::size_t> index = round.next();
            if (!index) break;
            examined.push_back(*index);
            if (polls[p].news[*index]) round.synced();
        }
        EXPECT_EQ(examined, polls[p].examined) << "poll " << p;
    }
}

// The poll reads the group list unless every listed group is watched healthily and the last list
// is under 15 minutes old; with watches it asks at most every 15 s, without them every time.
TEST_F(GroupWatchSetTest, WhenThePollReadsTheGroupList) {
    listed = {group("a")};
    struct Case {
        const char* name;
        bool supported;
        bool watched;
        std::int64_t acceptedAgo;   // -1: never
        std::int64_t requestedAgo;  // -1: never
        bool covered;
        bool needed;
    };
    const std::vector<Case> cases = {
        {"covered, fresh", true, true, 899'999, 0, true, false},
        {"covered, old", true, true, 900'000, 14'999, true, false},
        {"covered, old, asked 15 s ago", true, true, 900'000, 15'000, true, true},
        {"never accepted", true, true, -1, 0, true, false},
        {"never accepted or asked", true, true, -1, -1, true, true},
        {"a gap, just asked", true, false, 0, 14'999, false, false},
        {"a gap, asked 15 s ago", true, false, 0, 15'000, false, true},
        {"no watches, just asked", false, false, 0, 0, false, true},
    };
    watchListed({"a"});
    ASSERT_TRUE(test::runEventLoopUntil([&] { return answered(); }));
    ASSERT_TRUE(set->find("s:a")->healthy());
    const std::int64_t at = now();
    for (const Case& c : cases) {
        set->setSupported(c.supported);
        listed = c.watched ? std::vector<Listed>{group("a")}
                           : std::vector<Listed>{group("a"), group("b")};
        set->listAccepted(c.acceptedAgo < 0 ? -1 : at - c.acceptedAgo);
        set->listRequested(c.requestedAgo < 0 ? -1 : at - c.requestedAgo);
        EXPECT_EQ(set->coverageHealthy(), c.covered) << c.name;
        EXPECT_EQ(set->needsGroupList(), c.needed) << c.name;
    }
    // With no group listed the watches cover them all; stopping the watches makes the list old.
    set->setSupported(true);
    listed.clear();
    set->listAccepted(at);
    set->listRequested(at);
    EXPECT_TRUE(set->coverageHealthy());
    EXPECT_FALSE(set->needsGroupList());
    set->stop();
    EXPECT_EQ(set->size(), 0u);
    EXPECT_TRUE(set->coverageHealthy());
    EXPECT_FALSE(set->needsGroupList()) << "asked just now";
    clock.advance(15s);
    EXPECT_TRUE(set->needsGroupList());
}

// The periodic poll runs every 15 s from its start; a watch event's poll comes once per 250 ms;
// nothing is due after `dispose`.
TEST_F(GroupWatchSetTest, PollTimers) {
    set->startPolling();
    set->startPolling();
    clock.advance(14'999ms);
    EXPECT_EQ(pollsDue, 0);
    clock.advance(1ms);
    EXPECT_EQ(pollsDue, 1);
    set->scheduleSync();
    set->scheduleSync();
    EXPECT_TRUE(set->syncScheduled());
    clock.advance(250ms);
    EXPECT_EQ(pollsDue, 2);
    clock.advance(14'750ms);
    EXPECT_EQ(pollsDue, 3);

    set->scheduleSync();
    set->dispose();
    EXPECT_FALSE(set->pollingScheduled());
    EXPECT_FALSE(set->syncScheduled());
    set->scheduleSync();
    set->startPolling();
    clock.advance(1min);
    EXPECT_EQ(pollsDue, 3);
}

}  // namespace
}  // namespace lumavine
