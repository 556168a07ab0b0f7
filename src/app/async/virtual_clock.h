// VirtualClock: a Clock whose time moves only when a test says so.
//
//     VirtualClock clock;                          // wall 1'700'000'000'000 ms, monotonic 0
//     auto result = SharedTask<int>(work(clock));  // work sleeps or times out on `clock`
//     clock.advance(15min);                        // fires due timers in time order
//     EXPECT_TRUE(result.isDone());
//
// `advance` moves both times forward, firing every timer that falls due on the way in order of
// due time, then of arming (a repeating timer re-arms as it fires), with the clock showing that
// timer's due time while it runs; timers started by callbacks fire too when they fall due inside
// the step. After each firing it
// drains the event loop's posted calls (drainPostedEvents), so work that continues through the
// loop (channel replies, the next step of a chain) runs at the right virtual time.
// `setWallMs` moves the wall clock alone, like a user changing the system time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "app/async/clock.h"

namespace lumavine {

class VirtualClock final : public Clock {
public:
    explicit VirtualClock(std::int64_t wallMs = 1'700'000'000'000, std::int64_t monotonicMs = 0);
    ~VirtualClock() override;
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    std::int64_t nowMs() const override { return wallMs_; }
    std::int64_t monotonicMs() const override { return monotonicMs_; }
    TimerHandle startTimer(std::chrono::milliseconds delay, std::function<void()> callback,
                           TimerKind kind = TimerKind::SingleShot) override;

    void advance(std::chrono::milliseconds step);
    void setWallMs(std::int64_t wallMs) { wallMs_ = wallMs; }

    // Timers still armed.
    std::size_t pendingTimers() const { return timers_.size(); }

    struct Entry;

private:
    friend struct Entry;
    using Key = std::pair<std::int64_t, std::uint64_t>;  // due (monotonic), creation order

    void arm(const std::shared_ptr<Entry>& entry, std::int64_t dueMs);
    void remove(Entry& entry);

    std::int64_t wallMs_;
    std::int64_t monotonicMs_;
    std::uint64_t nextSequence_ = 0;
    std::map<Key, std::shared_ptr<Entry>> timers_;
};

}  // namespace lumavine
