// SingleFlight<Key, T>: at most one run per key; a request during a run asks for one more run.
//
//     SingleFlight<std::string> syncs;
//     SharedTask<void> sync = syncs.run(key, [=] { return syncGroup(group); });
//     co_await sync;   // (g++ 12: no lambda inside a co_await expression, see serial_chain.h)
//
// `run` starts `work` when no run of `key` is going on and returns it as a SharedTask. A request
// while a run is going on starts nothing: it returns the running run and marks the key; however
// many requests arrive during one run, exactly one further run follows when it ends (success or
// failure). By default that further run calls the latest `work` given for the key at once; nobody
// awaits it, so a failure of it is logged. With `setRerun(handler)` the owner decides instead
// (the handler gets the key and may check its generations, wait 250 ms, then call `run` again,
// or do nothing).
#pragma once

#include <functional>
#include <map>
#include <memory>

#include <qcoro/qcorotask.h>

#include "app/async/detached.h"
#include "app/async/shared_task.h"

namespace lumavine {

template <typename Key, typename T = void>
class SingleFlight {
public:
    using Work = std::function<QCoro::Task<T>()>;

    SingleFlight() : state_(std::make_shared<State>()) {}

    SharedTask<T> run(const Key& key, Work work) {
        auto it = state_->flights.find(key);
        if (it != state_->flights.end()) {
            it->second.rerun = true;
            it->second.work = std::move(work);
            return it->second.task;
        }
        SharedTask<T> task(work());
        Flight flight{task, std::move(work), false};
        state_->flights.emplace(key, std::move(flight));
        std::weak_ptr<State> weak = state_;
        task.onDone([weak, key]() { finished(weak, key); });
        return task;
    }

    bool isRunning(const Key& key) const { return state_->flights.contains(key); }
    bool rerunRequested(const Key& key) const {
        auto it = state_->flights.find(key);
        return it != state_->flights.end() && it->second.rerun;
    }

    void setRerun(std::function<void(const Key&)> handler) { state_->rerun = std::move(handler); }

private:
    struct Flight {
        SharedTask<T> task;
        Work work;
        bool rerun;
    };
    struct State {
        std::map<Key, Flight> flights;
        std::function<void(const Key&)> rerun;
    };

    // Also called at once from `run` when the work ended before it returned.
    static void finished(const std::weak_ptr<State>& weak, const Key& key) {
        auto state = weak.lock();
        if (!state) return;
        auto it = state->flights.find(key);
        if (it == state->flights.end()) return;
        const bool again = it->second.rerun;
        Work work = std::move(it->second.work);
        state->flights.erase(it);
        if (!again) return;
        if (state->rerun) {
            auto handler = state->rerun;
            handler(key);
        } else {
            // Nobody awaits the further run: its failure is logged, never lost.
            SingleFlight self(state);
            SharedTask<T> again = self.run(key, std::move(work));
            again.onDone([again]() {
                try {
                    again.result();
                } catch (const std::exception& e) {
                    detail::logDetachedFailure("single-flight rerun", e.what());
                } catch (...) {
                    detail::logDetachedFailure("single-flight rerun", "unknown exception");
                }
            });
        }
    }

    explicit SingleFlight(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

}  // namespace lumavine
