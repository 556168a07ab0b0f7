/*
 * Builds an awaitable sleep from a single-shot timer and a completer.
 */
#include "app/async/clock.h"

#include "app/async/completer.h"
#include "app/async/system_clock.h"

namespace lumavine {

QCoro::Task<void> Clock::sleep(std::chrono::milliseconds delay) {
    Completer<void> done;
    // The coroutine frame keeps this handle; dropping it would cancel the wake-up.
    TimerHandle timer = startTimer(delay, [done]() mutable { done.complete(); });
    co_await done.task();
}

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

}  // namespace lumavine
