/*
 * Drives a QuotaWindow by hand through a VirtualClock and checks how long a back-off lasts.
 * Opening a window sets a wait that retryAfterMs counts down, and prepareManualRetry may end it
 * early, though not twice within 30 seconds. Both limits are measured on two clocks: advance moves
 * time on, while setWallMs shifts the wall clock alone, as a user changing the time would.
 */
#include "app/net/quota_window.h"

#include <gtest/gtest.h>

#include "app/async/virtual_clock.h"

namespace lumavine {
namespace {

using namespace std::chrono_literals;

class QuotaWindowTest : public ::testing::Test {
protected:
    // Declared before window, which is constructed from it; members are built in this order.
    VirtualClock clock;
    QuotaWindow window{clock};
};

TEST_F(QuotaWindowTest, EndsWhenItsTimePasses) {
    EXPECT_EQ(window.retryAfterMs(), 0);
    window.open(60);
    EXPECT_EQ(window.retryAfterMs(), 60'000);
    clock.advance(59'999ms);
    EXPECT_EQ(window.retryAfterMs(), 1);
    clock.advance(1ms);
    EXPECT_EQ(window.retryAfterMs(), 0);
    EXPECT_FALSE(window.quotaUntilMs());  // cleared once it reads zero
    EXPECT_FALSE(window.quotaUntil());
}

// An hour back on the wall clock would leave 3,660 seconds by that clock, but the elapsed time
// still says 60, and the shorter wait counts.
TEST_F(QuotaWindowTest, WallClockSetBackDoesNotLengthenIt) {
    window.open(60);
    clock.setWallMs(clock.nowMs() - 3'600'000);
    EXPECT_EQ(window.retryAfterMs(), 60'000);
    clock.advance(30s);
    EXPECT_EQ(window.retryAfterMs(), 30'000);
}

TEST_F(QuotaWindowTest, WallClockSetForwardEndsItEarly) {
    window.open(60);
    clock.setWallMs(clock.nowMs() + 45'000);
    EXPECT_EQ(window.retryAfterMs(), 15'000);
    clock.setWallMs(clock.nowMs() + 15'000);
    EXPECT_EQ(window.retryAfterMs(), 0);
}

TEST_F(QuotaWindowTest, NeverLongerThanADay) {
    window.open(10 * 86'400);
    EXPECT_EQ(window.retryAfterMs(), 86'400'000);
}

TEST_F(QuotaWindowTest, ManualRetryAtMostOnceEvery30Seconds) {
    EXPECT_TRUE(window.prepareManualRetry());  // no back-off: allowed, opens nothing
    EXPECT_TRUE(window.prepareManualRetry());
    window.open(600);
    // Passes because the two calls above, made with no window open, did not start the 30 seconds.
    EXPECT_TRUE(window.prepareManualRetry());
    EXPECT_EQ(window.retryAfterMs(), 0);  // the next request may try the relay
    window.open(600);
    clock.advance(29'999ms);
    EXPECT_FALSE(window.prepareManualRetry());
    EXPECT_GT(window.retryAfterMs(), 0);
    clock.advance(1ms);
    EXPECT_TRUE(window.prepareManualRetry());
    EXPECT_EQ(window.retryAfterMs(), 0);
}

TEST_F(QuotaWindowTest, ManualThrottleAlsoHoldsOnBothClocks) {
    window.open(600);
    EXPECT_TRUE(window.prepareManualRetry());
    window.open(600);
    clock.setWallMs(clock.nowMs() - 3'600'000);  // wall clock back: throttle still ends on time
    // The second window still has 570 seconds to run here, so the retry is allowed by the throttle
    // ending, not by the window.
    clock.advance(30s);
    EXPECT_TRUE(window.prepareManualRetry());
}

}  // namespace
}  // namespace lumavine
