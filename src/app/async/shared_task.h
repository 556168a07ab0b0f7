// SharedTask<T>: one running operation that many callers await.
//
//     SharedTask<Bytes> read(loadSecret(name));   // starts nothing new: wraps a running task
//     Bytes a = co_await read;                     // every awaiter gets a copy of the result,
//     Bytes b = co_await read;                     // or the same exception rethrown
//
// A SharedTask is a cheap, copyable handle; the operation runs to its end even when every handle
// is gone. When it ends, the `onDone` callbacks run first, then the waiting awaiters resume in
// the order they started waiting. `isDone()`, `result()` and `onDone()` serve code that is not
// a coroutine.
// A `Completer<T>` (completer.h) makes a SharedTask that plain callbacks complete.
#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>
#include <vector>

#include <qcoro/qcorotask.h>

namespace lumavine {

template <typename T>
class Completer;

namespace detail {

template <typename T>
using StoredResult = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// The result slot shared by a SharedTask's handles, its Completer and its driver.
template <typename T>
class SharedState : public std::enable_shared_from_this<SharedState<T>> {
public:
    bool isDone() const { return result_.has_value(); }

    // The first completion wins; later ones return false and change nothing.
    bool setValue(StoredResult<T> value) {
        return finish(Result(std::in_place_index<0>, std::move(value)));
    }
    bool setException(std::exception_ptr error) {
        return finish(Result(std::in_place_index<1>, std::move(error)));
    }

    void addWaiter(std::coroutine_handle<> handle) { waiters_.push_back(handle); }
    void addCallback(std::function<void()> callback) {
        if (isDone()) {
            callback();
        } else {
            callbacks_.push_back(std::move(callback));
        }
    }

    const StoredResult<T>& get() const {
        if (!result_) throw std::logic_error("SharedTask result read before it ended");
        if (result_->index() == 1) std::rethrow_exception(std::get<1>(*result_));
        return std::get<0>(*result_);
    }

private:
    using Result = std::variant<StoredResult<T>, std::exception_ptr>;

    bool finish(Result result) {
        if (result_) return false;
        auto keepAlive = this->shared_from_this();  // a resumed awaiter may drop the last handle
        result_.emplace(std::move(result));
        // Resuming may add waiters or drop handles: work on moved-out lists.
        auto waiters = std::move(waiters_);
        auto callbacks = std::move(callbacks_);
        waiters_.clear();
        callbacks_.clear();
        for (auto& callback : callbacks) callback();
        for (auto handle : waiters) handle.resume();
        return true;
    }

    std::optional<Result> result_;
    std::vector<std::coroutine_handle<>> waiters_;
    std::vector<std::function<void()>> callbacks_;
};

}  // namespace detail

template <typename T = void>
class SharedTask {
public:
    using value_type = T;

    // Takes over a running task; the result is kept for every awaiter.
    explicit SharedTask(QCoro::Task<T> task) : state_(std::make_shared<detail::SharedState<T>>()) {
        drive(std::move(task), state_);
    }

    // An operation that has already ended with `value`.
    template <typename U = T>
    requires(!std::is_void_v<U>) static SharedTask ready(U value) {
        SharedTask t{std::make_shared<detail::SharedState<T>>()};
        t.state_->setValue(std::move(value));
        return t;
    }
    static SharedTask ready() requires std::is_void_v<T> {
        SharedTask t{std::make_shared<detail::SharedState<T>>()};
        t.state_->setValue({});
        return t;
    }

    bool isDone() const { return state_->isDone(); }

    // The value (or rethrows the failure) of an operation that has ended.
    decltype(auto) result() const {
        if constexpr (std::is_void_v<T>) {
            state_->get();
        } else {
            return state_->get();
        }
    }

    // Calls `callback` once the operation has ended (at once when it has).
    void onDone(std::function<void()> callback) const { state_->addCallback(std::move(callback)); }

    auto operator co_await() const noexcept {
        struct Awaiter {
            std::shared_ptr<detail::SharedState<T>> state;
            bool await_ready() const noexcept { return state->isDone(); }
            void await_suspend(std::coroutine_handle<> handle) { state->addWaiter(handle); }
            T await_resume() const {
                if constexpr (std::is_void_v<T>) {
                    state->get();
                } else {
                    return state->get();
                }
            }
        };
        return Awaiter{state_};
    }

private:
    friend class Completer<T>;
    explicit SharedTask(std::shared_ptr<detail::SharedState<T>> state) : state_(std::move(state)) {}

    static QCoro::Task<void> drive(QCoro::Task<T> task,
                                   std::shared_ptr<detail::SharedState<T>> state) {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await task;
                state->setValue({});
            } else {
                state->setValue(co_await task);
            }
        } catch (...) {
            state->setException(std::current_exception());
        }
    }

    std::shared_ptr<detail::SharedState<T>> state_;
};

}  // namespace lumavine
