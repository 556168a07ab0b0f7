/*
 * Drives a GroupPresence through a virtual clock and checks what it counts, when each count ends
 * and how often it tells its owner. Reports go in through accept with a replace flag and a request
 * time; a usable one becomes a lease that ends by the clock alone, so the tests step to one
 * millisecond before an end and then across it. The fixture's callback counts notifications, and
 * the totals run on through a test: each expected number includes the calls before it. The pending
 * timers of the clock show whether the presence left anything armed behind it.
 */
#include "app/engine/group_presence.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/async/virtual_clock.h"

namespace lumavine {
namespace {

using namespace std::chrono_literals;

// These keys alone tell the groups apart in a report: summary gives each of them the same groupId,
// "g", and their counts still stay separate.
const std::string kGroup = "https://relay.example.org|group-a";
const std::string kOther = "https://relay.example.org|group-b";

// The values come in as Json, not as integers, so that a case can pass a string, a null or a
// floating-point number where a whole number belongs.
Json summary(Json count, Json ttl, Json observedAt) {
    return Json{{"groupId", "g"},
                {"onlineCount", std::move(count)},
                {"presenceTtlMs", std::move(ttl)},
                {"presenceObservedAt", std::move(observedAt)}};
}

class GroupPresenceTest : public ::testing::Test {
protected:
    // The engine starts well after the clock's own start: `now` counts from the presence's making.
    GroupPresenceTest() : clock_(1'700'000'000'000, 7'000), presence_(clock_) {
        presence_.setChangeCallback([this] { ++notifications_; });
    }

    void advance(std::chrono::milliseconds step) { clock_.advance(step); }

