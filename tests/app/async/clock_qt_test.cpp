/*
 * Checks timers, sleeps and time limits, first on a clock moved by hand and then on the real one.
 * With VirtualClock a coroutine runs up to its sleep or gate, the test advances time to just
 * before or exactly onto a due moment, and the outcome is read without waiting. The SystemClock
 * test instead has to turn the event loop until its condition holds.
 */
#include "app/async/virtual_clock.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/async/completer.h"
#include "app/async/event_loop.h"
#include "app/async/shared_task.h"
#include "app/async/system_clock.h"
#include "app/async/timeout.h"
#include "support/async_test_support.h"

namespace lumavine {
namespace {

using namespace std::chrono_literals;

// The coroutine frame holds only the pointer, so the clock must outlive the sleep.
QCoro::Task<int> answerAfter(Clock* clock, std::chrono::milliseconds delay, int value) {
    co_await clock->sleep(delay);
    co_return value;
}

TEST(VirtualClock, FiresTimersInDueOrderWhileTimeMovesByHand) {
    // The wall time starts at 5000 and the monotonic time at 0, so the health timer, due after 60
    // 000 ms, logs 65000 from nowMs() while the poll logs 60000 from monotonicMs().
    VirtualClock clock(5'000, 0);
    std::vector<std::string> fired;
    TimerHandle poll = clock.startTimer(
        15s, [&] { fired.push_back("poll@" + std::to_string(clock.monotonicMs())); },
        TimerKind::Repeating);
    TimerHandle health =
        clock.startTimer(60s, [&] { fired.push_back("health@" + std::to_string(clock.nowMs())); });
    TimerHandle lease = clock.startTimer(15min, [&] { fired.push_back("lease"); });
    TimerHandle cancelled = clock.startTimer(1s, [&] { fired.push_back("cancelled"); });
    cancelled.cancel();

    // Stops one millisecond short of the moment when both the poll's fourth period and the health
    // timer are due.
    clock.advance(59'999ms);
    EXPECT_EQ(fired, (std::vector<std::string>{"poll@15000", "poll@30000", "poll@45000"}));
    clock.advance(1ms);
    // Due at the same time: health was armed before the poll's fourth period.
    EXPECT_EQ(fired[fired.size() - 2], "health@65000");
    EXPECT_EQ(fired.back(), "poll@60000");
    EXPECT_FALSE(health.isActive());

    // Without this cancel the poll would keep firing, and pendingTimers() could not come down to 0
    // below.
    poll.cancel();
    // One minute has passed, so 14 more land exactly on the lease's 15 minutes.
    clock.advance(14min);
    EXPECT_EQ(fired.back(), "lease");
    EXPECT_EQ(clock.monotonicMs(), 15 * 60'000);
    EXPECT_EQ(clock.nowMs(), 5'000 + 15 * 60'000);
    EXPECT_EQ(clock.pendingTimers(), 0u);

    clock.setWallMs(1'000);  // the wall clock may jump back; the monotonic one never does
    EXPECT_EQ(clock.monotonicMs(), 15 * 60'000);
}

TEST(VirtualClock, DestroyingAHandleStopsItsTimer) {
    VirtualClock clock;
    int fired = 0;
    {
        TimerHandle handle = clock.startTimer(1s, [&] { ++fired; });
    }
    clock.advance(2s);
    EXPECT_EQ(fired, 0);
}

TEST(Timeout, AnOperationThatEndsInTimeKeepsItsResult) {
    VirtualClock clock;
    SharedTask<int> result(withTimeout(clock, 190s, answerAfter(&clock, 180s, 7)));
    clock.advance(180s);
    ASSERT_TRUE(result.isDone());
    EXPECT_EQ(result.result(), 7);
    EXPECT_EQ(clock.pendingTimers(), 0u);  // the time-limit timer went with the wait
}

TEST(Timeout, ASilentOperationFailsWithTheDistinctTimeoutAtTheLimit) {
    VirtualClock clock;
    Completer<int> never;
    // The completer is a parameter and not a capture: the lambda object is gone after this
    // statement, while the suspended coroutine still needs its own copy.
    SharedTask<int> result(withTimeout(clock, 190s, [](Completer<int> c) -> QCoro::Task<int> {
        co_return co_await c.task();
    }(never)));
    clock.advance(189'999ms);
    EXPECT_FALSE(result.isDone());
    clock.advance(1ms);
    ASSERT_TRUE(result.isDone());
    try {
        result.result();
        FAIL() << "no time-out";
    } catch (const TimeoutException& e) {
        EXPECT_EQ(e.limit(), 190s);
    }
    never.complete(1);  // a late answer changes nothing
    EXPECT_THROW(result.result(), TimeoutException);
}

TEST(Timeout, AFailureWithinTheLimitPassesUnchanged) {
    VirtualClock clock;
    // The co_return after the throw is not reached, but it makes the lambda a coroutine, so the
    // exception travels in the task instead of leaving the call.
    auto failing = []() -> QCoro::Task<int> {
        throw std::invalid_argument("bad answer");
        co_return 0;
    };
    SharedTask<int> result(withTimeout(clock, 5s, failing()));
    // The failure ends the wait at once, with no advance of the clock.
    ASSERT_TRUE(result.isDone());
    EXPECT_THROW(result.result(), std::invalid_argument);
}

TEST(SystemClock, RealTimersAndSleepRunOnTheEventLoop) {
    Clock& clock = Clock::system();
    const auto t0 = clock.monotonicMs();
    SharedTask<int> slept(answerAfter(&clock, 20ms, 3));
    EXPECT_FALSE(slept.isDone());  // never inside the call
    ASSERT_TRUE(test::runEventLoopUntil([&] { return slept.isDone(); }));
    EXPECT_EQ(slept.result(), 3);
    // One millisecond less than the sleep still passes, which tolerates a timer that fires
    // slightly early.
    EXPECT_GE(clock.monotonicMs() - t0, 19);
    EXPECT_GT(clock.nowMs(), 1'600'000'000'000);

    int ticks = 0;
    TimerHandle repeating = clock.startTimer(
        1ms, [&] { ++ticks; }, TimerKind::Repeating);
    ASSERT_TRUE(test::runEventLoopUntil([&] { return ticks >= 3; }));
    repeating.cancel();
    const int seen = ticks;
    // Turns the loop once more after the cancel, so a tick that was already posted would show up
    // in the count.
    drainPostedEvents();
    EXPECT_EQ(ticks, seen);
}

}  // namespace
}  // namespace lumavine
