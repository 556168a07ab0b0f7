// A clock for clients of an in-process relay: the relay's frozen wall clock (shifted by
// `offsetMs`), so a test that moves the relay's time moves the clients' with it, and the system's
// monotonic time and timers.
#pragma once

#include "app/async/clock.h"
#include "relay/relay_harness.h"

namespace lumavine::test {

class RelayTimeClock final : public Clock {
public:
    explicit RelayTimeClock(const relay::test::RelayHarness& relay, std::int64_t offsetMs = 0)
        : relay_(relay), offsetMs_(offsetMs) {}
    std::int64_t nowMs() const override { return relay_.now() + offsetMs_; }
    std::int64_t monotonicMs() const override { return Clock::system().monotonicMs(); }
    TimerHandle startTimer(std::chrono::milliseconds delay, std::function<void()> callback,
                           TimerKind kind) override {
        return Clock::system().startTimer(delay, std::move(callback), kind);
    }

private:
    const relay::test::RelayHarness& relay_;
    std::int64_t offsetMs_;
};

}  // namespace lumavine::test
