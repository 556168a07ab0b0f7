// Helpers for tests that drive the Qt event loop.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <qcoro/qcorotask.h>

#include "app/async/event_loop.h"
#include "app/async/shared_task.h"

namespace lumavine::test {

// Runs the event loop until `done()` holds or `limit` of real time has passed; returns `done()`.
bool runEventLoopUntil(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs the calls posted to the event loop until none is left, then the task's value, or rethrows
// its failure; throws std::logic_error when the task is still waiting (for a timer, say).
template <typename T>
T finishPosted(QCoro::Task<T> task) {
    SharedTask<T> shared(std::move(task));
    drainPostedEvents();
    if (!shared.isDone()) throw std::logic_error("the task is still waiting");
    if constexpr (std::is_void_v<T>) {
        shared.result();
    } else {
        return shared.result();
    }
}

// Runs the event loop until the operation has ended (at most `limit` of real time) and returns its
// value or rethrows its failure; throws std::runtime_error when it did not end in time.
template <typename T>
T runToEnd(const SharedTask<T>& shared,
           std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (!runEventLoopUntil([&] { return shared.isDone(); }, limit)) {
        throw std::runtime_error("the operation did not end");
    }
    if constexpr (std::is_void_v<T>) {
        shared.result();
    } else {
        return shared.result();
    }
}

template <typename T>
T runToEnd(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return runToEnd(SharedTask<T>(std::move(task)), limit);
}

}  // namespace lumavine::test
