// The push service without system pushes: the status it reports, its one-time initialisation,
// the relay client and generation, the group-hint callback and the order of registration retries.
#include "app/engine/push_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/async/event_loop.h"
#include "app/async/virtual_clock.h"
#include "app/core/crypto_service.h"
#include "app/net/api_client.h"

namespace lumavine {
namespace {

// Checks how a PushService without system pushes behaves when it is initialised, given clients,
// retried and disposed. The tests call it directly and then read its status text, its generation
// and counters raised by its callbacks; initialisation is read without a turn of the event loop,
// while retries are read after the posted events have run. The relay clients serve as distinct
// addresses for the service to hold, and no test here sends a request through them. They are
// declared before the service, which takes them as raw pointers, so they outlive it.
std::unique_ptr<ApiClient> client(VirtualClock& clock) {
    return std::make_unique<ApiClient>("https://relay.example.org", CryptoService().identity(),
                                       CryptoService(), ApiClientOptions{.clock = &clock});
}

// Rethrows the task's stored failure and gives its text. Success reads as an empty text, so a
// failure under test needs a message of its own to be told apart.
std::string failureOf(const SharedTask<void>& task) {
    try {
        task.result();
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(PushService, StartsUnconfiguredAndInitialisesOnceWithOneNotification) {
    PushService push;
    int notifications = 0;
    std::vector<SharedTask<void>> reentered;
    push.setChangeCallback([&] {
        ++notifications;
        EXPECT_EQ(push.statusText(), PushService::kStatusNoSystemPush);
        // The status is already the new one when the callback runs. If this inner call notified
        // again, the count checked below would exceed 1.
        reentered.push_back(push.initialize());  // a callback calling back in starts nothing
    });
    EXPECT_EQ(push.statusText(), "推送尚未配置");

    const SharedTask<void> first = push.initialize();
    ASSERT_TRUE(first.isDone());
    EXPECT_EQ(failureOf(first), "");
    EXPECT_EQ(push.statusText(), "Mac 版暂不提供系统推送；保持应用运行可同步，退出后重开补收");
    EXPECT_EQ(notifications, 1);
    ASSERT_EQ(reentered.size(), 1u);
    EXPECT_TRUE(reentered[0].isDone());

    EXPECT_TRUE(push.initialize().isDone());
    EXPECT_EQ(notifications, 1);
    // Initialisation leaves the generation alone: it counts changes of client and disposal.
    EXPECT_EQ(push.generation(), 0u);
}

TEST(PushService, ADisposedServiceInitialisesWithoutNotifying) {
    PushService push;
    int notifications = 0;
    push.setChangeCallback([&] { ++notifications; });
    push.dispose();
    EXPECT_EQ(failureOf(push.initialize()), "");
    // Disposal silences the callback but not the status, which still moves on from its
    // unconfigured text.
    EXPECT_EQ(push.statusText(), PushService::kStatusNoSystemPush);
    EXPECT_EQ(notifications, 0);
}

TEST(PushService, LaterCallsGetTheFirstFailure) {
    PushService push;
    int notifications = 0;
    push.setChangeCallback([&] {
        ++notifications;
        // The exception does not escape initialize(); it becomes the failure of the returned task.
        // The second call reports it again without running the callback, so the count stays at 1.
        throw std::runtime_error("engine gone");
    });
    EXPECT_EQ(failureOf(push.initialize()), "engine gone");
    EXPECT_EQ(failureOf(push.initialize()), "engine gone");
    EXPECT_EQ(notifications, 1);
}

TEST(PushService, OnlyADifferentClientOrDisposeBumpsTheGeneration) {
    VirtualClock clock;
    auto a = client(clock);
    auto b = client(clock);
    PushService push;
    // (client to set, generation after it)
    const std::vector<std::pair<ApiClient*, std::uint64_t>> steps = {
        {nullptr, 0}, {a.get(), 1}, {a.get(), 1}, {b.get(), 2},
        {nullptr, 3}, {nullptr, 3}, {b.get(), 4}};
    // Setting null on a new service changes nothing, as it starts without a client. Repeating a
    // client or null keeps the number, while going back to b after null counts as a change, from 3
    // to 4.
    for (const auto& [api, generation] : steps) {
        push.setApi(api);
        EXPECT_EQ(push.api(), api);
        EXPECT_EQ(push.generation(), generation);
    }
    push.dispose();
    EXPECT_TRUE(push.isDisposed());
    // Disposal adds the last step, from 4 to 5, and keeps the client pointer.
    EXPECT_EQ(push.generation(), 5u);
    EXPECT_EQ(push.api(), b.get());
}

TEST(PushService, RetriesRunInQueueOrderAndNeverCallTheGroupHint) {
    PushService push;
    std::vector<std::pair<std::string, bool>> hints;
    push.setOnGroupHint(
        [&](const std::string& groupId, bool opened) { hints.emplace_back(groupId, opened); });
    push.initialize();

    std::vector<int> finished;
    std::vector<SharedTask<void>> retries;
    for (int i = 0; i < 3; ++i) {
        retries.emplace_back(push.retryRegistration());
        // The index is captured by value because the loop goes on changing it before the order is
        // read.
        retries.back().onDone([&finished, i] { finished.push_back(i); });
    }
    drainPostedEvents();
    EXPECT_EQ(finished, (std::vector<int>{0, 1, 2}));
    for (const auto& retry : retries) EXPECT_EQ(failureOf(retry), "");
    push.dispose();

    EXPECT_TRUE(hints.empty());
    ASSERT_TRUE(push.onGroupHint());
    // Called by hand after disposal, the callback still records, so the empty list above means
    // that nothing called it and not that it was lost.
    push.onGroupHint()("group-a", true);
    EXPECT_EQ(hints, (std::vector<std::pair<std::string, bool>>{{"group-a", true}}));
}

}  // namespace
}  // namespace lumavine
