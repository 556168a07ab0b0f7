// GroupWatch against a loopback relay's watch socket, on virtual time: openings, the frames it
// accepts and refuses, leases, poll spacing, the retry ladder, the quota back-off and losses.
#include "app/engine/group_watch.h"

#include <gtest/gtest.h>

#include <QTcpSocket>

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

constexpr const char* kGroup = "group/one";
constexpr std::int64_t kObservedAt = 1'700'000'000'000;

class GroupWatchTest : public ::testing::Test {
protected:
    GroupWatchTest() {
        relay.onOpen = [this](Connection& c) {
            if (answerOpen) c.send(state(0));
        };
        relay.onFrame = [this](Connection& c, const Json& frame) {
            if (answerPolls && frame.value("type", "") == "watch_poll") {
                c.send(state(frame["requestId"].get<std::int64_t>()));
            }
        };
    }

    ~GroupWatchTest() override {
        if (watch) watch->stop();
        watch.reset();
        api->close();
        clock.advance(1min);
        drainPostedEvents();
    }

    std::shared_ptr<ApiClient> makeApi() { return test::directApiClient(http.origin(), &clock); }

    // A state the relay sends: the group summary with a lease of `leaseMs`.
    Json state(std::int64_t requestId, const std::string& groupId = kGroup) const {
        return Json{
            {"type", "watch_state"},
            {"requestId", requestId},
            {"expiresAt", kObservedAt + leaseMs},
            {"group", {{"groupId", groupId}, {"presenceObservedAt", kObservedAt}, {"lastSeq", 4}}}};
    }

    void makeWatch() {
        watch = GroupWatch::create(
            {.client = api,
             .groupId = kGroup,
             .clock = &clock,
             .isCurrent = [this] { return wanted; },
             .onState = [this](
                            Json group,
                            std::int64_t polledAt) { return record(std::move(group), polledAt); },
             .onLost = [this](std::optional<std::string> reason) { losses.push_back(reason); },
             .pollInterval = pollInterval});
    }

    QCoro::Task<void> record(Json group, std::int64_t polledAt) {
        states.emplace_back(std::move(group), polledAt);
        if (failHandler) throw std::runtime_error("handler failed");
        co_return;
    }

    // Starts the watch and waits for its connection and the relay's first state.
    void connect() {
        if (!watch) makeWatch();
        const std::size_t before = states.size();
        watch->start();
        ASSERT_TRUE(test::runEventLoopUntil([&] { return states.size() > before; }))
            << "losses " << losses.size() << " requests " << http.requests().size()
            << " connections " << relay.connections().size();
        ASSERT_TRUE(watch->connected());
    }
    bool waitLosses(std::size_t n) {
        return test::runEventLoopUntil([&] { return losses.size() >= n; });
    }
    bool waitOpenings(int n) {
        return test::runEventLoopUntil([&] { return relay.openedFor(kGroup) >= n; });
    }

    VirtualClock clock;
    test::LoopbackHttpServer http;
    test::LoopbackWatchServer relay{http};
    std::shared_ptr<ApiClient> api = makeApi();
    std::shared_ptr<GroupWatch> watch;
    bool answerOpen = true;
    bool answerPolls = true;
    bool wanted = true;
    bool failHandler = false;
    std::int64_t leaseMs = 600'000;
    std::chrono::milliseconds pollInterval = 15s;
    std::vector<std::pair<Json, std::int64_t>> states;
    std::vector<std::optional<std::string>> losses;
};

