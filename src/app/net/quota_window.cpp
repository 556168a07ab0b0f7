#include "app/net/quota_window.h"

#include <algorithm>

namespace lumavine {
namespace {
constexpr std::int64_t kMaxWindowMs = 86'400'000;
constexpr std::int64_t kManualRetryMs = 30'000;
}  // namespace

QuotaWindow::QuotaWindow(MillisecondClock elapsedMs, MillisecondClock wallMs)
    : elapsedMs_(std::move(elapsedMs)), wallMs_(std::move(wallMs)) {}

void QuotaWindow::open(std::int64_t seconds) {
    quotaUntilMs_ = elapsedMs_() + seconds * 1000;
    quotaUntil_ = wallMs_() + seconds * 1000;
}

std::int64_t QuotaWindow::remainingUntil(std::int64_t untilMs, std::int64_t untilWallMs) const {
    const std::int64_t monotonic =
        std::clamp<std::int64_t>(untilMs - elapsedMs_(), 0, kMaxWindowMs);
    return std::clamp<std::int64_t>(untilWallMs - wallMs_(), 0, monotonic);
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
    if (retryAfterMs() != 0) {
        manualRetryUntilMs_ = elapsedMs_() + kManualRetryMs;
        manualRetryUntil_ = wallMs_() + kManualRetryMs;
        quotaUntilMs_.reset();
        quotaUntil_.reset();
    }
    return true;
}

}  // namespace lumavine
