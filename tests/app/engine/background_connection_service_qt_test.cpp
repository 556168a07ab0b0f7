// The background-connection service: updates run one after another in the order they were asked
// for, and nothing runs after dispose.
#include "app/engine/background_connection_service.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "app/async/event_loop.h"
#include "app/async/shared_task.h"

namespace lumavine {
namespace {

// (updates, lastRefresh) as seen when an update completes.
using Seen = std::pair<std::uint64_t, bool>;

TEST(BackgroundConnectionService, UpdatesRunInOrderAndRecordTheirRefreshFlag) {
    BackgroundConnectionService service;
    EXPECT_EQ(service.updates(), 0u);
    EXPECT_FALSE(service.lastRefresh());

    const std::vector<bool> refresh = {true, false, false, true, false};
    std::vector<Seen> seen;
    for (bool r : refresh) {
        SharedTask<void>(service.update(r)).onDone([&] {
            seen.emplace_back(service.updates(), service.lastRefresh());
        });
    }
    drainPostedEvents();
    EXPECT_EQ(seen, (std::vector<Seen>{{1, true}, {2, false}, {3, false}, {4, true}, {5, false}}));
    EXPECT_EQ(service.generation(), 0u);
}

TEST(BackgroundConnectionService, DisposesOnceAndIgnoresLaterUpdates) {
    BackgroundConnectionService service;
    SharedTask<void> before(service.update(true));
    SharedTask<void> last(service.update(false));
    service.dispose();
    service.dispose();
    EXPECT_TRUE(service.isDisposed());
    EXPECT_EQ(service.generation(), 1u);

    SharedTask<void> after(service.update(true));
    EXPECT_TRUE(after.isDone());
    drainPostedEvents();
    EXPECT_TRUE(before.isDone());
    EXPECT_TRUE(last.isDone());
    // The updates before dispose ran; the one after it did not.
    EXPECT_EQ(service.updates(), 2u);
    EXPECT_FALSE(service.lastRefresh());
}

}  // namespace
}  // namespace lumavine