TEST_F(GroupWatchTest, OpensOnTheGroupsWatchPathAndHandsOverTheState) {
    connect();
    EXPECT_EQ(relay.connections().front().path, "/v1/groups/group%2Fone/watch");
    EXPECT_EQ(states[0].first["lastSeq"], 4);
    EXPECT_EQ(states[0].second, 0);
    EXPECT_TRUE(watch->healthy());
    wanted = false;
    EXPECT_FALSE(watch->healthy());
    wanted = true;
    // The periodic poll asks with request id 1 and the answer carries that poll's time.
    clock.advance(15s);
    ASSERT_TRUE(test::runEventLoopUntil([&] { return states.size() == 2; }));
    EXPECT_EQ(relay.connections().front().polls(), std::vector<std::int64_t>{1});
    EXPECT_EQ(states[1].second, 15'000);
    watch->stop();
    EXPECT_FALSE(watch->healthy());
    ASSERT_TRUE(test::runEventLoopUntil([&] { return relay.connections().front().closed; }));
    EXPECT_TRUE(losses.empty());
    EXPECT_FALSE(watch->retryScheduled());
}

TEST_F(GroupWatchTest, WithoutTheUnaskedStateTheConnectionEndsAfterTenSecondsAndRetriesAfterTwo) {
    answerOpen = false;
    makeWatch();
    watch->start();
    ASSERT_TRUE(test::runEventLoopUntil([&] { return watch->connected(); }));
    clock.advance(9999ms);
    EXPECT_TRUE(losses.empty());
    clock.advance(1ms);
    ASSERT_EQ(losses.size(), 1u);
    EXPECT_EQ(losses[0], std::nullopt);
    ASSERT_TRUE(test::runEventLoopUntil([&] { return relay.connections().front().closed; }));
    clock.advance(1999ms);
    EXPECT_TRUE(watch->retryScheduled());
    clock.advance(1ms);
    EXPECT_FALSE(watch->retryScheduled());
    EXPECT_TRUE(waitOpenings(2));
}

// A state that answers another request, names another group, or lacks its times or has times no
// date can hold is ignored: the good state sent after it on the same socket is the only one taken.
TEST_F(GroupWatchTest, StatesThatDoNotAnswerThePendingPollAreIgnored) {
    struct Case {
        const char* name;
        std::function<Json(Json)> spoil;
    };
    const std::vector<Case> cases = {
        {"a later request id", [](Json s) { return s["requestId"] = 1, s; }},
        {"a text request id", [](Json s) { return s["requestId"] = "0", s; }},
        {"a request id with a fraction", [](Json s) { return s["requestId"] = 0.5, s; }},
        {"another group", [](Json s) { return s["group"]["groupId"] = "other", s; }},
        {"no group", [](Json s) { return s.erase("group"), s; }},
        {"no observation time", [](Json s) { return s["group"].erase("presenceObservedAt"), s; }},
        {"an observation time with a fraction",
         [](Json s) { return s["group"]["presenceObservedAt"] = 1.5, s; }},
        {"no expiry", [](Json s) { return s.erase("expiresAt"), s; }},
        {"an observation time before 1970",
         [](Json s) { return s["group"]["presenceObservedAt"] = -1, s; }},
        {"an expiry beyond the range of a date",
         [](Json s) { return s["expiresAt"] = 8640000000000001, s; }},
    };
    for (const Case& c : cases) {
        states.clear();
        losses.clear();
        relay.onOpen = [&](Connection& conn) {
            Json bad = c.spoil(state(0));
            if (bad.contains("group") && bad["group"].is_object()) bad["group"]["lastSeq"] = 99;
            conn.send(bad);
            conn.send(state(0));
        };
        makeWatch();
        connect();
        ASSERT_TRUE(test::runEventLoopUntil([&] { return !states.empty(); })) << c.name;
        drainPostedEvents();
        ASSERT_EQ(states.size(), 1u) << c.name;
        EXPECT_EQ(states[0].first["lastSeq"], 4) << c.name;
        EXPECT_TRUE(losses.empty()) << c.name;
        watch->stop();
    }
    // An answer to an older poll is ignored as well; the reply timer then ends the connection.
    answerPolls = false;
    states.clear();
    relay.onOpen = [&](Connection& conn) { conn.send(state(0)); };
    makeWatch();
    connect();
    clock.advance(15s);
    Connection& conn = relay.connections().back();
    ASSERT_TRUE(test::runEventLoopUntil([&] { return conn.polls().size() == 1; }));
    conn.send(state(0));
    conn.send(state(1, "other"));
    clock.advance(9999ms);
    drainPostedEvents();
    EXPECT_EQ(states.size(), 1u);
    EXPECT_TRUE(losses.empty());
    clock.advance(1ms);
    EXPECT_EQ(losses.size(), 1u);
}

// Frames the watch cannot take end the connection without a reason; events other than a state or
// a change end it with their type as the reason.
TEST_F(GroupWatchTest, FramesAndEventsThatEndTheConnection) {
    const auto padded = [this](qsizetype chars) {
        Json s = state(0);
        s["group"]["pad"] = "";
        const qsizetype bare = QString::fromStdString(compactJson(s)).size();
        s["group"]["pad"] = std::string(static_cast<std::size_t>(chars - bare), 'x');
        return QString::fromStdString(compactJson(s));
    };
    struct Case {
        const char* name;
        std::function<void(const Connection&)> send;
        bool ends;
        std::optional<std::string> reason;
    };
    const std::vector<Case> cases = {
        {"32,768 characters", [&](const Connection& c) { c.sendText(padded(32'768)); }, false, {}},
        {"32,769 characters", [&](const Connection& c) { c.sendText(padded(32'769)); }, true, {}},
        {"not JSON", [](const Connection& c) { c.sendText("{\"type\":"); }, true, {}},
        {"a JSON array", [](const Connection& c) { c.sendText("[]"); }, true, {}},
        {"a binary frame",
         [](const Connection& c) {
             if (c.socket) c.socket->sendBinaryMessage("{}");
         },
         true,
         {}},
        {"watch_removed",
         [](const Connection& c) {
             c.send({{"type", "watch_removed"}});
         },
         true, "watch_removed"},
        {"group_left",
         [](const Connection& c) {
             c.send({{"type", "group_left"}});
         },
         true, "group_left"},
        {"a type that is no text",
         [](const Connection& c) {
             c.send({{"type", 5}});
         },
         true,
         {}},
        {"the server closes", [](const Connection& c) { c.close(); }, true, {}},
    };
    answerOpen = false;
    for (const Case& c : cases) {
        states.clear();
        losses.clear();
        relay.onOpen = [&](Connection& conn) { c.send(conn); };
        makeWatch();
        watch->start();
        if (c.ends) {
            ASSERT_TRUE(waitLosses(1)) << c.name;
            EXPECT_EQ(losses[0], c.reason) << c.name;
            EXPECT_TRUE(states.empty()) << c.name;
            EXPECT_TRUE(watch->retryScheduled()) << c.name;
        } else {
            ASSERT_TRUE(test::runEventLoopUntil([&] { return !states.empty(); })) << c.name;
            EXPECT_TRUE(losses.empty()) << c.name;
        }
        watch->stop();
    }
}

TEST_F(GroupWatchTest, AnUpgradeEventBlocksTheClientAndTellsIt) {
    int told = 0;
    api->setOnUpgradeRequired([&](const UpgradeRequiredException& block) {
        told += 1;
        EXPECT_FALSE(block.recoverable());
    });
    relay.onOpen = [](Connection& c) { c.send({{"type", "client_upgrade_required"}}); };
    makeWatch();
    watch->start();
    ASSERT_TRUE(waitLosses(1));
    EXPECT_EQ(losses[0], "client_upgrade_required");
    EXPECT_EQ(told, 1);
    ASSERT_NE(api->participationBlock(), nullptr);
    EXPECT_EQ(api->participationBlock()->message(), UpgradeRequiredException::kUpdateMessage);
}

TEST_F(GroupWatchTest, AFailingStateHandlerEndsTheConnection) {
    failHandler = true;
    makeWatch();
    watch->start();
    ASSERT_TRUE(waitLosses(1));
    EXPECT_EQ(states.size(), 1u);
    EXPECT_FALSE(watch->connected());
}

// A lease of 60 s, renewed by polls that do not lengthen it, renews the connection 55 s after the
// first poll was sent, at once.
TEST_F(GroupWatchTest, ALeaseRenewsTheConnectionFiveSecondsEarlyWithoutBackOff) {
    leaseMs = 60'000;
    connect();
    for (std::size_t polls = 1; polls <= 3; ++polls) {
        clock.advance(15s);
        ASSERT_TRUE(test::runEventLoopUntil([&] { return states.size() == polls + 1; }));
    }
    clock.advance(9999ms);
    EXPECT_TRUE(losses.empty());
    clock.advance(1ms);
    ASSERT_EQ(losses.size(), 1u);
    clock.advance(1ms);
    EXPECT_FALSE(watch->retryScheduled());
    EXPECT_TRUE(waitOpenings(2));
    EXPECT_EQ(watch->retryAttempts(), 0);
}

// A lease ends at its last millisecond: an answer that comes then is refused, and so is a poll
// due then. The connection opens at 0 and polls every 3 s; the relay's state answers the opening
// at 2999 ms with a lease ending at `leaseEnd`.
TEST_F(GroupWatchTest, ALeaseEndsAtItsLastMillisecond) {
    struct Case {
        std::int64_t leaseEnd;
        std::size_t states;
        std::vector<std::int64_t> polls;
    };
    const std::vector<Case> cases = {
        {2'999, 0, {}},   // the answer comes as the lease ends
        {3'000, 1, {}},   // the poll is due as the lease ends
        {3'001, 1, {1}},  // a millisecond left: the poll goes out
    };
    answerOpen = false;
    answerPolls = false;
    pollInterval = 3s;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.leaseEnd);
        watch.reset();
        states.clear();
        losses.clear();
        const std::int64_t start = clock.monotonicMs();
        makeWatch();
        watch->start();
        ASSERT_TRUE(test::runEventLoopUntil([&] { return watch->connected(); }));
        Connection& conn = relay.connections().back();
        clock.advance(2'999ms);
        leaseMs = c.leaseEnd;
        conn.send(state(0));
        ASSERT_TRUE(test::runEventLoopUntil([&] { return !states.empty() || !losses.empty(); }));
        clock.advance(1ms);
        ASSERT_EQ(clock.monotonicMs() - start, 3'000);
        EXPECT_FALSE(watch->connected());
        ASSERT_TRUE(test::runEventLoopUntil([&] { return conn.closed; }));
        EXPECT_EQ(states.size(), c.states);
        EXPECT_EQ(conn.polls(), c.polls);
        watch->stop();
    }
}

// A connection that lived 10 s with an accepted state starts the back-off again at 2 s; one that
// lived a millisecond less goes on along the ladder (2 s, 4 s, then 8 s).
TEST_F(GroupWatchTest, ALastingConnectionStartsTheBackOffAgain) {
    struct Case {
        std::chrono::milliseconds lived;
        std::chrono::milliseconds retry;
    };
    const std::vector<Case> cases = {{9'999ms, 8s}, {10'000ms, 2s}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lived.count());
        watch.reset();
        losses.clear();
        makeWatch();
        watch->start();
        // Two connections the relay ends as soon as they are answered.
        for (const std::chrono::milliseconds backOff : {2s, 4s}) {
            ASSERT_TRUE(test::runEventLoopUntil([&] { return watch->healthy(); }));
            relay.connections().back().close();
            ASSERT_TRUE(waitLosses(losses.size() + 1));
            clock.advance(backOff);
        }
        ASSERT_EQ(watch->retryAttempts(), 2);
        ASSERT_TRUE(test::runEventLoopUntil([&] { return watch->healthy(); }));
        clock.advance(c.lived);
        relay.connections().back().close();
        ASSERT_TRUE(waitLosses(3));
        clock.advance(c.retry - 1ms);
        EXPECT_TRUE(watch->retryScheduled());
        clock.advance(1ms);
        EXPECT_FALSE(watch->retryScheduled());
        watch->stop();
    }
}

// A lease shorter than the margin, or an expiry at or before the observation, would renew at once
// again and again: a connection that did not live 10 s backs off instead.
TEST_F(GroupWatchTest, ShortLeasesBackOffInsteadOfReconnectingAtOnce) {
    for (const std::int64_t lease : {3'000, 0, -5'000}) {
        leaseMs = lease;
        losses.clear();
        makeWatch();
        const int opened = relay.openedFor(kGroup);
        watch->start();
        std::int64_t delay = 2'000;
        for (std::size_t round = 1; round <= 3; ++round, delay *= 2) {
            ASSERT_TRUE(test::runEventLoopUntil([&] {
                return losses.size() == round || watch->healthy();
            })) << lease;
            if (losses.size() < round) clock.advance(1ms);  // the lease timer of 1 ms
            ASSERT_EQ(losses.size(), round) << lease;
            EXPECT_TRUE(watch->retryScheduled()) << lease << " round " << round;
            clock.advance(std::chrono::milliseconds(delay - 1));
            EXPECT_TRUE(watch->retryScheduled()) << lease << " round " << round;
            clock.advance(1ms);
            EXPECT_FALSE(watch->retryScheduled()) << lease << " round " << round;
            ASSERT_TRUE(waitOpenings(opened + static_cast<int>(round) + 1)) << lease;
        }
        watch->stop();
    }
}

TEST_F(GroupWatchTest, TwoChangesGiveOnePollAndPollsStayThreeSecondsApart) {
    relay.onOpen = [this](Connection& c) {
        c.send({{"type", "watch_changed"}});
        c.send({{"type", "watch_changed"}});
        c.send(state(0));
    };
    connect();
    clock.advance(250ms);
    clock.advance(2749ms);
    drainPostedEvents();
    clock.advance(1ms);
    ASSERT_TRUE(test::runEventLoopUntil([&] { return states.size() == 2; }));
    EXPECT_EQ(states[1].second, 3'000);
    clock.advance(11'999ms);
    drainPostedEvents();
    EXPECT_EQ(relay.connections().front().polls(), std::vector<std::int64_t>{1});
}

// A change announced while a poll waits may be newer than the answer: one more poll follows.
TEST_F(GroupWatchTest, AChangeDuringAPendingPollIsPolledAgain) {
    answerPolls = false;
    connect();
    clock.advance(15s);
    Connection& conn = relay.connections().front();
    ASSERT_TRUE(test::runEventLoopUntil([&] { return conn.polls().size() == 1; }));
    // The change arrives and its 250 ms pass while the poll still waits.
    const std::size_t timers = clock.pendingTimers();
    conn.send({{"type", "watch_changed"}});
    ASSERT_TRUE(test::runEventLoopUntil([&] { return clock.pendingTimers() > timers; }));
    clock.advance(250ms);
    conn.send(state(1));
    ASSERT_TRUE(test::runEventLoopUntil([&] { return states.size() == 2; }));
    clock.advance(3s);
    ASSERT_TRUE(test::runEventLoopUntil([&] { return conn.polls().size() == 2; }));
}

TEST_F(GroupWatchTest, FailedOpeningsWaitAlongTheRetryLadder) {
    http.onUpgrade = nullptr;  // the relay answers the opening as a plain request
    makeWatch();
    watch->start();
    const std::vector<std::int64_t> seconds = {2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
    for (std::size_t i = 0; i < seconds.size(); ++i) {
        ASSERT_TRUE(waitLosses(i + 1)) << i;
        EXPECT_EQ(losses[i], std::nullopt);
        clock.advance(std::chrono::milliseconds(seconds[i] * 1000 - 1));
        EXPECT_TRUE(watch->retryScheduled()) << seconds[i];
        clock.advance(1ms);
        EXPECT_FALSE(watch->retryScheduled()) << seconds[i];
    }
    EXPECT_TRUE(waitLosses(seconds.size() + 1));
}

TEST_F(GroupWatchTest, AQuotaBackOffHoldsTheNextOpening) {
    connect();
    http.onRequest = [](const auto&, auto respond) {
        respond(503, R"({"error":{"code":"storage_quota_exceeded","retryAfterSeconds":600}})");
    };
    SharedTask<Json> refused(api->request("POST", "/v1/groups/x/messages", Json::object()));
    ASSERT_TRUE(test::runEventLoopUntil([&] { return refused.isDone(); }));
    ASSERT_EQ(api->quotaRetryAfter(), 600s);
    relay.connections().front().close();
    ASSERT_TRUE(waitLosses(1));
    clock.advance(599'999ms);
    EXPECT_TRUE(watch->retryScheduled());
    clock.advance(1ms);
    EXPECT_FALSE(watch->retryScheduled());
    EXPECT_TRUE(waitOpenings(2));
}

TEST_F(GroupWatchTest, AWatchNoLongerWantedNeitherOpensNorRetries) {
    wanted = false;
    makeWatch();
    watch->start();
    drainPostedEvents();
    EXPECT_FALSE(watch->connected());
    wanted = true;
    connect();
    wanted = false;
    relay.connections().front().close();
    ASSERT_TRUE(test::runEventLoopUntil([&] { return !watch->connected(); }));
    EXPECT_FALSE(watch->retryScheduled());
    // The periodic poll of a watch that is no longer wanted stops it.
    wanted = true;
    connect();
    wanted = false;
    clock.advance(15s);
    EXPECT_TRUE(watch->stopped());
}

}  // namespace
}  // namespace lumavine
