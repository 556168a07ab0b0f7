// The scriptable fake of the screens' engine adapter: settable state, recorded calls, scripted and
// waiting outcomes, reached the same way as the real adapter's.
#include "support/fake_chat_engine_adapter.h"

#include <gtest/gtest.h>

#include <QMetaProperty>
#include <QSignalSpy>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/core/errors.h"
#include "app/engine/chat_controller.h"
#include "support/async_test_support.h"

namespace lumavine::test {
namespace {

// A successful update announces itself with one `changed`, however many keys it carries: three
// keys in one map give one signal, not three. The counter is connected before the first update and
// runs through the whole test, so a refused update that still signalled would show up in it.
TEST(FakeChatEngineAdapterTest, StateIsSetByKeyWithOneSignal) {
    FakeChatEngineAdapter engine;
    int changes = 0;
    QObject::connect(&engine, &ChatEngineAdapter::changed, [&] { changes += 1; });
    EXPECT_EQ(engine.state(), ChatEngineAdapter::defaultState());

    const QVariantList groups{QVariantMap{{"storageId", "s|g1"}, {"name", "Weekend"}}};
    EXPECT_TRUE(engine.update({{"ready", true}, {"groups", groups}, {"aliasRotationLimit", 50}}));
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(engine.ready());
    EXPECT_EQ(engine.groups(), groups);
    EXPECT_EQ(engine.aliasRotationLimit(), 50);

    // An unknown key changes nothing.
    EXPECT_FALSE(engine.update({{"online", true}, {"onlien", true}}));
    EXPECT_FALSE(engine.set("nothing", 1));
    EXPECT_EQ(changes, 1);
    // The refused map also held the valid key `online`, and its value has not been taken over. An
    // update is all or nothing: one unknown key rejects the whole map, so a misspelt key in a test
    // cannot leave half a state behind.
    EXPECT_FALSE(engine.online());
    EXPECT_TRUE(engine.set("online", true));
    EXPECT_TRUE(engine.online());
}

// The properties whose change signal (as QML follows it) comes while `change` runs.
QStringList notified(FakeChatEngineAdapter& engine, const QStringList& properties,
                     const std::function<void()>& change) {
    // QSignalSpy is a QObject and can be neither copied nor moved, so the vector holds pointers.
    // The spies sit at the same indices as their properties, which the loop below relies on.
    std::vector<std::unique_ptr<QSignalSpy>> spies;
    for (const QString& name : properties) {
        const QMetaObject* meta = engine.metaObject();
        // Each name must be a property with a notify signal. The spy listens to that signal, so
        // properties that share one signal are reported together when it fires.
        const QMetaProperty property = meta->property(meta->indexOfProperty(name.toLatin1()));
        spies.push_back(std::make_unique<QSignalSpy>(&engine, property.notifySignal()));
    }
    change();
    QStringList names;
    // The result follows the order of `properties`, not the order of the signals, and a signal
    // that came several times counts once. Expected lists must therefore be written in the same
    // order as the watched names.
    for (qsizetype i = 0; i < properties.size(); ++i) {
        if (!spies[size_t(i)]->isEmpty()) names.append(properties[i]);
    }
    return names;
}

// A new message notifies the message list's readers only, a group change the group lists' readers
// only; every snapshot still ends with one `changed`.
TEST(FakeChatEngineAdapterTest, EachPartOfTheStateHasItsOwnChangeSignal) {
    // One engine serves all the cases, and each starts from the state the one before it left. The
    // last case depends on this: its error and its two groups are the values set by earlier cases,
    // so the order of the table matters.
    FakeChatEngineAdapter engine;
    const QVariantMap first{{"messageId", "m1"}, {"text", "hello"}};
    const QVariantMap second{{"messageId", "m2"}, {"text", "again"}};
    const QVariantList groups{QVariantMap{{"storageId", "s|g1"}, {"name", "Weekend"}}};
    const QVariantList twoGroups = groups + QVariantList{QVariantMap{{"storageId", "s|g2"}}};
    ASSERT_TRUE(engine.update({{"ready", true},
                               {"groups", groups},
                               {"activeGroup", groups.front()},
                               {"messages", QVariantList{first}}}));
    const QStringList watched{"groups",      "leftGroups", "unreadGroupIds", "pendingOpenGroupId",
                              "messages",    "ready",      "error",          "activeGroup",
                              "displayName", "members"};
    struct Case {
        const char* name;
        QVariantMap values;
        QStringList notified;
    };
    const std::vector<Case> cases = {
        {"a new message", {{"messages", QVariantList{first, second}}}, {"messages"}},
        {"a changed message",
         {{"messages", QVariantList{first, QVariantMap{{"messageId", "m2"}, {"text", "edited"}}}}},
         {"messages"}},
        {"a new group",
         {{"groups", twoGroups}},
         {"groups", "leftGroups", "unreadGroupIds", "pendingOpenGroupId"}},
        {"an unread group",
         {{"unreadGroupIds", QStringList{"g1"}}},
         {"groups", "leftGroups", "unreadGroupIds", "pendingOpenGroupId"}},
        {"an error",
         {{"error", "offline"}},
         {"ready", "error", "activeGroup", "displayName", "members"}},
        {"the same values again", {{"error", "offline"}, {"groups", twoGroups}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QSignalSpy changed(&engine, &ChatEngineAdapter::changed);
        // A failed ASSERT inside the lambda leaves the lambda only, not the test. The comparisons
        // below still run and report the case by its name.
        const QStringList names =
            notified(engine, watched, [&] { ASSERT_TRUE(engine.update(c.values)); });
        EXPECT_EQ(names.join(' ').toStdString(), c.notified.join(' ').toStdString());
        // This holds for the repeated values too: no part signal comes, yet the update still ends
        // with one `changed`.
        EXPECT_EQ(changed.size(), 1);
    }
}

// Scripts queue up under the name of the operation and each call uses up one. The first
// createGroup takes the result, the second takes the failure, and the third finds nothing left and
// stays open. The openGroup script in between does not disturb that order.
TEST(FakeChatEngineAdapterTest, CallsAreRecordedAndEndAsScripted) {
    FakeChatEngineAdapter engine;
    engine.scriptResult("createGroup", QVariantMap{{"storageId", "s|new"}});
    engine.scriptFailure("createGroup", "群名称需要 1～60 个字符");
    engine.scriptFailure("openGroup", "", /*silent=*/true);

    SharedTask<QVariant> created = engine.createGroup("Weekend");
    ASSERT_TRUE(created.isDone());
    EXPECT_EQ(created.result().toMap().value("storageId"), "s|new");
    SharedTask<QVariant> refused = engine.createGroup("");
    ASSERT_TRUE(refused.isDone());
    EXPECT_THROW(refused.result(), FormatException);
    SharedTask<QVariant> quiet = engine.openGroup("s|g1");
    ASSERT_TRUE(quiet.isDone());
    // A silent failure reaches the caller as ConnectionChanged, while the ordinary one above came
    // as FormatException. Callers can tell by the type whether there is something to show.
    EXPECT_THROW(quiet.result(), ChatController::ConnectionChanged);

    // Without a script the call waits for the test.
    SharedTask<QVariant> waiting = engine.createGroup("Third");
    EXPECT_FALSE(waiting.isDone());
    // The number is the call's position in `calls()`, counted over all operations: createGroup 0
    // and 1, openGroup 2, and this third createGroup 3. A call can end only once, so resolving it
    // again returns false.
    EXPECT_TRUE(engine.resolve(3, QVariantMap{{"storageId", "s|third"}}));
    EXPECT_FALSE(engine.resolve(3));
    ASSERT_TRUE(waiting.isDone());
    EXPECT_EQ(waiting.result().toMap().value("storageId"), "s|third");

    // Immediate operations end at once and are recorded like the rest.
    engine.consumeNotification("g1");
    ASSERT_EQ(engine.calls().size(), 5U);
    EXPECT_EQ(engine.calls()[4].name, "consumeNotification");
    EXPECT_EQ(engine.calls()[4].args, QVariantList{"g1"});
    EXPECT_EQ(engine.callCount("createGroup"), 3);
    const QVariantMap first = engine.callList().front().toMap();
    EXPECT_EQ(first.value("name"), "createGroup");
    EXPECT_EQ(first.value("args"), QVariantList{"Weekend"});
    EXPECT_EQ(first.value("done"), true);
}

TEST(FakeChatEngineAdapterTest, QmlOperationsCarryTheOutcome) {
    FakeChatEngineAdapter engine;
    struct Case {
        bool reject;
        bool silent;
    };
    for (const Case c : {Case{false, false}, Case{true, false}, Case{true, true}}) {
        EngineOperation* operation = engine.startDeleteGroupLocallyAndLeave("s|g1");
        // The engine is shared by the three rounds and keeps its record, so the index of the
        // newest call is 0, then 1, then 2.
        const int index = static_cast<int>(engine.calls().size()) - 1;
        std::optional<std::tuple<bool, QString, bool>> outcome;
        // Connecting after the operation has started is early enough, because `finished` is
        // delivered through the event loop. The handler writes to a local of this round, so the
        // loop below has to deliver the signal before the round ends.
        QObject::connect(operation, &EngineOperation::finished,
                         [&](bool ok, const QVariant&, const QString& error, bool silent) {
                             outcome.emplace(ok, error, silent);
                         });
        EXPECT_EQ(operation->name(), "deleteGroupLocallyAndLeave");
        ASSERT_TRUE(c.reject
                        ? engine.reject(index, "网络或本机存储暂时不可用，请稍后重试", c.silent)
                        : engine.resolve(index));
        EXPECT_FALSE(outcome);  // queued
        ASSERT_TRUE(runEventLoopUntil([&] { return outcome.has_value(); }));
        EXPECT_EQ(std::get<0>(*outcome), !c.reject);
        // Three outcomes are expected: success carries an empty text, an ordinary rejection
        // carries the text given to `reject`, and a silent one carries "connection changed" in
        // place of that text.
        EXPECT_EQ(std::get<1>(*outcome), c.reject && !c.silent
                                             ? "网络或本机存储暂时不可用，请稍后重试"
                                         : c.reject ? "connection changed"
                                                    : "");
        EXPECT_EQ(std::get<2>(*outcome), c.silent);
    }
}

}  // namespace
}  // namespace lumavine::test
