/*
 * Checks how a queue of coroutine steps behaves when its work is cancelled, when it is closed and
 * when the queue object is destroyed. A step gets the generation its work was queued under and
 * passes it to check() after a wait; cancelQueued() moves the generation on, so older work fails
 * there or is not started. A gate holds the first step open while the tests queue more work behind
 * it, and draining the posted events then lets the rest run.
 */
#include "app/async/generation_queue.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/async/completer.h"
#include "app/async/event_loop.h"
#include "app/async/shared_task.h"

namespace lumavine {
namespace {

using Generation = GenerationQueue::Generation;

// Two separate types let EXPECT_THROW tell a cancel from a close.
struct Cancelled : std::runtime_error {
    Cancelled() : std::runtime_error("cancelled") {}
};
struct Closed : std::runtime_error {
    Closed() : std::runtime_error("closed") {}
};

// Steps that log their start with the generation they got, wait for a gate, check the queue
// after the wait and then succeed or fail.
class GenerationQueueTest : public ::testing::Test {
protected:
    // Opens the gate and drains the loop while the fields still exist, because a step left waiting
    // would otherwise resume on a destroyed fixture. Completing an already open gate does no harm.
    ~GenerationQueueTest() override {
        gate.complete();
        drainPostedEvents();
    }

    QCoro::Task<std::string> step(std::string name, Generation g, bool wait, bool fail) {
        ++running;
        maxRunning = std::max(maxRunning, running);
        log.push_back(name + " " + std::to_string(g));
        if (wait) co_await gate.task();
        // Counted down before the check, which may throw; the other order would leave running too
        // high for the next step.
        --running;
        queue.check(g);
        if (fail) throw std::logic_error(name + " failed");
        co_return name;
    }
    SharedTask<std::string> enqueue(std::string name, bool wait = false, bool fail = false) {
        // Captures name by value because the job may be called long after enqueue has returned.
        auto job = [this, name, wait, fail](Generation g) { return step(name, g, wait, fail); };
        return SharedTask<std::string>(queue.run(std::move(job)));
    }

    std::vector<GenerationQueue::Ended> endings;
    // The queue calls this handler for the exception that ended work fails with, and the handler
    // also records the reason. It writes to endings, which is declared first and so outlives the
    // queue.
    GenerationQueue queue{[this](GenerationQueue::Ended why) {
        endings.push_back(why);
        return why == GenerationQueue::Ended::closed ? std::make_exception_ptr(Closed())
                                                     : std::make_exception_ptr(Cancelled());
    }};
    Completer<void> gate;
    std::vector<std::string> log;
    int running = 0;
    int maxRunning = 0;
};

TEST_F(GenerationQueueTest, ACancelEndsTheWorkQueuedBeforeItAndNothingAfter) {
    SharedTask<std::string> a = enqueue("a", true);
    SharedTask<std::string> b = enqueue("b");
    queue.cancelQueued();
    SharedTask<std::string> c = enqueue("c", false, true);
    SharedTask<std::string> d = enqueue("d");
    // Step a starts inside enqueue, with generation 0, and stops at the gate; the others wait for
    // it.
    EXPECT_EQ(log, std::vector<std::string>{"a 0"});

    gate.complete();
    drainPostedEvents();

    // The running step was not interrupted; its check after the wait ended it. The step queued
    // before the cancel was never called; the failure of c stayed with c.
    EXPECT_EQ(log, (std::vector<std::string>{"a 0", "c 1", "d 1"}));
    EXPECT_EQ(maxRunning, 1);
    EXPECT_THROW(a.result(), Cancelled);
    EXPECT_THROW(b.result(), Cancelled);
    EXPECT_THROW(c.result(), std::logic_error);
    EXPECT_EQ(d.result(), "d");
    EXPECT_EQ(queue.generation(), 1u);
    EXPECT_NO_THROW(queue.check(1));
    EXPECT_THROW(queue.check(0), Cancelled);
}

TEST_F(GenerationQueueTest, ACloseEndsQueuedAndLaterWorkForGood) {
    SharedTask<std::string> a = enqueue("a", true);
    SharedTask<std::string> b = enqueue("b");
    queue.close();
    queue.cancelQueued();  // the close still decides the failure
    SharedTask<std::string> c = enqueue("c");

    gate.complete();
    drainPostedEvents();

    EXPECT_EQ(log, std::vector<std::string>{"a 0"});
    EXPECT_THROW(a.result(), Closed);
    EXPECT_THROW(b.result(), Closed);
    EXPECT_THROW(c.result(), Closed);
    EXPECT_TRUE(queue.isClosed());
    EXPECT_THROW(queue.check(queue.generation()), Closed);
    // all_of is also true for an empty list; the Closed results above show that the handler did
    // run.
    EXPECT_TRUE(std::all_of(endings.begin(), endings.end(),
                            [](auto why) { return why == GenerationQueue::Ended::closed; }));
}

TEST_F(GenerationQueueTest, StepsQueuedBeforeTheQueueIsGoneStillComeUp) {
    std::vector<SharedTask<std::string>> results;
    {
        // The steps still call check() on the fixture's queue, which stays open at generation 0,
        // so destroying this local one does not make them fail.
        GenerationQueue local(
            [](GenerationQueue::Ended) { return std::make_exception_ptr(Closed()); });
        auto first = [this](Generation g) { return step("a", g, true, false); };
        auto second = [this](Generation g) { return step("b", g, false, false); };
        results.emplace_back(local.run(std::move(first)));
        results.emplace_back(local.run(std::move(second)));
    }
    gate.complete();
    drainPostedEvents();
    EXPECT_EQ(log, (std::vector<std::string>{"a 0", "b 0"}));
    EXPECT_EQ(results[1].result(), "b");
}

}  // namespace
}  // namespace lumavine
