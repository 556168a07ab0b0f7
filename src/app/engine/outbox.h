// Outbox: the bookkeeping of posting a group's queued envelopes. It runs at most one flush per
// group and network generation (a request during a run gives exactly one more run, of the latest
// view of the group), keeps the retry of failed flushes with its growing delay (2 s doubling to
// 60 s, plus up to 999 ms) and the voice-upload retries per group (30 s doubling to 15 minutes),
// and tells which relay refusals retire a message, which keep only it queued and which end the
// flush. The engine does the posting itself and decides when a retry is allowed.
//
//     Outbox outbox(clock, [this] { retryDue(); }, [this](int network, Group g) { rerun(...); });
//     co_await outbox.flush(network, group, [self](Group g) { return self->_flush(g); });
//     outbox.scheduleRetry(api->quotaRetryAfter());         // after a failed flush
//     if (Outbox::isFinalRefusal(failure)) ...               // retire the message
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

#include "app/async/clock.h"
#include "app/async/shared_task.h"
#include "app/async/single_flight.h"
#include "app/core/group.h"
#include "app/core/json_util.h"

namespace lumavine {

class Outbox {
public:
    static constexpr int kMinRetrySeconds = 2;
    static constexpr int kMaxRetrySeconds = 60;
    static constexpr std::int64_t kFirstMediaRetryMs = 30000;
    static constexpr std::int64_t kLongestMediaRetryMs = 900000;

    using Flush = std::function<QCoro::Task<void>(Group)>;
    // `retryDue` runs when the retry timer fires; `rerun` when a flush that was asked for again
    // during its run has ended, with its network generation and the latest view of its group.
    Outbox(Clock& clock, std::function<void()> retryDue,
           std::function<void(int network, Group group)> rerun);
    ~Outbox();
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // The flush of `group` in network generation `network`: `work` when none runs, else the
    // running one (which then runs once more).
    SharedTask<void> flush(int network, const Group& group, Flush work);
    bool flushing(int network, const std::string& storageId) const;

    // Starts the retry timer unless it runs, after the current delay plus a random 0 to 999 ms,
    // at least `atLeast`; the next delay doubles, up to 60 s.
    void scheduleRetry(std::chrono::milliseconds atLeast = {});
    void cancelRetry() { retryTimer_.cancel(); }
    // Something went through: the next retry waits the shortest delay again.
    void resetRetryDelay() { retrySeconds_ = kMinRetrySeconds; }
    bool retryScheduled() const { return retryTimer_.isActive(); }
    int retrySeconds() const { return retrySeconds_; }

    // Starts the voice-upload retry of the group unless one waits: after the group's delay, at
    // least `atLeast`; the next delay doubles, up to 15 minutes.
    void scheduleMediaRetry(const std::string& storageId, std::chrono::milliseconds atLeast,
                            std::function<void()> due);
    bool mediaRetryScheduled(const std::string& storageId) const;
    std::int64_t mediaRetryDelayMs(const std::string& storageId) const;
    // The group's uploads went through: its next retry waits the first delay again.
    void endMediaRetry(const std::string& storageId);
    // Stops every voice-upload retry; the delays stay.
    void cancelMediaRetries() { mediaRetryTimers_.clear(); }

    // 1 for a read receipt (posted after everything else), 0 otherwise.
    static int priority(const Json& payload);
    // The relay refused this envelope or clip for good: posting it again can only be refused again.
    static bool isFinalRefusal(const std::exception_ptr& failure);
    // A refusal of this one request that is not final: the message stays queued for the retry and
    // the messages behind it go on.
    static bool isMessageRefusal(const std::exception_ptr& failure);
    // A failed voice upload that keeps only its own message queued, as the failure to show; null
    // when the failure ends the flush.
    static std::exception_ptr mediaDeferral(const std::exception_ptr& failure);

private:
    static std::string key(int network, const std::string& storageId);

    Clock& clock_;
    // Gone with the outbox: a flush that ends later leaves the outbox alone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::function<void()> retryDue_;
    std::function<void(int, Group)> rerun_;
    // Flushes by "<network generation>:<storage id>", with the group a rerun flushes.
    SingleFlight<std::string> flushes_;
    std::map<std::string, Group> flushGroups_;
    TimerHandle retryTimer_;
    int retrySeconds_ = kMinRetrySeconds;
    // Voice-upload retries by storage id; a delay stays when its timer is cancelled.
    std::map<std::string, TimerHandle> mediaRetryTimers_;
    std::map<std::string, std::int64_t> mediaRetryDelayMs_;
};

}  // namespace lumavine
