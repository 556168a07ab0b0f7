// The app's screens on a real engine against an in-process quillbay-relay with real TLS, driven as
// a user drives them: the shell starts on the home screen, a group is created with the home
// screen's button and dialog, and its card is listed.
#include <gtest/gtest.h>

#include "app/ui/chat_controller_adapter.h"
#include "e2e/engine_device.h"
#include "e2e/relay_time_clock.h"
#include "relay/relay_harness.h"
#include "support/async_test_support.h"
#include "support/screen_harness.h"

namespace lumavine {
namespace {

using namespace std::chrono_literals;
using relay::test::RelayHarness;

constexpr const char* kAccessCode = "Access-Code-0123456789ab";

// The visible items named `name` in the window, as texts.
QStringList textsOf(QQuickItem* item, const QString& name) {
    QStringList texts;
    if (!item->isVisible()) return texts;
    if (item->objectName() == name) texts << item->property("text").toString();
    for (QQuickItem* child : item->childItems()) texts << textsOf(child, name);
    return texts;
}

TEST(AppScreensEndToEnd, AGroupCreatedFromTheHomeScreenIsListed) {
    RelayHarness relay{[](relay::RelayConfig& c) { c.accessCodes = {kAccessCode}; }};
    relay.start();
    test::RelayTimeClock relayTime{relay};
    test::EngineDevice device(test::RelayEndpoint::of(relay, kAccessCode), relayTime);
    ASSERT_TRUE(device.start()) << device.engine->error().value_or("");
    ChatControllerAdapter adapter(device.engine);

    for (const char* language : {"en", "zh"}) {
        SCOPED_TRACE(language);
        test::ScreenHarness h(QString::fromLatin1(language), QStringLiteral("warm"),
                              QStringLiteral("HomeScreen"), &adapter);
        ASSERT_NE(h.load(QStringLiteral("QuillBayApp")), nullptr);
        QQuickItem* create = h.waitForItem(QStringLiteral("homeCreateButton"));
        ASSERT_NE(create, nullptr);
        const auto before = adapter.groups().size();

        h.click(create);
        QQuickItem* field = h.waitForItem(QStringLiteral("dataGroupNameField"));
        ASSERT_NE(field, nullptr);
        h.click(field);
        const QString name = QStringLiteral("Weekend plans ") + QString::fromLatin1(language);
        h.type(name);
        ASSERT_EQ(field->property("text").toString(), name);
        QQuickItem* confirm = h.waitForItem(QStringLiteral("homeConfirmButton"));
        ASSERT_NE(confirm, nullptr);
        h.click(confirm);

        // The engine created it at the relay; the flow opens it on the chat route.
        ASSERT_TRUE(
            test::runEventLoopUntil([&] { return adapter.groups().size() == before + 1; }, 20s));
        ASSERT_TRUE(
            test::runEventLoopUntil([&] { return h.context()->routes()->depth() == 2; }, 20s));
        h.context()->routes()->pop();

        // Back home, its card is listed.
        ASSERT_TRUE(test::runEventLoopUntil(
            [&] {
                h.settle();
                return textsOf(h.window().contentItem(), QStringLiteral("dataSpaceName"))
                    .contains(name);
            },
            20s));
        EXPECT_TRUE(h.textProblems().isEmpty()) << h.textProblems().join('\n').toStdString();
    }
    const Group* listed = nullptr;
    for (const Group& g : device.engine->groups()) {
        if (g.name == "Weekend plans zh") listed = &g;
    }
    EXPECT_NE(listed, nullptr);
}

}  // namespace
}  // namespace lumavine
