// The screens' engine adapter over a real engine on the loopback relay: its state follows the
// engine with one signal per change, and operations report success and failure to their callers.
#include "app/ui/chat_controller_adapter.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/engine/app_actions.h"
#include "app/engine/chat_controller_fixture.h"
#include "channels/channel_exception.h"
#include "channels/method_channel.h"

namespace lumavine::test {
namespace {

struct Outcome {
    bool ok = false;
    QVariant result;
    QString error;
    bool silent = false;
};

class ChatControllerAdapterTest : public ChatControllerTest {
protected:
    void SetUp() override { relay.groups = {groupRecord("g1", 1000, "owner-device")}; }

    // Runs a QML operation to its end; none when it never finished.
    std::optional<Outcome> outcomeOf(EngineOperation* operation) {
        std::optional<Outcome> outcome;
        QObject::connect(operation, &EngineOperation::finished,
                         [&](bool ok, const QVariant& result, const QString& error, bool silent) {
                             outcome = Outcome{ok, result, error, silent};
                         });
        // Never at once: QML connects after the call has returned.
        EXPECT_FALSE(outcome);
        EXPECT_TRUE(waitFor([&] { return outcome.has_value(); }));
        return outcome;
    }

    static QString storageIdOf(const QVariant& group) {
        return group.toMap().value("storageId").toString();
    }
};

ChatMessage chatMessage(const std::string& id) {
    ChatMessage message;
    message.envelope.messageId = id;
    message.envelope.groupId = "g1";
    message.envelope.senderId = "dev-b";
    message.text = "text of " + id;
    message.state = "stored";
    return message;
}

// The adapter makes a message's map once: a new or changed message gets a new map, the others keep
// theirs (shared with the list before, so the screens compare them at once), and the list holds
// what maps made anew would hold.
TEST(MessageMapsTest, OnlyNewAndChangedMessagesGetNewMaps) {
    const std::vector<ChatMessage> start{chatMessage("m1"), chatMessage("m2"), chatMessage("m3")};
    struct Case {
        const char* name;
        std::function<void(std::vector<ChatMessage>&)> change;
        std::vector<bool> kept;  // per message of the new list: its map is the one before
    };
    const std::vector<Case> cases = {
        {"a new message",
         [](auto& list) { list.push_back(chatMessage("m4")); },
         {true, true, true, false}},
        {"one changed", [](auto& list) { list[1].readByOthers = true; }, {true, false, true}},
        {"one gone", [](auto& list) { list.erase(list.begin()); }, {true, true}},
        {"nothing new", [](auto&) {}, {true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageMaps maps;
        const QVariantList before = maps.update(start);
        std::vector<ChatMessage> next = start;
        c.change(next);
        const QVariantList after = maps.update(next);
        EXPECT_EQ(after, MessageMaps().update(next));
        ASSERT_EQ(after.size(), qsizetype(c.kept.size()));
        for (qsizetype i = 0; i < after.size(); ++i) {
            const QString id = after[i].toMap().value("messageId").toString();
            bool kept = false;
            for (const QVariant& old : before) {
                kept = kept || old.toMap().isSharedWith(after[i].toMap());
            }
            EXPECT_EQ(kept, c.kept[size_t(i)]) << id.toStdString();
        }
    }
}

TEST_F(ChatControllerAdapterTest, StateFollowsTheEngineWithOneSignalPerChange) {
    makeEngine();
    ChatControllerAdapter adapter(engine);
    int changes = 0;
    QObject::connect(&adapter, &ChatEngineAdapter::changed, [&] { changes += 1; });
    EXPECT_FALSE(adapter.ready());
    EXPECT_TRUE(adapter.groups().isEmpty());

    finish(engine->initialize());
    ASSERT_TRUE(settle());
    drainPostedEvents();

    EXPECT_GT(notifications, 0);
    EXPECT_EQ(changes, notifications);
    // The adapter holds what the engine holds now.
    const QVariantMap now = ChatControllerAdapter::snapshot(*engine);
    for (auto it = now.begin(); it != now.end(); ++it) {
        EXPECT_EQ(adapter.state().value(it.key()), it.value()) << it.key().toStdString();
    }
    EXPECT_TRUE(adapter.ready());
    EXPECT_TRUE(adapter.online());
    EXPECT_EQ(adapter.server(), kRelayServer);
    EXPECT_EQ(adapter.displayName().toStdString(), engine->displayName());
    EXPECT_EQ(adapter.deviceId().toStdString(), engine->identity()->deviceId());
    EXPECT_TRUE(adapter.participationAllowed());
    EXPECT_FALSE(adapter.participationBlock().isValid());
    EXPECT_EQ(adapter.aliasRotationLimit(), 1);
    ASSERT_EQ(adapter.groups().size(), 1);
    const QVariantMap group = adapter.groups().front().toMap();
    EXPECT_EQ(group.value("groupId"), "g1");
    EXPECT_EQ(group.value("storageId"), QString(kRelayServer) + "|g1");
    EXPECT_EQ(group.value("left"), false);
    // What the chat screen's notice and connection sheet read.
    EXPECT_EQ(group.value("keyEpoch").toLongLong(), engine->groups().front().keyEpoch);
    EXPECT_EQ(group.value("rekeyRequired").toBool(), engine->groups().front().rekeyRequired);
    EXPECT_EQ(adapter.quarantinedCount(), engine->quarantinedCount());
    EXPECT_FALSE(adapter.leavingGroup());
    EXPECT_TRUE(adapter.connectionReport().contains("lastConnectMs"));
    EXPECT_FALSE(adapter.connectionReport().value("lastConnectMs").isValid());

    // A change of the engine reaches the adapter in the same turn.
    engine->viewLocalHistory();
    EXPECT_EQ(adapter.viewingLocalHistory(), engine->viewingLocalHistory());
    EXPECT_EQ(changes, notifications);
}

TEST_F(ChatControllerAdapterTest, ShowsTheParticipationBlock) {
    relay.policy = ClientPolicy{13, 2, 2, 8, 0, 600000};  // a newer build is required
    makeEngine();
    ChatControllerAdapter adapter(engine);
    finish(engine->initialize());
    ASSERT_TRUE(settle());
    EXPECT_FALSE(adapter.participationAllowed());
    const QVariantMap block = adapter.participationBlock().toMap();
    EXPECT_EQ(block.value("message"), UpgradeRequiredException::kUpdateMessage);
    EXPECT_EQ(block.value("recoverable"), false);
    EXPECT_EQ(adapter.policyChecking(), engine->policyChecking());

    // Browsing local history, then back to the gate.
    adapter.viewLocalHistory();
    EXPECT_TRUE(adapter.viewingLocalHistory());
    adapter.showParticipationGate();
    EXPECT_FALSE(adapter.viewingLocalHistory());
}

TEST_F(ChatControllerAdapterTest, OperationsReportSuccessAndFailure) {
    startOnline();
    ChatControllerAdapter adapter(engine);
    const QString storageId = QString(kRelayServer) + "|g1";

    // QML: success, with the state it left.
    std::optional<Outcome> opened = outcomeOf(adapter.startOpenGroup(storageId));
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->ok) << opened->error.toStdString();
    EXPECT_EQ(storageIdOf(adapter.activeGroup()), storageId);

    std::optional<Outcome> limited = outcomeOf(adapter.startSetAliasRotationLimit(10));
    ASSERT_TRUE(limited);
    EXPECT_TRUE(limited->ok) << limited->error.toStdString();
    EXPECT_EQ(adapter.aliasRotationLimit(), 10);

    // The engine's own text, untranslated; a group gone meanwhile fails quietly.
    std::optional<Outcome> unnamed = outcomeOf(adapter.startCreateGroup(""));
    ASSERT_TRUE(unnamed);
    EXPECT_FALSE(unnamed->ok);
    EXPECT_FALSE(unnamed->silent);
    EXPECT_EQ(unnamed->error, "群名称需要 1～60 个字符");
    std::optional<Outcome> gone = outcomeOf(adapter.startOpenGroup(storageId + "-gone"));
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->ok);
    EXPECT_TRUE(gone->silent);

    // C++: the engine's exception reaches the awaiting flow.
    SharedTask<QVariant> closing = adapter.closeGroup();
    ASSERT_TRUE(waitFor([&] { return closing.isDone(); }));
    EXPECT_NO_THROW(closing.result());
    EXPECT_FALSE(adapter.activeGroup().isValid());
    SharedTask<QVariant> creating = adapter.createGroup(QString(61, 'x'));
    ASSERT_TRUE(waitFor([&] { return creating.isDone(); }));
    EXPECT_THROW(creating.result(), FormatException);
}

// The heart and a reaction reach the engine's reaction operations with the message, the emoji and
// the chat they were made in; the engine's refusals come back as its own texts.
TEST_F(ChatControllerAdapterTest, ReactionsReachTheEngine) {
    startOnline();
    ChatControllerAdapter adapter(engine);
    const QString storageId = QString(kRelayServer) + "|g1";
    std::optional<Outcome> opened = outcomeOf(adapter.startOpenGroup(storageId));
    ASSERT_TRUE(opened && opened->ok);

    SharedTask<QVariant> odd = adapter.react(QStringLiteral("m1"), QStringLiteral("x"), storageId);
    ASSERT_TRUE(waitFor([&] { return odd.isDone(); }));
    try {
        odd.result();
        ADD_FAILURE() << "an emoji outside the catalogue was taken";
    } catch (...) {
        EXPECT_EQ(ChatEngineAdapter::failureText(std::current_exception()), "不支持这个表情");
    }

    SharedTask<QVariant> closing = adapter.closeGroup();
    ASSERT_TRUE(waitFor([&] { return closing.isDone(); }));
    SharedTask<QVariant> heart = adapter.quickLike(QStringLiteral("m1"), storageId);
    ASSERT_TRUE(waitFor([&] { return heart.isDone(); }));
    EXPECT_ANY_THROW(heart.result());
}

// A voice clip asked for that the open group does not show, and a voice sent with no chat open:
// the engine's refusals come back as its own texts.
TEST_F(ChatControllerAdapterTest, VoiceOperationsReachTheEngine) {
    startOnline();
    ChatControllerAdapter adapter(engine);
    const QString storageId = QString(kRelayServer) + "|g1";
    std::optional<Outcome> opened = outcomeOf(adapter.startOpenGroup(storageId));
    ASSERT_TRUE(opened && opened->ok);
    const auto failure = [&](SharedTask<QVariant> task) {
        EXPECT_TRUE(waitFor([&] { return task.isDone(); }));
        try {
            task.result();
        } catch (...) {
            return ChatEngineAdapter::failureText(std::current_exception());
        }
        return QStringLiteral("no failure");
    };

    EXPECT_EQ(failure(adapter.loadVoice(QStringLiteral("m-unknown"), storageId)),
              "语音不属于当前群或连接尚未配置");
    EXPECT_EQ(failure(adapter.loadVoice(QStringLiteral("m-unknown"), storageId + "-other")),
              "语音不属于当前群或连接尚未配置");
    SharedTask<QVariant> closing = adapter.closeGroup();
    ASSERT_TRUE(waitFor([&] { return closing.isDone(); }));
    EXPECT_EQ(failure(adapter.sendVoice(QByteArray(64, 'x'), storageId)),
              "聊天已关闭，请重新打开原群");
}

QCoro::Task<MethodReply> recordAndOpen(std::vector<std::string>* methods, MethodCall call) {
    methods->push_back(call.method);
    co_return MethodReply::success();
}

// The download page opens through the host's app actions; without them the call fails as a host
// without a handler does.
TEST_F(ChatControllerAdapterTest, OpensTheUpdatePageThroughTheHost) {
    makeEngine();
    MethodChannel host(messenger.host(), std::string(AppActions::kChannel));
    std::vector<std::string> methods;
    host.setMethodCallHandler(
        [&methods](MethodCall call) { return recordAndOpen(&methods, std::move(call)); });
    ChatControllerAdapter adapter(engine, std::make_shared<AppActions>(messenger.app(), clock));
    SharedTask<QVariant> opened = adapter.openUpdatePage();
    ASSERT_TRUE(waitFor([&] { return opened.isDone(); }));
    EXPECT_NO_THROW(opened.result());
    EXPECT_EQ(methods, std::vector<std::string>{"openUpdatePage"});

    ChatControllerAdapter withoutHost(engine);
    SharedTask<QVariant> refused = withoutHost.openUpdatePage();
    ASSERT_TRUE(waitFor([&] { return refused.isDone(); }));
    EXPECT_THROW(refused.result(), ChannelNotImplementedException);
    EXPECT_EQ(methods.size(), 1U);
}

}  // namespace
}  // namespace lumavine::test
