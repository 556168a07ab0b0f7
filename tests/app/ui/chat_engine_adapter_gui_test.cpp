// The engine adapter as a screen sees it from QML, on the fake: the screen reads the state the
// test sets, and an operation's outcome reaches the screen's handler.
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <memory>

#include "support/async_test_support.h"
#include "support/fake_chat_engine_adapter.h"

namespace lumavine::test {
namespace {

// A minimal screen whose properties are bindings on the engine, so they recompute when its state
// changes and the test can read them from C++. The participation block is checked against both
// null and undefined, because an invalid QVariant reaches QML as undefined. The create handler
// tests ok first, then silent, so a silent failure never shows its error text.
const char* const kScreen = R"(
import QtQml
import Lumavine.Ui 1.0

QtObject {
    required property ChatEngineAdapter engine

    property bool spaces: engine.ready && engine.server !== "" && engine.displayName !== ""
    property int count: engine.groups.length
    property string firstName: engine.groups.length > 0 ? engine.groups[0].name : ""
    property bool blocked: engine.participationBlock !== null
                           && engine.participationBlock !== undefined
    property string outcome: ""

    function create(name) {
        engine.startCreateGroup(name).finished.connect(function (ok, group, error, silent) {
            outcome = ok ? "opened " + group.storageId : (silent ? "silent" : "error " + error)
        })
    }
    function script() {
        engine.update({ready: true, server: "https://relay.test", displayName: "临时·abcdef",
                       groups: [{storageId: "s|g1", name: "Weekend"}],
                       participationBlock: {message: "请更新", recoverable: false}})
    }
}
)";

TEST(ChatEngineAdapterQmlTest, ScreensReadTheStateAndHearTheOutcome) {
    // Declared before the QML engine and the screen, so it is destroyed after them and the
    // screen's bindings never outlive the object they read.
    FakeChatEngineAdapter fake;
    QQmlEngine qml;
    QQmlComponent component(&qml);
    component.setData(kScreen, QUrl::fromLocalFile(QStringLiteral("/lumavine-test/screen.qml")));
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    // The screen's engine property is required, so it has to be set during creation; setting it
    // afterwards would make creation fail.
    std::unique_ptr<QObject> screen(
        component.createWithInitialProperties({{"engine", QVariant::fromValue(&fake)}}));
    ASSERT_NE(screen, nullptr) << component.errorString().toStdString();
    EXPECT_FALSE(screen->property("spaces").toBool());
    EXPECT_FALSE(screen->property("blocked").toBool());

    // State set from QML (as a Qt Quick Test does) and read back by the screen.
    QMetaObject::invokeMethod(screen.get(), "script");
    EXPECT_TRUE(screen->property("spaces").toBool());
    EXPECT_EQ(screen->property("count").toInt(), 1);
    EXPECT_EQ(screen->property("firstName").toString(), "Weekend");
    EXPECT_TRUE(screen->property("blocked").toBool());
    EXPECT_EQ(fake.participationBlock().toMap().value("recoverable"), false);

    struct Case {
        QVariant value;  // invalid: fail with `text`
        QString text;
        bool silent;
        QString shown;
    };
    // One case for each branch of the handler: a map with storageId "s|new" gives "opened s|new",
    // a text gives "error " plus that text, and the silent flag gives "silent".
    const Case cases[] = {
        {QVariantMap{{"storageId", "s|new"}}, "", false, "opened s|new"},
        {QVariant(), "群名称需要 1～60 个字符", false, "error 群名称需要 1～60 个字符"},
        {QVariant(), "", true, "silent"},
    };
    int index = 0;
    for (const Case& c : cases) {
        // Cleared so that the wait below cannot be met by the previous case's outcome.
        screen->setProperty("outcome", QString());
        QMetaObject::invokeMethod(screen.get(), "create", Q_ARG(QVariant, QVariant("Trip")));
        // The fake's calls add up over the cases, so case 0 expects one call and case 2 expects
        // three.
        ASSERT_EQ(fake.callCount("createGroup"), index + 1);
        EXPECT_EQ(fake.calls().back().args, QVariantList{"Trip"});
        // Completed only after create() has connected its handler, so the signal cannot be missed.
        ASSERT_TRUE(c.value.isValid() ? fake.resolve(index, c.value)
                                      : fake.reject(index, c.text, c.silent));
        ASSERT_TRUE(
            runEventLoopUntil([&] { return !screen->property("outcome").toString().isEmpty(); }));
        EXPECT_EQ(screen->property("outcome").toString(), c.shown);
        index += 1;
    }
}

}  // namespace
}  // namespace lumavine::test
