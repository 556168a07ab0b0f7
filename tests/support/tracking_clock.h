// A Clock that runs its timers on another clock and counts those it started that are still armed.
// Given to HTTP clients, whose only timers bound a request in flight (its connect timeout and its
// time limit), it tells a test whether a request still waits for its answer: a test that moves
// virtual time on while one does may time it out before the loopback server's answer, which
// travels in real time, has arrived.
//
//     VirtualClock clock;
//     TrackingClock requests{clock};
//     HttpClient client(origin, "DIRECT", HttpClientOptions{.clock = &requests});
//     waitFor([&] { return requests.armed() == 0; });   // nothing in flight
//     clock.advance(1s);
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "app/async/clock.h"

namespace lumavine::test {

class TrackingClock final : public Clock {
public:
    explicit TrackingClock(Clock& base) : base_(base) {}

    std::int64_t nowMs() const override { return base_.nowMs(); }
    std::int64_t monotonicMs() const override { return base_.monotonicMs(); }
    TimerHandle startTimer(std::chrono::milliseconds delay, std::function<void()> callback,
                           TimerKind kind = TimerKind::SingleShot) override {
        auto slot = std::make_shared<Slot>(base_.startTimer(delay, std::move(callback), kind));
        std::erase_if(slots_, [](const std::weak_ptr<Slot>& s) { return !isArmed(s); });
        slots_.push_back(slot);
        return TimerHandle(slot);
    }

    // The timers started here that have neither fired (single-shot), nor been cancelled.
    std::size_t armed() const {
        return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), isArmed));
    }

private:
    // Holds the base clock's timer; it does not refer to this clock, so it may outlive it.
    class Slot final : public detail::TimerSlot {
    public:
        explicit Slot(TimerHandle timer) : timer_(std::move(timer)) {}
        void cancel() override { timer_.cancel(); }
        bool isActive() const override { return timer_.isActive(); }

    private:
        TimerHandle timer_;
    };

    static bool isArmed(const std::weak_ptr<Slot>& slot) {
        const std::shared_ptr<Slot> held = slot.lock();
        return held && held->isActive();
    }

    Clock& base_;
    std::vector<std::weak_ptr<Slot>> slots_;
};

}  // namespace lumavine::test
