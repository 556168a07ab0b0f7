#include "app/async/serial_chain.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/async/completer.h"
#include "app/async/event_loop.h"
#include "app/async/shared_task.h"

namespace lumavine {
namespace {

// Steps that log their start and end around a gate and then succeed or fail.
struct Steps {
    std::vector<std::string> log;
    int running = 0;
    int maxRunning = 0;

    QCoro::Task<std::string> run(std::string name, bool fail, Completer<void> gate) {
        ++running;
        maxRunning = std::max(maxRunning, running);
        log.push_back("start " + name);
        co_await gate.task();
        --running;
        log.push_back("end " + name);
        if (fail) throw std::runtime_error(name + " failed");
        co_return name;
    }
};

QCoro::Task<void> appendAfter(Completer<void> gate, std::vector<int>* done, int value) {
    co_await gate.task();
    done->push_back(value);
}

TEST(SerialChain, RunsStepsOneAtATimeInOrderAndAFailureStaysWithItsCaller) {
    SerialChain chain;
    Steps steps;
    std::vector<std::string>& log = steps.log;
    Completer<void> firstGate;

    auto step = [&steps](std::string name, bool fail, Completer<void> gate) {
        return [&steps, name, fail, gate]() { return steps.run(name, fail, gate); };
    };
    Completer<void> open;
    open.complete();

    SharedTask<std::string> a(chain.run(step("a", false, firstGate)));
    SharedTask<std::string> b(chain.run(step("b", true, open)));
    SharedTask<std::string> c(chain.run(step("c", false, open)));
    EXPECT_EQ(chain.pending(), 3u);
    EXPECT_EQ(log, (std::vector<std::string>{"start a"}));

    firstGate.complete();
    EXPECT_TRUE(a.isDone());
    // The next step starts on a later turn of the event loop, never inside the previous one.
    EXPECT_EQ(log, (std::vector<std::string>{"start a", "end a"}));
    drainPostedEvents();

    EXPECT_EQ(log, (std::vector<std::string>{"start a", "end a", "start b", "end b", "start c",
                                             "end c"}));
    EXPECT_EQ(steps.maxRunning, 1);
    EXPECT_EQ(a.result(), "a");
    EXPECT_THROW(b.result(), std::runtime_error);
    EXPECT_EQ(c.result(), "c");  // the failure of b did not stop the chain
    EXPECT_TRUE(chain.isIdle());

    // An idle chain runs a new step at once.
    SharedTask<std::string> d(chain.run(step("d", false, open)));
    EXPECT_EQ(d.result(), "d");
}

TEST(SerialChain, QueuedStepsRunAfterTheChainIsGone) {
    Completer<void> gate;
    std::vector<int> done;
    {
        SerialChain chain;
        Completer<void> open;
        open.complete();
        chain.run([gate, &done]() { return appendAfter(gate, &done, 1); });
        chain.run([open, &done]() { return appendAfter(open, &done, 2); });
    }
    gate.complete();
    drainPostedEvents();
    EXPECT_EQ(done, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace lumavine
