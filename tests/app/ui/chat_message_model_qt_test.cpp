// The chat screen's message list model: it follows the adapter's open group and changes by
// removals, insertions, moves and data changes only, so a row (and its delegate) stays with its
// message; its roles are what a bubble shows.
#include "app/ui/chat_message_model.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QPersistentModelIndex>
#include <functional>
#include <vector>

#include "app/ui/display_format.h"
#include "support/fake_chat_engine_adapter.h"

namespace lumavine::test {
namespace {

// Milliseconds since the epoch. Message i is stamped i minutes later, so row 7 must show the clock
// time of kBase + 420000.
constexpr qint64 kBase = 1'700'000'000'000;

// Pads the number to four digits: 7 gives "m0007", 1000 gives "m1000". The rows set up for the
// tests use 0 to 499, so a test takes a number from 500 up for a message that must not collide
// with them.
QString idOf(int i) {
    return QStringLiteral("m%1").arg(i, 4, 10, QLatin1Char('0'));
}

// A message whose fields follow from its number. Multiples of three come from "me", the device id
// set in SetUp, so row 6 is the user's own and row 7 is not. The sender carries a prefix before
// the dot that the display role drops: message 7 shows "s7".
QVariantMap message(int i) {
    return {
        {"messageId", idOf(i)},
        {"groupId", "g1"},
        {"senderId", i % 3 == 0 ? "me" : "dev-b"},
        {"sender", QStringLiteral("临时·s%1").arg(i)},
        {"text", QStringLiteral("message %1").arg(i)},
        {"createdAt", kBase + qint64(i) * 60'000},
        {"state", "stored"},
        {"replyTo", ""},
        {"readByOthers", false},
        {"aliasExpired", false},
        {"reactions", QVariantList()},
        {"voiceDurationMs", qint64(0)},
    };
}

QVariantList messages(int count) {
    QVariantList list;
    for (int i = 0; i < count; ++i) list.append(message(i));
    return list;
}

// Only the storage id varies. The groupId stays "g1", so a switch from "s1" to "s2" can be noticed
// by the storage id alone.
QVariantMap group(const QString& storageId) {
    return {{"storageId", storageId}, {"groupId", "g1"}, {"name", "Weekend"}};
}

// Every structural signal of the model, as "insert 3 5" etc.
struct Recorder {
    // Listens from its construction on, so a test creates it after the updates that only prepare
    // the state. The expected logs are compared whole, which makes an extra signal fail a test as
    // surely as a missing one.
    explicit Recorder(QAbstractItemModel* model) {
        QObject::connect(model, &QAbstractItemModel::rowsInserted, &context,
                         [this](auto, int a, int b) {
                             log.push_back(QStringLiteral("insert %1 %2").arg(a).arg(b));
                         });
        QObject::connect(model, &QAbstractItemModel::rowsRemoved, &context,
                         [this](auto, int a, int b) {
                             log.push_back(QStringLiteral("remove %1 %2").arg(a).arg(b));
                         });
        // Qt gives the destination as the row before which the moved rows go, counted before they
        // are taken out. A row that goes down from 100 to end at 400 is therefore logged with 401.
        QObject::connect(model, &QAbstractItemModel::rowsMoved, &context,
                         [this](auto, int a, int b, auto, int to) {
                             log.push_back(QStringLiteral("move %1 %2 %3").arg(a).arg(b).arg(to));
                         });
        QObject::connect(
            model, &QAbstractItemModel::dataChanged, &context,
            [this](const QModelIndex& a, const QModelIndex& b) {
                log.push_back(QStringLiteral("change %1 %2").arg(a.row()).arg(b.row()));
            });
        // No expected log holds "reset" or "layout", so either signal fails the test that recorded
        // it. Both would cost the view the link between a delegate and its message.
        QObject::connect(model, &QAbstractItemModel::modelReset, &context,
                         [this] { log.push_back("reset"); });
        QObject::connect(model, &QAbstractItemModel::layoutChanged, &context,
                         [this] { log.push_back("layout"); });
    }
    QObject context;  // ends the connections with the recorder
    std::vector<QString> log;
};

// Starts a test with 500 messages of group "s1" in the model. Tests change copies of the rows and
// hand them to the engine, whose update replaces the keys it is given and keeps the others.
class ChatMessageModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine.update({{"deviceId", "me"}, {"activeGroup", group("s1")}, {"messages", rows}});
        // The engine already holds its state here, so the model has to read it when it is attached
        // and cannot wait for the next change signal.
        model.setEngine(&engine);
    }
    QVariant role(int row, ChatMessageModel::Role r) const {
        return model.data(model.index(row), r);
    }
    QStringList ids() const {
        QStringList list;
        for (int row = 0; row < model.rowCount(); ++row) list.append(model.messageIdAt(row));
        return list;
    }

