// SystemClock: the real clock. Wall time from the system, monotonic time from std::steady_clock
// (counted from the clock's creation), timers on precise QTimers of the calling thread's event
// loop. Use `Clock::system()` rather than making another one.
#pragma once

#include <chrono>

#include "app/async/clock.h"

namespace lumavine {

class SystemClock final : public Clock {
public:
    SystemClock();

    std::int64_t nowMs() const override;
    std::int64_t monotonicMs() const override;
    TimerHandle startTimer(std::chrono::milliseconds delay, std::function<void()> callback,
                           TimerKind kind = TimerKind::SingleShot) override;

private:
    std::chrono::steady_clock::time_point start_;
};

}  // namespace lumavine