    // Must stay declared before presence_, which is built from it and has to be destroyed first.
    VirtualClock clock_;
    GroupPresence presence_;
    int notifications_ = 0;
};

TEST_F(GroupPresenceTest, TheClockCountsFromTheMakingOfThePresence) {
    EXPECT_EQ(presence_.now(), 0);
    advance(1'500ms);
    EXPECT_EQ(presence_.now(), 1'500);
}

// How long a lease lasts for a ttl and the age of the report when it is accepted.
struct LeaseCase {
    std::int64_t ttlMs;
    std::int64_t ageMs;  // now - request time; negative for a request time in the future
    std::optional<std::int64_t> leaseMs;  // none: no lease at all
};

class LeaseLength : public GroupPresenceTest, public ::testing::WithParamInterface<LeaseCase> {};

// Takes the 120'000 ttl at age 30'000 as follows: the report is accepted at 100'000 with request
// time 70'000, the ttl is cut to 90'000, and 90'000 - 30'000 leaves 60'000. The count is still
// there at 159'999 and gone at 160'000.
TEST_P(LeaseLength, TheLeaseEndsAtItsExactEndWithOneNotification) {
    const LeaseCase c = GetParam();
    // Leaves room behind the present for old reports: a request 89'999 ms ago still has a positive
    // time. Only the 500'000 row goes below zero, to -400'000.
    advance(100s);
    presence_.accept({{kGroup, summary(7, c.ttlMs, 1'000)}}, true, presence_.now() - c.ageMs);
    // An accept notifies once even when the report is already over and leaves no lease.
    EXPECT_EQ(notifications_, 1);
    if (!c.leaseMs) {
        EXPECT_EQ(presence_.countFor(kGroup), std::nullopt);
        EXPECT_EQ(clock_.pendingTimers(), 0u);
        return;
    }
    // For a lease of 1 ms this advances by zero, so the count is read at the moment of acceptance.
    advance(std::chrono::milliseconds(*c.leaseMs - 1));
    EXPECT_EQ(presence_.countFor(kGroup), 7);
    EXPECT_EQ(notifications_, 1);
    advance(1ms);
    EXPECT_EQ(presence_.countFor(kGroup), std::nullopt);
    // The notification comes from the timer during the advance; no call to expire is needed.
    EXPECT_EQ(notifications_, 2);
    EXPECT_EQ(clock_.pendingTimers(), 0u);
    advance(200s);
    EXPECT_EQ(notifications_, 2);
}

INSTANTIATE_TEST_SUITE_P(
    GroupPresence, LeaseLength,
    ::testing::Values(LeaseCase{20'000, 0, 20'000}, LeaseCase{1, 0, 1},
                      LeaseCase{90'000, 0, 90'000}, LeaseCase{120'000, 0, 90'000},  // ttl capped
                      LeaseCase{120'000, 30'000, 60'000},       // 90,000 - 30,000
                      LeaseCase{20'000, 30'000, std::nullopt},  // over before it arrived
                      LeaseCase{30'000, 30'000, std::nullopt},  // ends exactly on arrival
                      LeaseCase{30'001, 30'000, 1},
                      LeaseCase{20'000, -5'000, 20'000},  // age clamped up to 0
                      LeaseCase{200'000, 89'999, 1},
                      LeaseCase{200'000, 500'000, std::nullopt}  // age clamped to 90,000
                      ));

// A report that is not usable removes the group's count, whatever its observation time.
class InvalidReport : public GroupPresenceTest, public ::testing::WithParamInterface<Json> {};

// The second accept does not replace, so the other group keeps its count of 4 and only the
// unusable report can have removed the first one. Each accept notifies once, however many groups
// it carries.
TEST_P(InvalidReport, DropsTheGroupsLease) {
    presence_.accept({{kGroup, summary(3, 60'000, 1'000)}, {kOther, summary(4, 60'000, 1'000)}},
                     true, 0);
    // Without a lease in place first, the check for a missing count below would pass for nothing.
    ASSERT_EQ(presence_.countFor(kGroup), 3);
    presence_.accept({{kGroup, GetParam()}}, false, 0);
    EXPECT_EQ(presence_.countFor(kGroup), std::nullopt);
    EXPECT_EQ(presence_.countFor(kOther), 4);
    EXPECT_EQ(notifications_, 2);
}

Json without(Json object, const char* key) {
    object.erase(key);
    return object;
}

// Each summary here has one field spoilt or missing, and the last two values are no objects at
// all. Counts of 51 and -1 lie just outside the accepted 0 to 50. 2.0 and 2'000.0 are whole in
// value but stored as floating-point numbers, which is enough to refuse them.
INSTANTIATE_TEST_SUITE_P(
    GroupPresence, InvalidReport,
    ::testing::Values(summary(51, 60'000, 2'000), summary(-1, 60'000, 2'000),
                      summary(2.0, 60'000, 2'000), summary("2", 60'000, 2'000),
                      summary(nullptr, 60'000, 2'000), summary(2, 0, 2'000), summary(2, -1, 2'000),
                      summary(2, 1'500.5, 2'000),
                      summary(2, 9'007'199'254'740'992LL, 2'000),  // beyond the safe integers
                      summary(2, 60'000, 0), summary(2, 60'000, 2'000.0),
                      summary(2, 60'000, 8'640'000'000'000'001LL),  // beyond a date
                      without(summary(2, 60'000, 2'000), "presenceObservedAt"),
                      without(summary(2, 60'000, 2'000), "onlineCount"),
                      without(summary(2, 60'000, 2'000), "presenceTtlMs"), Json::array({2}),
                      Json(nullptr)));

// Holds the accepted side of the limits in InvalidReport: one step beyond the largest ttl, count
// or observation time used here is refused there.
TEST_F(GroupPresenceTest, TheEdgesOfTheFieldsAreAccepted) {
    presence_.accept({{kGroup, summary(0, 9'007'199'254'740'991LL, 1)},
                      {kOther, summary(50, 1'000, 8'640'000'000'000'000LL)}},
                     true, 0);
    EXPECT_EQ(presence_.countFor(kGroup), 0);
    EXPECT_EQ(presence_.countFor(kOther), 50);
}

// A second report for a group with a lease of count 5, observed at 10,000, ending at 60,000.
struct SecondReport {
    std::int64_t observedAt;
    int expectedCount;
    // Measured on presence_.now(), not from the second report.
    std::int64_t expectedEndMs;
};

class NewerReport : public GroupPresenceTest, public ::testing::WithParamInterface<SecondReport> {};

// In the 10'001 row the second report is requested at 10'000 and lasts 60'000, so the lease ends
// at 70'000. An ignored report leaves the first end at 60'000 untouched; it does not lengthen the
// lease.
TEST_P(NewerReport, OnlyANewerObservationReplacesTheLease) {
    const SecondReport c = GetParam();
    presence_.accept({{kGroup, summary(5, 60'000, 10'000)}}, true, 0);
    advance(10s);
    presence_.accept({{kGroup, summary(9, 60'000, c.observedAt)}}, true, presence_.now());
    // The second accept notifies even in the rows where its report is ignored.
    EXPECT_EQ(notifications_, 2);
    advance(std::chrono::milliseconds(c.expectedEndMs - 1 - presence_.now()));
    EXPECT_EQ(presence_.countFor(kGroup), c.expectedCount);
    advance(1ms);
    EXPECT_EQ(presence_.countFor(kGroup), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(GroupPresence, NewerReport,
                         ::testing::Values(SecondReport{9'999, 5, 60'000},   // older: ignored
                                           SecondReport{10'000, 5, 60'000},  // equal: ignored
                                           SecondReport{10'001, 9, 70'000}));

TEST_F(GroupPresenceTest, ANewerReportThatCameTooLateDropsTheOlderLease) {
    presence_.accept({{kGroup, summary(5, 60'000, 10'000)}}, true, 0);
    advance(40s);
    // With request time 0 this report is 40'000 ms old against a ttl of 30'000, so it gives no
    // lease. Its observation is newer, though, so the older count goes too, although its own lease
    // would have run until 60'000.
    presence_.accept({{kGroup, summary(9, 30'000, 20'000)}}, true, 0);
    EXPECT_EQ(presence_.countFor(kGroup), std::nullopt);
}

TEST_F(GroupPresenceTest, ReplaceDropsTheGroupsMissingFromTheReports) {
    presence_.accept({{kGroup, summary(1, 60'000, 1'000)}, {kOther, summary(2, 60'000, 1'000)}},
                     true, 0);
    presence_.accept({{kOther, summary(3, 60'000, 1'000)}}, false, 0);
    EXPECT_EQ(presence_.countFor(kGroup), 1);
    presence_.accept({{kOther, summary(3, 60'000, 1'000)}}, true, 0);
    EXPECT_EQ(presence_.countFor(kGroup), std::nullopt);
    EXPECT_EQ(presence_.countFor(kOther), 2);  // same observation: kept as it was
    // An empty set of reports with the replace flag drops every group.
    presence_.accept({}, true, 0);
    EXPECT_EQ(presence_.countFor(kOther), std::nullopt);
    // One for each of the four accepts, including the second, which changed no count.
    EXPECT_EQ(notifications_, 4);
    EXPECT_EQ(clock_.pendingTimers(), 0u);
}

TEST_F(GroupPresenceTest, TheTimerFollowsTheEarliestLeaseEnd) {
    presence_.accept({{kGroup, summary(1, 20'000, 1'000)},
                      {kOther, summary(2, 50'000, 1'000)},
                      {"s|g-c", summary(3, 50'000, 1'000)}},
                     true, 0);
    // One timer serves all three leases, set for the earliest end and armed again for the next.
    EXPECT_EQ(clock_.pendingTimers(), 1u);
    advance(20s);
    EXPECT_EQ(presence_.countFor(kGroup), std::nullopt);
    EXPECT_EQ(presence_.countFor(kOther), 2);
    EXPECT_EQ(notifications_, 2);
    advance(29'999ms);
    EXPECT_EQ(notifications_, 2);
    advance(1ms);  // two leases end together: one notification
    EXPECT_EQ(notifications_, 3);
    EXPECT_EQ(presence_.countFor(kOther), std::nullopt);
    EXPECT_EQ(presence_.countFor("s|g-c"), std::nullopt);
    EXPECT_EQ(clock_.pendingTimers(), 0u);
}

TEST_F(GroupPresenceTest, RemoveDropsOneLeaseAndReArmsTheTimer) {
    presence_.accept({{kGroup, summary(1, 20'000, 1'000)}, {kOther, summary(2, 50'000, 1'000)}},
                     true, 0);
    // Removes the lease that the timer was waiting for. The timer then has to move from 20'000 to
    // 50'000, which the silence up to 49'999 and the notification a millisecond later show.
    presence_.remove(kGroup);
    EXPECT_EQ(notifications_, 2);
    EXPECT_EQ(presence_.countFor(kGroup), std::nullopt);
    presence_.remove(kGroup);  // nothing dropped: no notification
    presence_.remove("s|unknown");
    EXPECT_EQ(notifications_, 2);
    advance(49'999ms);
    EXPECT_EQ(notifications_, 2);
    EXPECT_EQ(presence_.countFor(kOther), 2);
    advance(1ms);
    EXPECT_EQ(notifications_, 3);
    EXPECT_EQ(presence_.countFor(kOther), std::nullopt);
}

TEST_F(GroupPresenceTest, ExpireAloneNotifiesOnlyWhenALeaseEnded) {
    presence_.accept({{kGroup, summary(1, 20'000, 1'000)}}, true, 0);
    presence_.expire();
    EXPECT_EQ(notifications_, 1);
    EXPECT_EQ(presence_.countFor(kGroup), 1);
}

TEST_F(GroupPresenceTest, ClearDropsEverythingAndAlwaysNotifies) {
    presence_.accept({{kGroup, summary(1, 20'000, 1'000)}, {kOther, summary(2, 50'000, 1'000)}},
                     true, 0);
    presence_.clear();
    EXPECT_EQ(presence_.countFor(kGroup), std::nullopt);
    EXPECT_EQ(presence_.countFor(kOther), std::nullopt);
    EXPECT_EQ(clock_.pendingTimers(), 0u);
    // Nothing is left to drop here, yet it notifies: one accept and two clears make three.
    presence_.clear();
    EXPECT_EQ(notifications_, 3);
    // A report after a clear starts afresh, even with an observation seen before.
    presence_.accept({{kGroup, summary(4, 20'000, 1'000)}}, true, presence_.now());
    EXPECT_EQ(presence_.countFor(kGroup), 4);
}

TEST_F(GroupPresenceTest, DisposeStopsForGood) {
    presence_.accept({{kGroup, summary(1, 20'000, 1'000)}}, true, 0);
    presence_.dispose();
    EXPECT_EQ(presence_.countFor(kGroup), std::nullopt);
    EXPECT_EQ(clock_.pendingTimers(), 0u);
    // Adds 100 instead of 1, so a call to a callback set after the dispose would stand out in the
    // final count. That count stays at 1, which also shows that dispose itself does not notify.
    presence_.setChangeCallback([this] { notifications_ += 100; });
    // The observation is newer than the first one, so the report cannot be passed over merely for
    // its age.
    presence_.accept({{kGroup, summary(1, 20'000, 2'000)}}, true, 0);
    EXPECT_EQ(presence_.countFor(kGroup), std::nullopt);
    presence_.remove(kGroup);
    presence_.expire();
    presence_.clear();
    advance(100s);
    EXPECT_EQ(notifications_, 1);
    EXPECT_EQ(clock_.pendingTimers(), 0u);
}

TEST_F(GroupPresenceTest, TheChangeCallbackMayCallBackIn) {
    std::vector<std::optional<int>> seen;
    auto owned = std::make_shared<int>(0);
    presence_.setChangeCallback([this, &seen, owned] {
        seen.push_back(presence_.countFor(kGroup));
        presence_.dispose();
        ++*owned;  // reads the callback's own capture after the dispose that forgot it
    });
    presence_.accept({{kGroup, summary(6, 20'000, 1'000)}}, true, 0);
    // The new count is already readable when the callback runs, and the single entry shows that
    // disposing from inside does not call it again.
    EXPECT_EQ(seen, (std::vector<std::optional<int>>{6}));
    EXPECT_EQ(*owned, 1);
    EXPECT_EQ(presence_.countFor(kGroup), std::nullopt);
}

}  // namespace
}  // namespace lumavine
