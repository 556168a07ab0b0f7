/*
 * Checks that snack bars show one at a time in the order asked for, and that the handle returned
 * by show becomes done when its bar goes, whether by time, dismissal, clearing or destruction of
 * the queue. Time moves only through a VirtualClock, so an end can be pinned to the millisecond
 * without waiting. The clock is created before the queues that use it and outlives them.
 */
#include "app/ui/snack_bar_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/async/virtual_clock.h"

namespace lumavine {
namespace {

using namespace std::chrono_literals;

TEST(SnackBarQueueTest, ShowsOneAtATimeInOrderForItsDuration) {
    VirtualClock clock;
    SnackBarQueue bars(clock);
    EXPECT_FALSE(bars.showing());
    EXPECT_EQ(bars.text(), QString());

    auto deleted = bars.show(QStringLiteral("Chat space and local history deleted"));
    auto copied = bars.show(QStringLiteral("Message copied"), SnackBarQueue::kShort);
    auto left = bars.show(QStringLiteral("You left the group."));
    EXPECT_TRUE(bars.showing());
    EXPECT_EQ(bars.text(), "Chat space and local history deleted");
    // The bar on screen is not counted, so three requests leave 2 waiting.
    EXPECT_EQ(bars.waiting(), 2);

    // (time, what shows then, how many have gone)
    struct Step {
        std::chrono::milliseconds at;
        const char* text;
        int gone;
    };
    // The default time is 4 s and kShort is 2 s, so the bars end at 4000, 4000 + 2000 = 6000 and
    // 6000 + 4000 = 10000 ms.
    const Step steps[] = {
        {3999ms, "Chat space and local history deleted", 0},
        {4000ms, "Message copied", 1},
        {5999ms, "Message copied", 1},
        {6000ms, "You left the group.", 2},
        {9999ms, "You left the group.", 2},
        {10000ms, "", 3},
    };
    std::chrono::milliseconds now{0};
    for (const Step& step : steps) {
        // The steps hold times since the start while advance takes a difference: 4000 - 3999 moves
        // the clock by 1 ms.
        clock.advance(step.at - now);
        now = step.at;
        EXPECT_EQ(bars.text(), QString::fromUtf8(step.text)) << step.at.count();
        EXPECT_EQ(int(deleted.isDone()) + int(copied.isDone()) + int(left.isDone()), step.gone)
            << step.at.count();
    }
    EXPECT_FALSE(bars.showing());
    EXPECT_EQ(clock.pendingTimers(), 0U);

    // A snack bar asked for later shows at once, for its full time.
    auto later = bars.show(QStringLiteral("Invite code copied."));
    EXPECT_TRUE(bars.showing());
    clock.advance(3999ms);
    EXPECT_FALSE(later.isDone());
    clock.advance(1ms);
    EXPECT_TRUE(later.isDone());
}

TEST(SnackBarQueueTest, DismissClearAndDestructionEndThem) {
    VirtualClock clock;
    SnackBarQueue bars(clock);
    int changes = 0;
    QObject::connect(&bars, &SnackBarQueue::changed, [&changes] { ++changes; });
    auto first = bars.show(QStringLiteral("one"));
    // Joining the queue behind a visible bar emits no change, which is why the count below reaches
    // only 3.
    auto second = bars.show(QStringLiteral("two"), 2s);
    clock.advance(1s);
    bars.dismissCurrent();
    EXPECT_TRUE(first.isDone());
    EXPECT_EQ(bars.text(), "two");
    clock.advance(1999ms);  // the second's time starts when it shows
    EXPECT_FALSE(second.isDone());
    clock.advance(1ms);
    EXPECT_TRUE(second.isDone());
    EXPECT_EQ(changes, 3);  // one, two, none
    bars.dismissCurrent();  // nothing on screen: nothing happens
    EXPECT_EQ(changes, 3);

    auto third = bars.show(QStringLiteral("three"));
    auto fourth = bars.show(QStringLiteral("four"));
    bars.clear();
    EXPECT_TRUE(third.isDone());
    EXPECT_TRUE(fourth.isDone());
    EXPECT_FALSE(bars.showing());
    EXPECT_EQ(clock.pendingTimers(), 0U);

    auto queue = std::make_unique<SnackBarQueue>(clock);
    auto open = queue->show(QStringLiteral("five"));
    auto waiting = queue->show(QStringLiteral("six"), 0ms);
    // The clock lives on, so a timer not cancelled here would stay pending in it.
    queue.reset();
    EXPECT_TRUE(open.isDone());
    EXPECT_TRUE(waiting.isDone());
    EXPECT_EQ(clock.pendingTimers(), 0U);
}

}  // namespace
}  // namespace lumavine
