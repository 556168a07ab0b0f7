/*
 * Checks that requests for a key that is already running are merged into a single rerun, and that
 * different keys do not hold each other up. GatedWork counts its runs and gives each one a gate,
 * so the tests decide when a run ends and whether it fails. Reruns start inside the call that ends
 * the previous run, so the counts are checked straight after it.
 */
#include "app/async/single_flight.h"

#include <deque>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "app/async/completer.h"

namespace lumavine {
namespace {

// Work whose runs end when the test says so.
struct GatedWork {
    int runs = 0;
    // Growing a deque at its end leaves existing elements in place, so gates[0] stays usable after
    // a second run adds its own.
    std::deque<Completer<void>> gates;

    QCoro::Task<void> run() {
        ++runs;
        gates.emplace_back();
        co_await gates.back().task();
    }
    SingleFlight<std::string>::Work work() {
        // Captures this, so the GatedWork must outlive the runs started from it.
        return [this]() { return run(); };
    }
};

TEST(SingleFlight, ThreeRequestsDuringARunCauseExactlyOneMoreRun) {
    SingleFlight<std::string> flights;
    GatedWork sync;
    auto first = flights.run("1:group", sync.work());
    EXPECT_EQ(sync.runs, 1);
    for (int i = 0; i < 3; ++i) {
        auto same = flights.run("1:group", sync.work());
        EXPECT_FALSE(same.isDone());
    }
    EXPECT_EQ(sync.runs, 1);
    EXPECT_TRUE(flights.rerunRequested("1:group"));

    sync.gates[0].fail(std::runtime_error("relay down"));  // a failed run also gets its rerun
    EXPECT_THROW(first.result(), std::runtime_error);
    EXPECT_EQ(sync.runs, 2);
    EXPECT_TRUE(flights.isRunning("1:group"));
    EXPECT_FALSE(flights.rerunRequested("1:group"));

    sync.gates[1].complete();
    EXPECT_EQ(sync.runs, 2);
    EXPECT_FALSE(flights.isRunning("1:group"));
}

TEST(SingleFlight, KeysRunIndependentlyAndTheOwnerMayDecideTheRerun) {
    SingleFlight<std::string> flights;
    std::vector<std::string> reruns;
    // With a handler set, the key is reported instead of being run again.
    flights.setRerun([&](const std::string& key) { reruns.push_back(key); });
    GatedWork a, b;
    flights.run("1:a", a.work());
    flights.run("1:b", b.work());
    flights.run("2:a", a.work());  // a new network generation is a new key
    EXPECT_EQ(a.runs, 2);
    EXPECT_EQ(b.runs, 1);

    flights.run("1:a", a.work());
    a.gates[0].complete();
    EXPECT_EQ(reruns, (std::vector<std::string>{"1:a"}));
    EXPECT_EQ(a.runs, 2);  // the handler decided not to run again
    b.gates[0].complete();
    a.gates[1].complete();
    // These two runs had no request while they ran, so the handler was not called for them.
    EXPECT_EQ(reruns.size(), 1u);
}

}  // namespace
}  // namespace lumavine
