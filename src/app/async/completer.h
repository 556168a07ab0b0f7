// Completer<T>: turns a callback into something a coroutine can await.
//
//     Completer<Bytes> done;
//     startSomething([done](Bytes reply) mutable { done.complete(std::move(reply)); });
//     Bytes reply = co_await done.task();
//
// The first `complete` or `fail` wins and resumes every awaiter at once (inside that call); later
// calls return false. Copies share one result. A Completer that nobody completes leaves its
// awaiters waiting: pair it with a time limit (timeout.h) where the other side may stay silent.
#pragma once

#include <exception>
#include <memory>

#include "app/async/shared_task.h"

namespace lumavine {

template <typename T = void>
class Completer {
public:
    Completer() : state_(std::make_shared<detail::SharedState<T>>()) {}

    template <typename U = T>
    requires(!std::is_void_v<U>) bool complete(U value) {
        return state_->setValue(std::move(value));
    }
    bool complete() requires std::is_void_v<T> { return state_->setValue({}); }
    bool fail(std::exception_ptr error) { return state_->setException(std::move(error)); }
    template <typename E>
    bool fail(E error) {
        return fail(std::make_exception_ptr(std::move(error)));
    }

    bool isDone() const { return state_->isDone(); }
    SharedTask<T> task() const { return SharedTask<T>(state_); }

private:
    std::shared_ptr<detail::SharedState<T>> state_;
};

}  // namespace lumavine
