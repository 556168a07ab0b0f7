// The chat engine's group watches and notification poll against a loopback relay with watch
// sockets, on virtual time: groups with news synced two per poll in turn, the open group with a
// live session left to it, the back-off and its reset, when the group list is read, what watch
// states and losses do.
#include <gtest/gtest.h>

#include "chat_controller_fixture.h"

namespace lumavine::test {
namespace {

using namespace std::chrono_literals;

class WatchPollTest : public ChatControllerTest {
protected:
    // Lists groups "g0".."g<n-1>" at the relay, each with `lastSeq`; their pages are empty and
    // move the cursor to the group's current `lastSeq`.
    void listGroups(int n, std::int64_t lastSeq) {
        relay.groups.clear();
        for (int i = 0; i < n; ++i) {
            // Newest first in the engine's list.
            Json record = groupRecord("g" + std::to_string(i), 2000 - i, "owner-device");
            record["lastSeq"] = lastSeq;
            relay.groups.push_back(record);
        }
        relay.pages = [this](const std::string& groupId, std::int64_t after, std::int64_t) {
            std::int64_t next = after;
            for (const Json& g : relay.groups) {
                if (g["groupId"] == groupId)
                    next = std::max(after, g["lastSeq"].get<std::int64_t>());
            }
            return Json{{"messages", Json::array()}, {"nextCursor", next}, {"hasMore", false}};
        };
    }
    void setLastSeq(const std::string& groupId, std::int64_t seq) {
        for (Json& g : relay.groups) {
            if (g["groupId"] == groupId) g["lastSeq"] = seq;
        }
    }
    int pageRequests(const std::string& groupId) const {
        const QByteArray prefix = QByteArray::fromStdString("/v1/groups/" + groupId + "/messages?");
        int n = 0;
        for (const auto& r : relay.http.requests()) n += r.target.startsWith(prefix) ? 1 : 0;
        return n;
    }
    std::vector<int> pageCounts(int n) const {
        std::vector<int> counts;
        for (int i = 0; i < n; ++i) counts.push_back(pageRequests("g" + std::to_string(i)));
        return counts;
    }
    int listRequests() const { return relay.count("GET /v1/groups"); }
    void poll() { finish(engine->pollMessageNotifications()); }
    Group listed(const std::string& groupId) const {
        for (const Group& g : engine->groups()) {
            if (g.groupId == groupId) return g;
        }
        ADD_FAILURE() << groupId << " is not listed";
        return Group{};
    }
    // Every group's watch is healthy and has its answers.
    bool watchesHealthy() const {
        for (const Group& g : engine->groups()) {
            const GroupWatch* w = engine->watchFor(g.storageId());
            if (!w || !w->healthy() || w->awaitingState()) return false;
        }
        return true;
    }
    std::string describeWatches() const {
        std::string text;
        for (const Group& g : engine->groups()) {
            const GroupWatch* w = engine->watchFor(g.storageId());
            text += g.groupId + (w ? (w->connected() ? " connected" : " idle") : " none") +
                    (w && w->retryScheduled() ? " retrying" : "") + "; ";
        }
        return text + " frames " +
               std::to_string(const_cast<FakeRelay&>(relay).watches.connections().size());
    }
    // No watch opening and nothing else asked of the relay in flight (a policy refresh too:
    // virtual time that ran past one unanswered let the policy expire under load).
    bool settled() const {
        for (const Group& g : engine->groups()) {
            const GroupWatch* w = engine->watchFor(g.storageId());
            if (w && w->opening()) return false;
        }
        return quiet();
    }
    // Moves virtual time in steps short enough for the loopback exchanges started on the way.
    void advance(std::chrono::milliseconds total) {
        for (auto left = total; left > 0ms;) {
            const auto step = std::min<std::chrono::milliseconds>(left, 500ms);
            ASSERT_TRUE(waitFor([&] { return settled(); }));
            clock.advance(step);
            left -= step;
        }
        ASSERT_TRUE(waitFor([&] { return settled(); }));
    }
    // Moves virtual time in steps that let the watches' polls be answered in between.
    void advanceWatched(std::chrono::milliseconds total) {
        for (auto left = total; left > 0ms;) {
            const auto step = std::min<std::chrono::milliseconds>(left, 1s);
            clock.advance(step);
            left -= step;
            ASSERT_TRUE(waitFor([&] { return settled(); }));
            ASSERT_TRUE(waitFor([&] { return watchesHealthy(); }))
                << clock.monotonicMs() << " " << describeWatches();
        }
    }
    // Starts online with watches that have all answered.
    void startWatched() {
        relay.watchVersion = 1;
        startOnline();
        ASSERT_TRUE(settle());
        ASSERT_TRUE(waitFor([&] { return watchesHealthy(); }));
        ASSERT_EQ(engine->watchCount(), engine->groups().size());
    }
};

// Each poll syncs at most two groups with news, going on where the last one stopped; groups whose
// last sequence number is not above the stored cursor are passed over.
TEST_F(WatchPollTest, FiveGroupsWithNewsAreSyncedTwoPerPollInTurn) {
    listGroups(5, 1);
    startOnline();
    ASSERT_TRUE(settle());
    ASSERT_EQ(pageCounts(5), (std::vector<int>{0, 0, 0, 0, 0}));
    poll();
    EXPECT_EQ(pageCounts(5), (std::vector<int>{1, 1, 0, 0, 0}));
    setLastSeq("g0", 2);  // news again in the first group: its turn comes after the others'
    poll();
    EXPECT_EQ(pageCounts(5), (std::vector<int>{1, 1, 1, 1, 0}));
    poll();
    EXPECT_EQ(pageCounts(5), (std::vector<int>{2, 1, 1, 1, 1}));
    poll();
    EXPECT_EQ(pageCounts(5), (std::vector<int>{2, 1, 1, 1, 1}));
    EXPECT_EQ(engine->pollFailures(), 0);
}

TEST_F(WatchPollTest, TheOpenGroupIsLeftToItsSessionOnlyWhileItsSocketIsOpen) {
    listGroups(1, 0);
    // The session's ticket waits until the relay is told to answer it.
    const std::string ticket = "GET /v1/groups/g0/participation";
    relay.hold.insert(ticket);
    startOnline();
    ASSERT_TRUE(settle());
    EXPECT_NO_THROW(
        finish(engine->store().saveKey(listed("g0"), SecretBytes(Bytes(32, 0x31)))).result());
    finish(engine->openGroup(listed("g0")));
    ASSERT_TRUE(waitFor([&] { return relay.heldCount(ticket) == 1; }));
    std::int64_t seq = 0;
    for (const bool connected : {false, true}) {
        if (connected) {
            relay.resume(ticket);
            ASSERT_TRUE(waitFor([&] {
                return engine->peerSession() && engine->peerSession()->socketOpen() && quiet();
            }));
        } else {
            ASSERT_FALSE(engine->peerSession()->socketOpen());
        }
        setLastSeq("g0", ++seq);
        const int before = pageRequests("g0");
        poll();
        ASSERT_TRUE(waitFor([&] { return !engine->reconnecting(); }));
        EXPECT_EQ(pageRequests("g0") - before, connected ? 0 : 1) << connected;
    }
}

// Failed polls (here the sync of a group with news) wait 30, 60, 120, then 240 s; a poll that
// succeeds ends the back-off.
TEST_F(WatchPollTest, FailedPollsBackOffAndASuccessResets) {
    listGroups(1, 1);
    // A policy that outlasts the test: its refresh would run into the 15 s steps as well.
    ClientPolicy lasting = PolicySigner::policyAt(clock.nowMs());
    lasting.expiresAt = lasting.issuedAt + 900'000;
    relay.policy = lasting;
    startOnline();
    ASSERT_TRUE(settle());
    const std::string page = "GET /v1/groups/g0/messages?after=0&limit=100";
    relay.answers[page] = {500, FakeRelay::errorBody("internal", "down")};
    // The periodic poll runs every 15 s; record when each one reached the relay.
    std::vector<std::int64_t> polledAt;
    for (int tick = 1; tick <= 48; ++tick) {
        if (tick == 47) relay.answers.erase(page);
        const int before = listRequests();
        const int failures = engine->pollFailures();
        clock.advance(15s);
        const bool polled = engine->polling();
        // The minute's health check probes the relay as well; both have their answers before the
        // next step.
        ASSERT_TRUE(waitFor([&] { return !engine->polling() && !engine->healthChecking(); }))
            << tick;
        if (!polled) continue;
        EXPECT_EQ(listRequests(), before + 1) << tick;
        polledAt.push_back(clock.monotonicMs() / 1000);
        if (tick < 47) {
            EXPECT_EQ(*engine->pollBackoffUntil() - clock.monotonicMs(),
                      15'000 << std::min(failures + 1, 4))
                << tick;
        }
    }
    EXPECT_EQ(polledAt, (std::vector<std::int64_t>{15, 45, 105, 225, 465, 705, 720}));
    EXPECT_EQ(engine->pollFailures(), 0);
    EXPECT_FALSE(engine->pollBackoffUntil().has_value());
}

TEST_F(WatchPollTest, ANetworkResetEndsTheBackOff) {
    startOnline();
    ASSERT_TRUE(settle());
    relay.answers["GET /v1/groups"] = {500, FakeRelay::errorBody("internal", "down")};
    poll();
    ASSERT_EQ(engine->pollFailures(), 1);
    ASSERT_TRUE(engine->pollBackoffUntil().has_value());
    network.send(true);
    network.send(false);
    clock.advance(750ms);
    EXPECT_EQ(engine->pollFailures(), 0);
    EXPECT_FALSE(engine->pollBackoffUntil().has_value());
}

// A watch that opens again after a loss shows the relay answering again: its state ends the
// back-off of the poll that failed while the relay was away, so that the news it reports are not
// held back for up to 240 s.
TEST_F(WatchPollTest, AWatchThatIsBackEndsThePollBackOff) {
    listGroups(1, 0);
    startWatched();
    advanceWatched(16s);  // past the spacing of group-list requests
    const std::string id = listed("g0").storageId();
    relay.answers["GET /v1/groups"] = {500, FakeRelay::errorBody("internal", "down")};
    relay.watches.open("g0").front()->close();
    ASSERT_TRUE(waitFor([&] { return !engine->watchFor(id)->healthy(); }));
    clock.advance(250ms);  // the poll that the loss asks for reads the list, which fails
    ASSERT_TRUE(waitFor([&] { return engine->pollFailures() == 1 && !engine->polling(); }));
    ASSERT_TRUE(engine->pollBackoffUntil().has_value());

    relay.answers.erase("GET /v1/groups");
    clock.advance(2s);  // the watch opens again and is answered
    ASSERT_TRUE(waitFor([&] { return watchesHealthy(); })) << describeWatches();
    ASSERT_TRUE(waitFor([&] { return !engine->pollBackoffUntil().has_value(); }));
    EXPECT_EQ(engine->pollFailures(), 1);
}

// When a poll reads the group list: never while every group is watched healthily and the list is
// fresh; with a gap in the watches at most every 15 s; without watches every time.
TEST_F(WatchPollTest, TheGroupListIsReadOnlyWhenWatchesDoNotCoverIt) {
    listGroups(2, 0);
    startWatched();
    int lists = listRequests();
    poll();
    EXPECT_EQ(listRequests(), lists) << "healthy and fresh";

    // A group's watch falls silent: its retry gets no answer.
    relay.answerWatches = false;
    relay.watches.open("g0").front()->close();
    ASSERT_TRUE(waitFor([&] { return !engine->watchFor(listed("g0").storageId())->healthy(); }));
    poll();
    EXPECT_EQ(listRequests(), lists) << "a gap, the last request under 15 s ago";
    advance(15s);  // the periodic poll
    EXPECT_EQ(listRequests(), lists + 1) << "a gap, 15 s later";
    ASSERT_TRUE(waitFor([&] { return engine->watchCount() == 2; }));
    lists = listRequests();
    poll();
    EXPECT_EQ(listRequests(), lists) << "a gap, just asked";

    relay.watchVersion = 0;
    advance(15s);
    ASSERT_FALSE(engine->watchSupported());
    EXPECT_EQ(engine->watchCount(), 0u);
    for (int i = 0; i < 2; ++i) {
        lists = listRequests();
        poll();
        EXPECT_EQ(listRequests(), lists + 1) << "no watches";
    }
}

// While every group is watched healthily and the list is fresh, the periodic polls never read the
// list; renewing a watch at the end of its lease leaves a gap, and the poll after it reads the
// list.
TEST_F(WatchPollTest, HealthyWatchesSpareTheGroupList) {
    listGroups(1, 0);
    startWatched();
    const int lists = listRequests();
    advanceWatched(890s);
    EXPECT_EQ(listRequests(), lists);
    advance(6s);  // the lease ends 5 s early, at 895 s
    EXPECT_EQ(listRequests(), lists + 1);
    ASSERT_TRUE(waitFor([&] { return watchesHealthy(); }));
}

// A watch that ends with "group_left" or "watch_removed" takes the group's watch and presence
// with it; any other end leaves both and only brings a poll 250 ms later.
TEST_F(WatchPollTest, HowAWatchEnds) {
    struct Case {
        const char* type;
        bool dropped;
    };
    const std::vector<Case> cases = {
        {"group_left", true}, {"watch_removed", true}, {"relay_restarting", false}};
    listGroups(2, 0);
    startWatched();
    // Past the first 15 s, so that a poll with a gap in the watches reads the list.
    advanceWatched(16s);
    for (const Case& c : cases) {
        const Group g0 = listed("g0");
        const Group g1 = listed("g1");
        ASSERT_TRUE(waitFor([&] { return watchesHealthy(); })) << c.type;
        ASSERT_EQ(engine->onlineCountForGroup(g0), 2) << c.type;
        const GroupWatch* before = engine->watchFor(g0.storageId());
        const int lists = listRequests();
        relay.watches.open("g0").front()->send(Json{{"type", c.type}});
        ASSERT_TRUE(waitFor([&] {
            return !engine->watchFor(g0.storageId()) || !before->healthy();
        })) << c.type;
        EXPECT_EQ(engine->watchFor(g0.storageId()) == nullptr, c.dropped) << c.type;
        EXPECT_EQ(engine->onlineCountForGroup(g0).has_value(), !c.dropped) << c.type;
        EXPECT_EQ(engine->onlineCountForGroup(g1), 2) << c.type;
        clock.advance(249ms);
        drainPostedEvents();
        EXPECT_EQ(listRequests(), lists) << c.type;
        clock.advance(1ms);
        // The poll reads the list, which brings the group's watch back.
        ASSERT_TRUE(waitFor([&] { return listRequests() == lists + 1; })) << c.type;
        ASSERT_TRUE(waitFor([&] { return engine->watchCount() == 2; })) << c.type;
        clock.advance(2s);  // a watch that was only lost opens again after 2 s
        advanceWatched(16s);
    }
}

// A message announced on a group's watch is synced through the watch's state and the poll that
// follows it, before the periodic poll; a new key epoch refreshes the group's members.
TEST_F(WatchPollTest, AnAnnouncedChangeReachesTheEngineThroughTheWatch) {
    listGroups(2, 0);
    startWatched();
    clock.advance(250ms);  // the polls that the first states asked for
    ASSERT_TRUE(waitFor([&] { return !engine->reconnecting(); }));
    const int pages = pageRequests("g1");
    const int records = relay.count("GET /v1/groups/g1");
    const int lists = listRequests();

    setLastSeq("g1", 3);
    relay.groups[1]["keyEpoch"] = 2;
    relay.announce("g1");
    const GroupWatch* watch = engine->watchFor(listed("g1").storageId());
    ASSERT_TRUE(waitFor([&] { return watch->pollScheduled(); }));
    clock.advance(2750ms);  // the watch's poll, 3 s after its first
    ASSERT_TRUE(waitFor([&] { return listed("g1").lastSeq == 3; }));
    EXPECT_EQ(listed("g1").keyEpoch, 2);
    ASSERT_TRUE(waitFor([&] { return relay.count("GET /v1/groups/g1") == records + 1; }));
    // The state's handling ends with a poll 250 ms later, which syncs the group.
    for (int step = 0; step < 20 && pageRequests("g1") == pages; ++step) {
        clock.advance(250ms);
        runEventLoopUntil([&] { return pageRequests("g1") > pages; }, 500ms);
    }
    EXPECT_EQ(pageRequests("g1"), pages + 1);
    EXPECT_LT(clock.monotonicMs(), 15'000);
    EXPECT_EQ(listRequests(), lists);
}

}  // namespace
}  // namespace lumavine::test
