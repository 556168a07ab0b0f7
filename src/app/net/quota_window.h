// The relay's storage-quota back-off and the throttle on user-started retries during it. Every
// window is kept on both clocks: it ends at whichever clock ends it first, so setting the wall
// clock back cannot lengthen it, and it never lasts more than 24 hours.
#pragma once

#include <cstdint>
#include <optional>

#include "app/core/core_clock.h"

namespace lumavine {

class QuotaWindow {
public:
    // Reads both times of `clock`, which must outlive the window.
    explicit QuotaWindow(const CoreClock& clock);

    // Opens (or replaces) the back-off window for `seconds`.
    void open(std::int64_t seconds);
    // Remaining back-off in ms; 0 when there is none, and then the window is cleared.
    std::int64_t retryAfterMs();
    // At most one early retry every 30 s: when allowed, clears the back-off and returns true.
    bool prepareManualRetry();

    std::optional<std::int64_t> quotaUntilMs() const { return quotaUntilMs_; }
    std::optional<std::int64_t> quotaUntil() const { return quotaUntil_; }

private:
    std::int64_t remainingUntil(std::int64_t untilMs, std::int64_t untilWallMs) const;

    const CoreClock* clock_;
    std::optional<std::int64_t> quotaUntilMs_;
    std::optional<std::int64_t> quotaUntil_;
    std::optional<std::int64_t> manualRetryUntilMs_;
    std::optional<std::int64_t> manualRetryUntil_;
};

}  // namespace lumavine
