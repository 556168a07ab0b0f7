/*
 * Keeps the quota back-off and the pause between manual retries, each as a pair of end times
 * measured by one helper. Reading an expired back-off clears it. An allowed manual retry ends a
 * running back-off and starts the pause, which a later back-off leaves untouched.
 */
#include "app/net/quota_window.h"

#include <algorithm>

namespace lumavine {
namespace {
constexpr std::int64_t kMaxWindowMs = 86'400'000;
constexpr std::int64_t kManualRetryMs = 30'000;
}  // namespace

QuotaWindow::QuotaWindow(const CoreClock& clock) : clock_(&clock) {}

void QuotaWindow::open(std::int64_t seconds) {
    quotaUntilMs_ = clock_->monotonicMs() + seconds * 1000;
    quotaUntil_ = clock_->nowMs() + seconds * 1000;
}

std::int64_t QuotaWindow::remainingUntil(std::int64_t untilMs, std::int64_t untilWallMs) const {
    const std::int64_t monotonic =
        std::clamp<std::int64_t>(untilMs - clock_->monotonicMs(), 0, kMaxWindowMs);
    // With 60 s left on the monotonic clock and 3660 s on a wall clock set back an hour, this
    // gives 60 s.
    return std::clamp<std::int64_t>(untilWallMs - clock_->nowMs(), 0, monotonic);
}

std::int64_t QuotaWindow::retryAfterMs() {
    if (!quotaUntilMs_ || !quotaUntil_) return 0;
    const std::int64_t remaining = remainingUntil(*quotaUntilMs_, *quotaUntil_);
    if (remaining == 0) {
        quotaUntilMs_.reset();
        quotaUntil_.reset();
    }
    return remaining;
}

bool QuotaWindow::prepareManualRetry() {
    if (manualRetryUntilMs_ && manualRetryUntil_ &&
        remainingUntil(*manualRetryUntilMs_, *manualRetryUntil_) > 0) {
        return false;
    }
    manualRetryUntilMs_.reset();
    manualRetryUntil_.reset();
    // Without a running back-off the retry is allowed and starts no pause.
    if (retryAfterMs() != 0) {
        manualRetryUntilMs_ = clock_->monotonicMs() + kManualRetryMs;
        manualRetryUntil_ = clock_->nowMs() + kManualRetryMs;
        quotaUntilMs_.reset();
        quotaUntil_.reset();
    }
    return true;
}

}  // namespace lumavine
