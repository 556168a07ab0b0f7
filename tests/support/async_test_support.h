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

}  // namespace lumavine::test
