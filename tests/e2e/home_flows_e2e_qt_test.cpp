// The home screen's flows on a real engine against an in-process quillbay-relay with real TLS:
// a group created from the home screen is listed and opened, an empty name shows the engine's
// message, and a deletion takes the group off the list.
#include <gtest/gtest.h>

#include "app/async/virtual_clock.h"
#include "app/ui/chat_controller_adapter.h"
#include "app/ui/home_flows.h"
#include "e2e/engine_device.h"
#include "e2e/relay_time_clock.h"
#include "relay/relay_harness.h"
#include "support/async_test_support.h"
#include "support/test_support.h"

namespace lumavine {
namespace {

using namespace std::chrono_literals;
using relay::test::RelayHarness;

constexpr const char* kAccessCode = "Access-Code-0123456789ab";

struct Home {
    VirtualClock clock;  // the snack bars only
    test::TempDir dir;
    RelayHarness relay{[](relay::RelayConfig& c) { c.accessCodes = {kAccessCode}; }};
    test::RelayTimeClock relayTime{relay};  // the time the relay signs its policy at
    std::unique_ptr<test::EngineDevice> device;
    std::unique_ptr<ChatControllerAdapter> adapter;
    RouteStack routes{QStringLiteral("HomeScreen")};
    SnackBarQueue snacks{clock};
    AppLanguage language{dir.path()};  // English
    HomeFlows flows;

    void start() {
        relay.start();
        device = std::make_unique<test::EngineDevice>(test::RelayEndpoint::of(relay, kAccessCode),
                                                      relayTime);
        ASSERT_TRUE(device->start()) << device->engine->error().value_or("");
        adapter = std::make_unique<ChatControllerAdapter>(device->engine);
        flows.setEngine(adapter.get());
        flows.setRoutes(&routes);
        flows.setSnacks(&snacks);
        flows.setLanguage(&language);
        flows.start();
    }
    QString top() const { return routes.routes().back().page; }
    bool waitFor(const std::function<bool()>& done) { return test::runEventLoopUntil(done, 20s); }
};

TEST(HomeFlowsEndToEnd, AGroupCreatedFromTheHomeScreenIsListedOpenedAndDeleted) {
    Home h;
    ASSERT_NO_FATAL_FAILURE(h.start());
    EXPECT_EQ(h.flows.viewMap().value("face"), "spaces");
    EXPECT_EQ(h.flows.viewMap().value("spaceCount"), 0);

    SharedTask<void> create(h.flows.runCreate());
    ASSERT_EQ(h.top(), HomeFlows::kCreateDialogRoute);
    h.routes.pop(QVariant(QString::fromUtf8("周末出走计划")));
    ASSERT_TRUE(h.waitFor([&] { return h.top() == HomeFlows::kChatRoute; }));
    ASSERT_EQ(h.adapter->groups().size(), 1);
    const QVariantMap group = h.adapter->groups().front().toMap();
    EXPECT_EQ(group.value("name").toString(), QString::fromUtf8("周末出走计划"));
    EXPECT_TRUE(h.flows.owns(group.value("ownerId").toString()));
    EXPECT_EQ(h.adapter->activeGroup().toMap().value("storageId"), group.value("storageId"));
    EXPECT_EQ(h.flows.viewMap().value("spaceCount"), 1);

    // Leaving the chat closes the group.
    h.routes.pop();
    test::runToEnd(create, 20s);
    EXPECT_TRUE(h.adapter->activeGroup().isNull() || !h.adapter->activeGroup().isValid());
    EXPECT_FALSE(h.snacks.showing());

    // An empty name: the engine's own message, in English.
    SharedTask<void> empty(h.flows.runCreate());
    h.routes.pop(QVariant(QString()));
    test::runToEnd(empty, 20s);
    EXPECT_EQ(h.snacks.text(), "Group names must contain 1–60 characters");
    EXPECT_EQ(h.adapter->groups().size(), 1);
    h.snacks.dismissCurrent();

    // Deleting it from its card.
    const QString storageId = group.value("storageId").toString();
    SharedTask<void> remove(h.flows.runDelete(storageId));
    ASSERT_EQ(h.top(), HomeFlows::kDeleteDialogRoute);
    h.routes.pop(QVariant(true));
    EXPECT_TRUE(h.flows.isDeleting(storageId));
    test::runToEnd(remove, 20s);
    EXPECT_FALSE(h.flows.isDeleting(storageId));
    EXPECT_EQ(h.snacks.text(), "Chat space and local history deleted");
    EXPECT_TRUE(h.adapter->groups().isEmpty());
    EXPECT_EQ(h.flows.viewMap().value("emptyState"), true);
}

}  // namespace
}  // namespace lumavine
