// SerialChain: runs steps one at a time, in the order they were queued.
//
//     SerialChain writes;
//     int id = co_await writes.run([&]() -> QCoro::Task<int> { co_return co_await save(x); });
//
// `run` queues the step at once, even when the caller does not await it; the step (a callable
// returning QCoro::Task<R>) is called only when every earlier step has ended, and its result or
// failure goes to its own caller alone: a failed step never stops the chain. The next step starts
// on a later turn of the event loop, never inside the previous one. The chain may be destroyed
// while steps wait; they still run. The step owns what it captures by value; anything captured by
// reference must outlive the step.
// With g++ 12, name the lambda before awaiting the run: a lambda (or brace-initialised temporary)
// written inside a co_await expression is destroyed twice.
//     auto step = [=]() -> QCoro::Task<void> { ... };
//     co_await chain.run(std::move(step));
#pragma once

#include <coroutine>
#include <cstddef>
#include <deque>
#include <memory>
#include <type_traits>

#include <qcoro/qcorotask.h>

namespace lumavine {

class SerialChain {
public:
    SerialChain() : state_(std::make_shared<State>()) {}

    template <typename Step>
    auto run(Step step) -> QCoro::Task<typename std::invoke_result_t<Step&>::value_type> {
        using R = typename std::invoke_result_t<Step&>::value_type;
        auto state = state_;  // the chain may be gone when this step's turn comes
        if (state->busy) {
            co_await Turn{state.get()};
        } else {
            state->busy = true;
        }
        Release release{state};
        if constexpr (std::is_void_v<R>) {
            co_await step();
        } else {
            co_return co_await step();
        }
    }

    // Steps queued or running.
    std::size_t pending() const { return state_->waiting.size() + (state_->busy ? 1 : 0); }
    bool isIdle() const { return !state_->busy; }

private:
    struct State {
        bool busy = false;
        std::deque<std::coroutine_handle<>> waiting;
    };
    struct Turn {
        State* state;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) { state->waiting.push_back(handle); }
        void await_resume() const noexcept {}
    };
    // Hands the chain to the next waiting step (posted), or marks it idle.
    struct Release {
        std::shared_ptr<State> state;
        ~Release();
    };

    std::shared_ptr<State> state_;
};

}  // namespace lumavine
