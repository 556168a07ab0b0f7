// A time limit for any awaited operation.
//
//     Bytes reply = co_await withTimeout(clock, 10s, channel.invokeMethod("state"));
//
// The result is the operation's own value or failure when it ends within `limit`, and a
// TimeoutException when the limit passes first. Coroutines cannot be stopped from outside: the
// operation runs on to its end and its late result is dropped (a late failure is logged at debug
// level). Put checks that matter (generation counters) after the wait, as everywhere.
#pragma once

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>

#include <qcoro/qcorotask.h>
#include <QDebug>

#include "app/async/clock.h"
#include "app/async/completer.h"
#include "app/async/event_loop.h"

namespace lumavine {

// The distinct failure of an operation that did not end within its time limit.
class TimeoutException : public std::runtime_error {
public:
    explicit TimeoutException(std::chrono::milliseconds limit)
        : std::runtime_error("timed out after " + std::to_string(limit.count()) + " ms"),
          limit_(limit) {}
    std::chrono::milliseconds limit() const { return limit_; }

private:
    std::chrono::milliseconds limit_;
};

namespace detail {
template <typename T>
QCoro::Task<void> forwardResult(QCoro::Task<T> task, Completer<T> done) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            done.complete();
        } else {
            done.complete(co_await task);
        }
    } catch (const std::exception& e) {
        if (!done.fail(std::current_exception())) {
            qCDebug(lcAsync) << "failure after the time limit:" << e.what();
        }
    } catch (...) {
        if (!done.fail(std::current_exception())) {
            qCDebug(lcAsync) << "unknown failure after the time limit";
        }
    }
}

// Holds the timer until the result is in.
template <typename T>
QCoro::Task<T> awaitWithTimer(Completer<T> done, [[maybe_unused]] TimerHandle timer) {
    co_return co_await done.task();
}
}  // namespace detail

template <typename T>
QCoro::Task<T> withTimeout(Clock& clock, std::chrono::milliseconds limit, QCoro::Task<T> task) {
    Completer<T> done;
    detail::forwardResult(std::move(task), done);
    TimerHandle timer =
        clock.startTimer(limit, [done, limit]() mutable { done.fail(TimeoutException(limit)); });
    return detail::awaitWithTimer(std::move(done), std::move(timer));
}

}  // namespace lumavine
