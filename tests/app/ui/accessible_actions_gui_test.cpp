// The named actions that assistive technology finds on the cards, read through Qt's accessibility
// interfaces as a screen reader would: a message card's "Reply to message" and a home card's
// "Delete chat space", in the app's language, each running what the swipe runs; the cards keep
// their own name, role and children.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QQuickItem>

#include "app/ui/chat_flow.h"
#include "app/ui/route_stack.h"
#include "chat_screen_fixture.h"
#include "support/screen_harness.h"

namespace lumavine::test {
namespace {

// The texts expected in one app language, as UTF-8.
struct Language {
    const char* code;
    const char* reply;
    const char* hint;
    const char* remove;
};

const Language kLanguages[] = {
    {"en", "Reply to message", "Hold to react, double-tap for a heart, swipe left to reply",
     "Delete chat space"},
    {"zh", "引用消息", "长按选择表情回应，双击送爱心，左滑引用", "删除聊天空间"},
};

// Only canSend varies, so a test can swap the whole map and change nothing else about the group.
QVariantMap activeGroup(bool canSend) {
    return {{"groupId", QStringLiteral("g-weekend")},
            {"storageId", QStringLiteral("s-weekend")},
            {"name", QString::fromUtf8("周末出走计划")},
            {"left", false},
            {"canSend", canSend}};
}

// Gives the fake one group and one message, m2. Its single reaction is there so that the card has
// a chip among its children.
void chatState(ScreenHarness& h) {
    h.fake().update({{"ready", true},
                     {"server", QStringLiteral("https://relay.test")},
                     {"displayName", QString::fromUtf8("临时·abcdef")},
                     {"activeGroup", activeGroup(true)},
                     {"participationAllowed", true},
                     {"messages", QVariantList{chatMessage(
                                      "m2", "临时·k3p9qa", "Sounds good — see you there.",
                                      {{"reactions", QVariantList{reaction("😂", 1, false)}}})}}});
}

QVariantMap group(const QString& id, const QString& name) {
    // The storage id is "s|" plus the id. It comes back in the name of the home card,
    // "space-s|g2", and as the argument of the deletion call.
    return {{"groupId", id},          {"server", "https://relay.test"},
            {"storageId", "s|" + id}, {"name", name},
            {"ownerId", "me"},        {"left", false},
            {"createdAt", 1}};
}

// As with a screen reader running: Qt Quick then sends its accessibility events and gives texts
// their roles.
void screenReaderOn() {
    QAccessible::setActive(true);
}

// Searches the item and then its children, depth first, for a "flow" property. An item without one
// gives null, so the search just goes on; null at the end means no item had it.
ChatFlow* chatFlow(QQuickItem* item) {
    if (auto* flow = item->property("flow").value<ChatFlow*>()) return flow;
    for (QQuickItem* child : item->childItems()) {
        if (ChatFlow* flow = chatFlow(child)) return flow;
    }
    return nullptr;
}

// A null node and a node without actions both give an empty list, so callers can compare the
// result directly.
QStringList actionsOf(QAccessibleInterface* node) {
    QAccessibleActionInterface* actions = node ? node->actionInterface() : nullptr;
    return actions ? actions->actionNames() : QStringList();
}

// The children of `node` as its interface lists them.
std::vector<QAccessibleInterface*> childrenOf(QAccessibleInterface* node) {
    std::vector<QAccessibleInterface*> children;
    // Null children are kept in the list, which is why the callers test each one before use.
    for (int i = 0; i < node->childCount(); ++i) children.push_back(node->child(i));
    return children;
}

// The child of `node` that offers the action `name`, or null.
QAccessibleInterface* childOffering(QAccessibleInterface* node, const QString& name) {
    // Looks at direct children only and takes the first match.
    for (QAccessibleInterface* child : childrenOf(node)) {
        if (child && actionsOf(child).contains(name)) return child;
    }
    return nullptr;
}

// Finds the reply by its translated name among the card's accessible children, compares that child
// with the card, and runs the action to see the reply target change.
TEST(AccessibleActions, AMessageCardOffersReplyInTheAppLanguageAndRunsIt) {
    for (const Language& language : kLanguages) {
        SCOPED_TRACE(language.code);
        const QString reply = QString::fromUtf8(language.reply);
        // Switched on before the harness exists, so the screen is built with accessibility already
        // active.
        screenReaderOn();
        ScreenHarness h(QString::fromLatin1(language.code), QStringLiteral("warm"),
                        QStringLiteral("ChatScreen"));
        chatState(h);
        ASSERT_NE(h.load(QStringLiteral("ChatScreen")), nullptr);
        h.settle();
        QQuickItem* card = h.waitForItem(QStringLiteral("message-card-m2"));
        ASSERT_NE(card, nullptr);
        ChatFlow* flow = chatFlow(h.root());
        ASSERT_NE(flow, nullptr);

        // The card keeps its role, its hint and its children (the reaction chip among them).
        QAccessibleInterface* node = QAccessible::queryAccessibleInterface(card);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->role(), QAccessible::ListItem);
        EXPECT_EQ(node->text(QAccessible::Description), QString::fromUtf8(language.hint));
        bool chip = false;
        for (QAccessibleInterface* child : childrenOf(node)) {
            ASSERT_NE(child, nullptr);
            // The link must hold both ways: a child listed by the card has to name the card as its
            // parent, or a reader could go down and not find its way back.
            EXPECT_EQ(child->parent(), node);
            // Any child with the button role counts, and one is enough.
            chip = chip || child->role() == QAccessible::Button;
        }
        EXPECT_TRUE(chip);

        // Its reply is a child with the card's texts and role, in the card's place.
        QAccessibleInterface* actions = childOffering(node, reply);
        ASSERT_NE(actions, nullptr);
        // The full list is compared, so an additional action would fail here as well.
        EXPECT_EQ(actionsOf(actions), QStringList{reply});
        EXPECT_EQ(actions->role(), QAccessible::ListItem);
        EXPECT_EQ(actions->text(QAccessible::Description), QString::fromUtf8(language.hint));
        // Same rectangle as the card, so a reader that marks the current element marks the card
        // itself.
        EXPECT_EQ(actions->rect(), node->rect());
        EXPECT_FALSE(actions->state().invisible);
        EXPECT_EQ(actions->parent(), node);

        // Empty beforehand, so the target seen after the action can only come from it.
        EXPECT_TRUE(flow->replyTarget().isEmpty());
        actions->actionInterface()->doAction(reply);
        h.settle();
        EXPECT_EQ(flow->replyTarget(), QStringLiteral("m2"));
    }
}

// A bubble that cannot reply (the group can no longer send) offers no reply.
TEST(AccessibleActions, AMessageCardThatCannotReplyOffersNoReply) {
    screenReaderOn();
    ScreenHarness h(QStringLiteral("en"), QStringLiteral("warm"), QStringLiteral("ChatScreen"));
    chatState(h);
    ASSERT_NE(h.load(QStringLiteral("ChatScreen")), nullptr);
    h.settle();
    QQuickItem* card = h.waitForItem(QStringLiteral("message-card-m2"));
    ASSERT_NE(card, nullptr);
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(card);
    ASSERT_NE(node, nullptr);
    // The reply is offered while the group can send. Without this check the missing reply below
    // could have been missing from the start.
    ASSERT_NE(childOffering(node, QStringLiteral("Reply to message")), nullptr);

    // Changes the group under a screen that is already loaded, so the card has to withdraw the
    // action by itself.
    h.fake().update({{"activeGroup", activeGroup(false)}});
    h.settle();
    EXPECT_EQ(childOffering(node, QStringLiteral("Reply to message")), nullptr);
    // Looked up by object name, because the search by action no longer finds it.
    auto* item = card->findChild<QQuickItem*>(QStringLiteral("message-actions-m2"));
    ASSERT_NE(item, nullptr);
    QAccessibleInterface* actions = QAccessible::queryAccessibleInterface(item);
    ASSERT_NE(actions, nullptr);
    EXPECT_EQ(actionsOf(actions), QStringList());
    // The interface is still there with no names to offer. A reader may hold an older list and ask
    // for the action anyway, and that must not start a reply.
    actions->actionInterface()->doAction(QStringLiteral("Reply to message"));
    h.settle();
    ChatFlow* flow = chatFlow(h.root());
    ASSERT_NE(flow, nullptr);
    EXPECT_TRUE(flow->replyTarget().isEmpty());
}

// Uses the second of two groups, so a card that acted on the first one would be noticed. The
// delete is followed through confirmation and call to the end of the removal.
TEST(AccessibleActions, AHomeCardOffersDeleteInTheAppLanguageAndRunsIt) {
    for (const Language& language : kLanguages) {
        SCOPED_TRACE(language.code);
        const QString remove = QString::fromUtf8(language.remove);
        screenReaderOn();
        ScreenHarness h(QString::fromLatin1(language.code), QStringLiteral("warm"));
        h.fake().update({{"ready", true},
                         {"server", "https://relay.test"},
                         {"displayName", QString::fromUtf8("临时·k7Qm2x")},
                         {"deviceId", "me"},
                         {"online", true},
                         {"groups", QVariantList{group("g1", QStringLiteral("Weekend")),
                                                 group("g2", QStringLiteral("Book club"))}}});
        ASSERT_NE(h.load(QStringLiteral("HomeScreen")), nullptr);
        h.settle();
        QQuickItem* swipe = h.waitForItem(QStringLiteral("space-s|g2"));
        ASSERT_NE(swipe, nullptr);
        auto* holder = swipe->findChild<QQuickItem*>(QStringLiteral("homeSwipeCard"));
        ASSERT_NE(holder, nullptr);
        // The next step takes the first child as the card, which is only right if there is exactly
        // one.
        ASSERT_EQ(holder->childItems().size(), 1);

        // The card stays a button with its name; the delete lies beside it, with its name.
        QAccessibleInterface* card = QAccessible::queryAccessibleInterface(holder->childItems()[0]);
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->role(), QAccessible::Button);
        EXPECT_EQ(card->text(QAccessible::Name), QStringLiteral("Book club"));
        QAccessibleInterface* above = card->parent();
        ASSERT_NE(above, nullptr);
        // The card must still be listed by its parent; adding the action beside it may not push it
        // out.
        EXPECT_GE(above->indexOfChild(card), 0);
        QAccessibleInterface* actions = nullptr;
        for (QAccessibleInterface* child : childrenOf(above)) {
            // Both tests are needed: the card has the same name but is not the node with the
            // action, and another group's action would have the same label under a different name.
            if (child && child->text(QAccessible::Name) == QStringLiteral("Book club") &&
                actionsOf(child).contains(remove)) {
                actions = child;
            }
        }
        ASSERT_NE(actions, nullptr);
        EXPECT_EQ(actionsOf(actions), QStringList{remove});
        EXPECT_EQ(actions->parent(), above);
        EXPECT_EQ(actions->role(), QAccessible::Button);
        EXPECT_EQ(actions->rect(), card->rect());

        // The action runs the delete flow: its confirmation, then the deletion (busy: no action).
        actions->actionInterface()->doAction(remove);
        h.settle();
        // Depth 2 is the home page with the dialog on top: the action asks first and deletes
        // nothing yet.
        ASSERT_EQ(h.bundle().routes().depth(), 2);
        EXPECT_EQ(h.bundle().routes().routeList().back().toMap().value("page"),
                  QStringLiteral("HomeDeleteDialog"));
        // Closing the dialog with true is the confirmation, after which the removal is requested.
        h.bundle().routes().popRoute(true);
        h.settle();
        // The index of the latest such call; a negative one means it was never made.
        const int removal = h.fake().lastCall(QStringLiteral("deleteGroupLocallyAndLeave"));
        ASSERT_GE(removal, 0);
        EXPECT_EQ(h.fake().calls()[static_cast<std::size_t>(removal)].args.value(0),
                  QStringLiteral("s|g2"));
        // While the removal is unanswered the node offers nothing and its parent no longer lists
        // it, so a reader can't start a second one.
        EXPECT_EQ(actionsOf(actions), QStringList());
        EXPECT_LT(above->indexOfChild(actions), 0);
        // The fake's group list is left unchanged, so the card is still there after the answer and
        // must offer its action again.
        h.fake().resolve(removal, QVariant());
        h.settle();
        EXPECT_EQ(actionsOf(actions), QStringList{remove});
    }
}

}  // namespace
}  // namespace lumavine::test
