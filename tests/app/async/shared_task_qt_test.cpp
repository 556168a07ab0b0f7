/*
 * Checks that one coroutine run can be awaited through several copies of a handle, with its value
 * or failure kept for later readers. The tests hold the run at a Completer, attach awaiters, then
 * complete or fail the gate. Awaiters resume inside that call, so the results are compared without
 * turning the event loop.
 */
#include "app/async/completer.h"
#include "app/async/shared_task.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lumavine {
namespace {

QCoro::Task<std::string> wait(Completer<std::string> gate) {
    co_return co_await gate.task();
}

// The tests drop the returned task and the coroutine carries on by itself, so out must stay alive
// until the gate has opened.
QCoro::Task<void> collect(SharedTask<std::string> shared, std::vector<std::string>* out) {
    try {
        out->push_back(co_await shared);
    } catch (const std::runtime_error& e) {
        out->push_back(std::string("error: ") + e.what());
    }
}

TEST(SharedTask, EveryAwaiterGetsTheResultOfOneRun) {
    Completer<std::string> gate;
    SharedTask<std::string> shared(wait(gate));
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) collect(shared, &seen);
    EXPECT_TRUE(seen.empty());
    EXPECT_FALSE(shared.isDone());

    EXPECT_TRUE(gate.complete("key"));
    EXPECT_FALSE(gate.complete("second"));  // the first completion wins
    EXPECT_EQ(seen, (std::vector<std::string>{"key", "key", "key"}));

    collect(shared, &seen);  // a late awaiter gets the kept result at once
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(shared.result(), "key");
}

TEST(SharedTask, EveryAwaiterGetsTheFailure) {
    Completer<std::string> gate;
    SharedTask<std::string> shared(wait(gate));
    std::vector<std::string> seen;
    collect(shared, &seen);
    collect(shared, &seen);
    gate.fail(std::runtime_error("locked"));
    EXPECT_EQ(seen, (std::vector<std::string>{"error: locked", "error: locked"}));
    // The failure is kept like a value: result() throws it again after both awaiters have had it.
    EXPECT_THROW(shared.result(), std::runtime_error);
}

TEST(SharedTask, CallbacksRunBeforeAwaitersAndTheRunOutlivesItsHandles) {
    Completer<void> gate;
    std::vector<std::string> order;
    auto waiter = [](SharedTask<void> shared, std::vector<std::string>* out) -> QCoro::Task<void> {
        co_await shared;
        out->push_back("awaiter");
    };
    {
        // This handle goes at the closing brace, before the gate opens; the suspended waiter has a
        // copy in its own frame.
        SharedTask<void> shared(
            [](Completer<void> g) -> QCoro::Task<void> { co_await g.task(); }(gate));
        waiter(shared, &order);
        // Registered after the awaiter, yet it runs first, so the order does not come from the
        // order of registration.
        shared.onDone([&order] { order.push_back("callback"); });
    }
    gate.complete();
    EXPECT_EQ(order, (std::vector<std::string>{"callback", "awaiter"}));
}

}  // namespace
}  // namespace lumavine
