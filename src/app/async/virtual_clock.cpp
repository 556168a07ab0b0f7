/*
 * Runs timers against two stored counters instead of a real clock. startTimer puts an entry into a
 * map ordered by due time and sequence number; advance takes entries off its front until none is
 * due within the step, setting the time to each one's due moment before its callback runs.
 * Cancelling removes the entry from the same map, so callbacks may start or cancel timers while
 * advance is looping.
 */
#include "app/async/virtual_clock.h"

#include <algorithm>

#include "app/async/event_loop.h"

namespace lumavine {

struct VirtualClock::Entry final : detail::TimerSlot {
    VirtualClock* clock = nullptr;  // null once cancelled, fired (single shot) or the clock is gone
    Key key{};
    std::int64_t intervalMs = 0;
    TimerKind kind = TimerKind::SingleShot;
    std::function<void()> callback;

    void cancel() override {
        if (clock != nullptr) clock->remove(*this);
        callback = nullptr;
    }
    bool isActive() const override { return clock != nullptr; }
};

VirtualClock::VirtualClock(std::int64_t wallMs, std::int64_t monotonicMs)
    : wallMs_(wallMs), monotonicMs_(monotonicMs) {}

VirtualClock::~VirtualClock() {
    // An entry can outlive the clock; the null pointer keeps a later cancel from reaching into the
    // destroyed map.
    for (auto& [key, entry] : timers_) entry->clock = nullptr;
}

TimerHandle VirtualClock::startTimer(std::chrono::milliseconds delay,
                                     std::function<void()> callback, TimerKind kind) {
    auto entry = std::make_shared<Entry>();
    entry->intervalMs = std::max<std::int64_t>(delay.count(), 0);
    entry->kind = kind;
    entry->callback = std::move(callback);
    arm(entry, monotonicMs_ + entry->intervalMs);
    return TimerHandle(entry);
}

void VirtualClock::arm(const std::shared_ptr<Entry>& entry, std::int64_t dueMs) {
    entry->clock = this;
    // The sequence number keeps keys unique, so two timers due at the same moment both stay in the
    // map.
    entry->key = {dueMs, nextSequence_++};
    timers_.emplace(entry->key, entry);
}

void VirtualClock::remove(Entry& entry) {
    timers_.erase(entry.key);
    entry.clock = nullptr;
}

void VirtualClock::advance(std::chrono::milliseconds step) {
    const std::int64_t target = monotonicMs_ + std::max<std::int64_t>(step.count(), 0);
    // Calls already posted run at the old time and may arm timers that this step then fires.
    drainPostedEvents();
    while (!timers_.empty() && timers_.begin()->first.first <= target) {
        auto entry = timers_.begin()->second;
        const std::int64_t due = entry->key.first;
        // Adding the difference preserves any offset that setWallMs gave the wall time.
        wallMs_ += due - monotonicMs_;
        monotonicMs_ = due;
        remove(*entry);
        std::function<void()> callback;
        // With a 10 ms interval and a step of 25 from 0, it fires at 10 and 20 and stays armed for
        // 30.
        if (entry->kind == TimerKind::Repeating) {
            // A repeating timer of 0 ms would never let time move on; it fires once per 1 ms.
            arm(entry, due + std::max<std::int64_t>(entry->intervalMs, 1));
            // Copied, because the callback may cancel its own timer, which clears entry->callback
            // while the function is still running.
            callback = entry->callback;
        } else {
            callback = std::move(entry->callback);
        }
        if (callback) callback();
        drainPostedEvents();
    }
    wallMs_ += target - monotonicMs_;
    monotonicMs_ = target;
}

}  // namespace lumavine
