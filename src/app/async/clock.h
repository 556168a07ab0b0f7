// Clock: the app's source of time and timers, injected so that tests can run virtual time. It is
// the core's CoreClock with timers: code that only reads the time takes a `const CoreClock&`, and
// any Clock can be passed there.
//
//     Clock& clock = Clock::system();              // production; tests pass a VirtualClock
//     std::int64_t now = clock.nowMs();            // wall time, ms since the Unix epoch
//     std::int64_t t0 = clock.monotonicMs();       // for leases and time-outs; never goes back
//     TimerHandle poll = clock.startTimer(15s, [this] { pollAll(); }, TimerKind::Repeating);
//     co_await clock.sleep(250ms);
//
// Callbacks run on the event loop's thread, never inside `startTimer`. A TimerHandle owns its
// timer: destroying or cancelling the handle stops it, so a timer never outlives its owner.
// A single-shot timer is inactive by the time its callback runs, so the callback may re-arm the
// handle that held it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "app/core/core_clock.h"

namespace lumavine {

enum class TimerKind { SingleShot, Repeating };

namespace detail {
class TimerSlot {
public:
    virtual ~TimerSlot() = default;
    virtual void cancel() = 0;
    virtual bool isActive() const = 0;
};
}  // namespace detail

class TimerHandle {
public:
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<detail::TimerSlot> slot) : slot_(std::move(slot)) {}
    TimerHandle(TimerHandle&&) noexcept = default;
    TimerHandle& operator=(TimerHandle&& other) noexcept {
        if (this != &other) {
            cancel();
            slot_ = std::move(other.slot_);
        }
        return *this;
    }
    TimerHandle(const TimerHandle&) = delete;
    TimerHandle& operator=(const TimerHandle&) = delete;
    ~TimerHandle() { cancel(); }

    void cancel() {
        if (slot_) slot_->cancel();
        slot_.reset();
    }
    bool isActive() const { return slot_ && slot_->isActive(); }

private:
    std::shared_ptr<detail::TimerSlot> slot_;
};

class Clock : public CoreClock {
public:
    // Calls `callback` after `delay` (and every `delay` for a repeating timer) until the handle
    // is cancelled or destroyed. A delay below zero counts as zero.
    virtual TimerHandle startTimer(std::chrono::milliseconds delay, std::function<void()> callback,
                                   TimerKind kind = TimerKind::SingleShot) = 0;

    // Completes after `delay`.
    QCoro::Task<void> sleep(std::chrono::milliseconds delay);

    // The process-wide clock of real time (a SystemClock); it reads the same times as
    // CoreClock::system().
    static Clock& system();
};

}  // namespace lumavine
