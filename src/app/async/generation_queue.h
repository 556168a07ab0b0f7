// GenerationQueue: a serial queue that its owner can cancel. Steps run one at a time in call
// order; `cancelQueued` (a reset or a retry) and `close` make every step queued before them end
// with the owner's failure instead of running.
//
//     GenerationQueue queue([](GenerationQueue::Ended why) {
//         return std::make_exception_ptr(why == GenerationQueue::Ended::closed ? Closed()
//                                                                              : Cancelled());
//     });
//     auto step = [self](GenerationQueue::Generation g) -> QCoro::Task<int> {
//         int n = co_await self->load();
//         self->queue_.check(g);  // a cancel or close while loading stops here
//         co_return n;
//     };
//     int n = co_await queue.run(std::move(step));   // (g++ 12: name the step, see serial_chain.h)
//
// `run` notes the generation at the call and queues the step on a SerialChain: it starts when
// every earlier step has ended, and a failed step never stops the queue. When its turn comes and
// the queue was closed or the generation has moved on since the call, the step is not called and
// the run fails with `ended(closed)` or `ended(cancelled)`; otherwise the step is called with the
// generation of its call, to pass to `check` after each wait. A running step is never interrupted.
// `close` is for good: every later run fails with `ended(closed)`. The queue may be destroyed while
// steps wait; they still come up, and fail or run as above.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <qcoro/qcorotask.h>

#include "app/async/serial_chain.h"

namespace lumavine {

class GenerationQueue {
public:
    using Generation = std::uint64_t;
    enum class Ended { cancelled, closed };
    // The owner's failure for work that a cancel or a close ended.
    using EndedError = std::function<std::exception_ptr(Ended)>;

    explicit GenerationQueue(EndedError ended)
        : state_(std::make_shared<State>(State{std::move(ended)})) {}

    template <typename Step>
    auto run(Step step)
        -> QCoro::Task<typename std::invoke_result_t<Step&, Generation>::value_type> {
        using R = typename std::invoke_result_t<Step&, Generation>::value_type;
        auto guarded = [state = state_, g = state_->generation, step = std::move(step)]() mutable {
            return runStep<R>(std::move(state), g, std::move(step));
        };
        return chain_.run(std::move(guarded));
    }

    // Throws the owner's failure when the queue was closed or cancelled since generation `g`.
    void check(Generation g) const { check(*state_, g); }

    Generation generation() const { return state_->generation; }
    bool isClosed() const { return state_->closed; }

    // Every step queued until now ends with `ended(cancelled)` when its turn comes.
    void cancelQueued() { ++state_->generation; }
    // Every step queued until now, and every later one, ends with `ended(closed)`.
    void close() {
        state_->closed = true;
        ++state_->generation;
    }

private:
    struct State {
        EndedError ended;
        Generation generation = 0;
        bool closed = false;
    };

    static void check(const State& state, Generation g) {
        if (state.closed) std::rethrow_exception(state.ended(Ended::closed));
        if (state.generation != g) std::rethrow_exception(state.ended(Ended::cancelled));
    }

    template <typename R, typename Step>
    static QCoro::Task<R> runStep(std::shared_ptr<State> state, Generation g, Step step) {
        check(*state, g);
        if constexpr (std::is_void_v<R>) {
            co_await step(g);
        } else {
            co_return co_await step(g);
        }
    }

    std::shared_ptr<State> state_;
    SerialChain chain_;
};

}  // namespace lumavine
