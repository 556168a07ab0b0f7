/*
 * Turns presence summaries into leases with an end time and answers online counts from them.
 * `accept` replaces, extends or drops leases, then `dropEnded` sweeps out ended ones and sets a
 * single timer for the earliest end left, which comes back through `expire`. `countFor` checks the
 * end itself and does not rely on that timer. Once `dispose` has run, the changing methods do
 * nothing and no callback is sent.
 */
#include "app/engine/group_presence.h"

#include <algorithm>
#include <chrono>

namespace lumavine {

namespace {

// Holds values that `readReport` has already range-checked, so `accept` can calculate with them
// directly.
struct PresenceReport {
    int onlineCount;
    std::int64_t ttlMs;
    std::int64_t observedAt;
};

// The presence fields of one summary, when all three are usable. Beyond the bounds the fields
// state themselves, the relay's integers keep to the safe-integer range and its times to the
// range of a date.
std::optional<PresenceReport> readReport(const Json& summary) {
    const Json* count = jsonField(summary, "onlineCount");
    const Json* ttl = jsonField(summary, "presenceTtlMs");
    const Json* observed = jsonField(summary, "presenceObservedAt");
    if (count == nullptr || ttl == nullptr || observed == nullptr) return std::nullopt;
    if (!isIntegerIn(*count, 0, GroupPresence::kMaxOnlineCount) ||
        !isIntegerIn(*ttl, 1, kMaxSafeInteger) || !isIntegerIn(*observed, 1, kMaxTimeMs)) {
        return std::nullopt;
    }
    return PresenceReport{static_cast<int>(*jsonInteger(*count)), *jsonInteger(*ttl),
                          *jsonInteger(*observed)};
}

}  // namespace

GroupPresence::GroupPresence(Clock& clock) : clock_(clock), startMs_(clock.monotonicMs()) {}

std::int64_t GroupPresence::now() const {
    return clock_.monotonicMs() - startMs_;
}

// Refused after `dispose`, so that a late call cannot bring back a callback that was let go.
void GroupPresence::setChangeCallback(std::function<void()> callback) {
    if (!disposed_) changed_ = std::move(callback);
}

void GroupPresence::accept(const std::map<std::string, Json>& reports, bool replace,
                           std::int64_t requestedAt) {
    if (disposed_) return;
    // One time is used for the whole batch. A request at 1000 answered at 1400 has age 400; a ttl
    // of 60000 then leaves 59600 and the lease ends at 61000, which is the request time plus the
    // ttl.
    const std::int64_t at = now();
    // A request time in the future counts as now.
    const std::int64_t age = std::clamp<std::int64_t>(at - requestedAt, 0, kMaxLeaseMs);
    if (replace) {
        std::erase_if(leases_, [&](const auto& entry) { return !reports.contains(entry.first); });
    }
    for (const auto& [storageId, summary] : reports) {
        // An unusable report also ends a lease that was still running.
        const auto report = readReport(summary);
        if (!report) {
            leases_.erase(storageId);
            continue;
        }
        const auto held = leases_.find(storageId);
        // An equal time counts as not newer, so the same observation sent twice cannot lengthen
        // its lease.
        if (held != leases_.end() && held->second.presenceObservedAt >= report->observedAt) {
            continue;
        }
        const std::int64_t remaining = std::min(report->ttlMs, kMaxLeaseMs) - age;
        // A newer report that used up its ttl on the way still drops the older lease, whose count
        // it has overtaken.
        if (remaining > 0) {
            leases_[storageId] = {report->onlineCount, report->observedAt, at + remaining};
        } else {
            leases_.erase(storageId);
        }
    }
    // One notification for the whole report, whether or not ended leases went with it.
    dropEnded();
    notify();
}

std::optional<int> GroupPresence::countFor(const std::string& storageId) const {
    const auto lease = leases_.find(storageId);
    // The end itself is outside the lease: with an end of 61000, time 60999 gives the count and
    // 61000 gives none.
    if (lease == leases_.end() || now() >= lease->second.end) return std::nullopt;
    return lease->second.onlineCount;
}

void GroupPresence::remove(const std::string& storageId) {
    if (disposed_) return;
    const bool dropped = leases_.erase(storageId) > 0;
    // The removed lease may have been the one the timer was set for.
    armExpiryTimer();
    if (dropped) notify();
}

void GroupPresence::expire() {
    if (disposed_) return;
    if (dropEnded()) notify();
}

void GroupPresence::clear() {
    expiryTimer_.cancel();
    leases_.clear();
    if (!disposed_) notify();
}

void GroupPresence::dispose() {
    disposed_ = true;
    expiryTimer_.cancel();
    leases_.clear();
    changed_ = nullptr;
}

// Uses the same boundary as `countFor`. It arms the timer even when nothing was dropped, because
// `accept` relies on it to cover new leases.
bool GroupPresence::dropEnded() {
    const std::int64_t at = now();
    const auto dropped =
        std::erase_if(leases_, [at](const auto& entry) { return entry.second.end <= at; });
    armExpiryTimer();
    return dropped > 0;
}

void GroupPresence::armExpiryTimer() {
    expiryTimer_.cancel();
    if (disposed_ || leases_.empty()) return;
    const auto earliest = std::min_element(leases_.begin(), leases_.end(), [](auto& a, auto& b) {
        return a.second.end < b.second.end;
    });
    // At least 1 ms, in case the earliest lease ended since the sweep.
    const std::int64_t delay =
        std::clamp<std::int64_t>(earliest->second.end - now(), 1, kMaxLeaseMs);
    expiryTimer_ = clock_.startTimer(std::chrono::milliseconds(delay), [this] { expire(); });
}

void GroupPresence::notify() {
    // A copy: the callback may dispose this object, which forgets the callback while it runs.
    if (auto callback = changed_) callback();
}

}  // namespace lumavine