    // The members are destroyed in reverse order: the tester goes before the model it watches, and
    // the model before the engine it points to.
    QVariantList rows = messages(500);
    FakeChatEngineAdapter engine;
    ChatMessageModel model;
    // Checks the model's signals and indexes against Qt's model rules throughout a test. In the
    // fatal mode a broken rule ends the process instead of only logging a warning.
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};
};

TEST_F(ChatMessageModelTest, FollowsTheOpenGroupsMessages) {
    ASSERT_EQ(model.rowCount(), 500);
    EXPECT_EQ(model.storageId(), "s1");
    EXPECT_EQ(model.lastMessageId(), idOf(499));
    // The key joins the storage id and the message id, so equal message ids in two groups still
    // give different keys.
    EXPECT_EQ(role(7, ChatMessageModel::KeyRole), "s1:" + idOf(7));
    EXPECT_EQ(role(7, ChatMessageModel::TextRole), "message 7");
    EXPECT_EQ(role(7, ChatMessageModel::SenderDisplayRole), "s7");
    EXPECT_EQ(role(7, ChatMessageModel::TimeRole), clockTime(kBase + 7 * 60'000));
    EXPECT_EQ(role(6, ChatMessageModel::OwnRole), true);
    EXPECT_EQ(role(7, ChatMessageModel::OwnRole), false);
    EXPECT_EQ(model.rowOf(idOf(123)), 123);
    EXPECT_EQ(model.rowOf("nope"), -1);
    EXPECT_EQ(model.message(idOf(3)).value("text"), "message 3");
    EXPECT_TRUE(model.message("nope").isEmpty());

    // No group open: no rows.
    Recorder recorder(&model);
    // Only the group is cleared, not the messages, so the model must empty itself because no group
    // is open. All 500 rows go in one removal.
    engine.update({{"activeGroup", QVariant()}});
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(model.storageId(), "");
    EXPECT_EQ(recorder.log, std::vector<QString>{"remove 0 499"});
}

// Applies one change to the same 500 rows per case and compares the exact signals, then the order,
// the texts and the persistent indexes. The signals alone would not show that the rows end up
// right.
TEST_F(ChatMessageModelTest, ChangesByTheSmallestStepsAndKeepsEachRowWithItsMessage) {
    struct Case {
        const char* name;
        std::function<void(QVariantList&)> change;
        std::vector<QString> log;
    };
    // Builds a change that sets one field of message i. The captures are copies because the
    // returned function runs after this call has ended, and the map is written back because toMap
    // gives a copy.
    auto edited = [](int i, const char* key, const QVariant& value) {
        return [=](QVariantList& list) {
            QVariantMap m = list[i].toMap();
            m[key] = value;
            list[i] = m;
        };
    };
    const std::vector<Case> cases = {
        {"insert three in the middle",
         [](QVariantList& list) {
             for (int k = 0; k < 3; ++k) list.insert(250 + k, message(1000 + k));
         },
         {"insert 250 252"}},
        {"delete one", [](QVariantList& list) { list.removeAt(40); }, {"remove 40 40"}},
        {"delete two runs",
         [](QVariantList& list) {
             // Taken from the back so that the earlier positions still hold. The model is expected
             // to report its removals in the same direction; from the front, the run 300 to 301
             // would be logged as 299 to 300.
             list.removeAt(301);
             list.removeAt(300);
             list.removeAt(10);
         },
         {"remove 300 301", "remove 10 10"}},
        {"edit the text", edited(120, "text", "edited"), {"change 120 120"}},
        {"read by others", edited(499, "readByOthers", true), {"change 499 499"}},
        {"a reaction",
         edited(5, "reactions", QVariantList{QVariantMap{{"emoji", "❤️"}, {"count", 1}}}),
         {"change 5 5"}},
        {"append", [](QVariantList& list) { list.append(message(2000)); }, {"insert 500 500"}},
        {"move one up",
         [](QVariantList& list) {
             const QVariant m = list.takeAt(400);
             list.insert(100, m);
         },
         {"move 400 400 100"}},
        {"move one down",
         [](QVariantList& list) {
             // After the take the list is one shorter, so inserting at 400 makes 400 the final
             // row, while the logged destination is 401.
             const QVariant m = list.takeAt(100);
             list.insert(400, m);
         },
         {"move 100 100 401"}},
        {"swap the ends and insert",
         [](QVariantList& list) {
             // Moves come before the insert. Message 499 goes to row 0, which pushes message 0 to
             // row 1; from there it moves to 500, the end of the 500 rows. Only then does the new
             // message enter at 250.
             list.swapItemsAt(0, 499);
             list.insert(250, message(3000));
         },
         {"move 499 499 0", "move 1 1 500", "insert 250 250"}},
        {"nothing", [](QVariantList&) {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the previous case before the recorder exists, so the way back is not logged.
        engine.update({{"messages", rows}});
        ASSERT_EQ(model.rowCount(), 500);
        // Persistent indexes stand for delegates: each must stay on its own message.
        std::vector<std::pair<QPersistentModelIndex, QString>> held;
        // At this point row and message number agree. The step of seven includes row 0, which the
        // swap sends to the end, and row 301, which one case deletes.
        for (int row = 0; row < 500; row += 7) held.emplace_back(model.index(row), idOf(row));

        QVariantList next = rows;
        c.change(next);
        Recorder recorder(&model);
        engine.update({{"messages", next}});
        EXPECT_EQ(recorder.log, c.log);

        QStringList expected;
        for (const QVariant& m : next) expected.append(m.toMap().value("messageId").toString());
        EXPECT_EQ(ids(), expected);
        // Matching ids do not prove fresh contents: an edited text must have arrived, and the
        // other rows must have kept theirs.
        for (int row = 0; row < model.rowCount(); ++row) {
            ASSERT_EQ(model.get(row).value("text"), next[row].toMap().value("text"));
        }
        for (const auto& [index, id] : held) {
            // The index of a deleted message must become invalid and not slide on to a neighbour.
            if (!expected.contains(id)) {
                EXPECT_FALSE(index.isValid()) << id.toStdString();
            } else {
                EXPECT_EQ(index.data(ChatMessageModel::MessageIdRole), id);
            }
        }
    }
}

TEST_F(ChatMessageModelTest, AnotherGroupRemovesTheOldRowsAndInsertsTheNewOnes) {
    Recorder recorder(&model);
    int groupSignals = 0;
    QObject::connect(&model, &ChatMessageModel::storageIdChanged, [&] { groupSignals += 1; });
    // Group and messages change in one update. The three new messages have the same ids as the
    // first three old ones, yet no row may be reused, since their keys belong to another group.
    engine.update({{"activeGroup", group("s2")}, {"messages", messages(3)}});
    EXPECT_EQ(recorder.log, (std::vector<QString>{"remove 0 499", "insert 0 2"}));
    EXPECT_EQ(groupSignals, 1);
    EXPECT_EQ(role(1, ChatMessageModel::KeyRole), "s2:" + idOf(1));
}

// A new message in a long chat is one insert at its place and nothing else; a change of the status
// or of the group lists leaves the rows alone.
TEST_F(ChatMessageModelTest, ANewMessageIsOneInsertAndLeavesTheOtherRowsAlone) {
    const QPersistentModelIndex kept = model.index(250);
    Recorder recorder(&model);
    QVariantList next = rows;
    QVariantMap reply = message(500);
    reply["replyTo"] = idOf(499);
    next.append(reply);
    engine.update({{"messages", next}});
    // These keys do not affect the rows, so the update must leave no entry in the log.
    engine.update({{"error", "offline"}, {"groups", QVariantList{group("s1")}}});
    // Between two older ones, as a late delivery sorts it.
    next.insert(100, message(501));
    // Message 501 has the latest time but stands at row 100: the model keeps the engine's order
    // and does not sort by time. The kept row moves from 250 to 251, and the reply from 500 to
    // 501.
    engine.update({{"messages", next}});
    EXPECT_EQ(recorder.log, (std::vector<QString>{"insert 500 500", "insert 100 100"}));
    EXPECT_EQ(kept.row(), 251);
    EXPECT_EQ(role(501, ChatMessageModel::ReplyTextRole), "message 499");
    // The last id is that of the bottom row, not of the message that arrived last.
    EXPECT_EQ(model.lastMessageId(), idOf(500));
    EXPECT_EQ(model.rowOf(idOf(501)), 100);
}

TEST_F(ChatMessageModelTest, AReplyShowsTheQuotedMessageAndFollowsItsChanges) {
    QVariantList next = rows;
    QVariantMap reply = message(600);
    reply["replyTo"] = idOf(10);
    next.append(reply);
    // Quotes an id that is not in the list, so its row exists but reports no quoted message.
    QVariantMap orphan = message(601);
    orphan["replyTo"] = "gone";
    next.append(orphan);
    engine.update({{"messages", next}});
    EXPECT_EQ(role(500, ChatMessageModel::ReplyToRole), idOf(10));
    EXPECT_EQ(role(500, ChatMessageModel::ReplyFoundRole), true);
    EXPECT_EQ(role(500, ChatMessageModel::ReplyTextRole), "message 10");
    EXPECT_EQ(role(500, ChatMessageModel::ReplySenderDisplayRole), "s10");
    EXPECT_EQ(role(501, ChatMessageModel::ReplyFoundRole), false);

    // The quoted message is edited: the reply's row changes with it.
    QVariantMap quoted = next[10].toMap();
    quoted["text"] = "edited";
    next[10] = quoted;
    Recorder recorder(&model);
    // One edit changes two rows: row 10 itself, and row 500, whose quote text is read from it.
    engine.update({{"messages", next}});
    EXPECT_EQ(recorder.log, (std::vector<QString>{"change 10 10", "change 500 500"}));
    EXPECT_EQ(role(500, ChatMessageModel::ReplyTextRole), "edited");

    // It is deleted: the reply no longer finds it.
    next.removeAt(10);
    engine.update({{"messages", next}});
    // With row 10 gone the reply has moved up from 500 to 499. It keeps its row, but its quote is
    // no longer found and the text is empty.
    EXPECT_EQ(role(499, ChatMessageModel::ReplyFoundRole), false);
    EXPECT_EQ(role(499, ChatMessageModel::ReplyTextRole), "");

    // A quote from another group does not count.
    QVariantMap foreign = message(700);
    foreign["groupId"] = "g2";
    QVariantMap quoting = message(701);
    quoting["replyTo"] = idOf(700);
    // The message of "g2" still takes row 0, so the quoting one is row 1. The id it quotes is in
    // the list, and only the differing groupId keeps it from being found.
    engine.update({{"messages", QVariantList{foreign, quoting}}});
    EXPECT_EQ(role(1, ChatMessageModel::ReplyFoundRole), false);
}

TEST_F(ChatMessageModelTest, RolesForWhatABubbleShows) {
    struct Case {
        QVariantMap changes;
        ChatMessageModel::Role role;
        QVariant expected;
    };
    const QVariantList reactions{QVariantMap{{"emoji", "❤️"}, {"count", 2}, {"mine", true}},
                                 QVariantMap{{"emoji", "👍"}, {"count", 1}, {"mine", false}}};
    // "p2p" and "stored" both show as sent, a state such as "locked" as unconfirmed, and being
    // read by others outranks the state. The reaction count adds up the chips, 2 + 1 = 3, not
    // their number.
    const std::vector<Case> cases = {
        {{{"state", "p2p"}}, ChatMessageModel::DeliveryRole, "sent"},
        {{{"state", "stored"}}, ChatMessageModel::DeliveryRole, "sent"},
        {{{"state", "pending"}}, ChatMessageModel::DeliveryRole, "pending"},
        {{{"state", "retired"}}, ChatMessageModel::DeliveryRole, "retired"},
        {{{"state", "locked"}}, ChatMessageModel::DeliveryRole, "unconfirmed"},
        {{{"state", "retired"}, {"readByOthers", true}}, ChatMessageModel::DeliveryRole, "read"},
        {{{"state", "retired"}}, ChatMessageModel::RetiredRole, true},
        {{{"state", "p2p"}}, ChatMessageModel::RetiredRole, false},
        {{{"state", "p2p"}}, ChatMessageModel::StateRole, "p2p"},
        {{{"aliasExpired", true}}, ChatMessageModel::AliasExpiredRole, true},
        {{{"reactions", reactions}}, ChatMessageModel::ReactionsRole, reactions},
        {{{"reactions", reactions}}, ChatMessageModel::ReactionCountRole, 3},
        {{{"reactions", reactions}}, ChatMessageModel::ReactionsSummaryRole, "❤️ 2 · 👍 1"},
        {{}, ChatMessageModel::ReactionsSummaryRole, ""},
        {{{"voiceDurationMs", qint64(4200)}}, ChatMessageModel::IsVoiceRole, true},
        {{{"voiceDurationMs", qint64(4200)}}, ChatMessageModel::VoiceDurationMsRole, qint64(4200)},
        {{}, ChatMessageModel::IsVoiceRole, false},
        {{{"sender", "plain"}}, ChatMessageModel::SenderDisplayRole, "plain"},
    };
    for (const Case& c : cases) {
        // Starts from a fresh message, so no field carries over from the case before. The id stays
        // the same, so from the second case on the existing row has to take over the new values.
        QVariantMap m = message(1);
        for (auto it = c.changes.begin(); it != c.changes.end(); ++it) m[it.key()] = it.value();
        engine.update({{"messages", QVariantList{m}}});
        EXPECT_EQ(role(0, c.role), c.expected) << model.roleNames().value(c.role).toStdString()
                                               << " " << c.expected.toString().toStdString();
    }
}

TEST_F(ChatMessageModelTest, AMessageWithoutIdOrASecondWithTheSameIdIsLeftOut) {
    QVariantMap twin = message(1);
    twin["text"] = "twin";
    QVariantMap noId = message(2);
    noId["messageId"] = "";
    // The first message with an id wins, so row 0 keeps "message 1" and not "twin". The skipped
    // entries leave no gap: message 3 is row 1.
    engine.update({{"messages", QVariantList{message(1), twin, noId, message(3)}}});
    EXPECT_EQ(ids(), (QStringList{idOf(1), idOf(3)}));
    EXPECT_EQ(role(0, ChatMessageModel::TextRole), "message 1");
}

}  // namespace
}  // namespace lumavine::test
