// SystemClock: the real clock. Wall and monotonic time are those of CoreClock::system(), timers run
// on precise QTimers of the calling thread's event loop. Use `Clock::system()` rather than making
// another one.
#pragma once

#include "app/async/clock.h"

namespace lumavine {

class SystemClock final : public Clock {
public:
    std::int64_t nowMs() const override;
    std::int64_t monotonicMs() const override;
    TimerHandle startTimer(std::chrono::milliseconds delay, std::function<void()> callback,
                           TimerKind kind = TimerKind::SingleShot) override;
};

}  // namespace lumavine
