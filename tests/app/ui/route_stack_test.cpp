#include "app/ui/route_stack.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace lumavine {
namespace {

using Result = RouteStack::Result;

TEST(RouteStackTest, PushEndsWithTheValueGivenAtPop) {
    RouteStack stack(QStringLiteral("HomePage"));
    int changes = 0;
    QObject::connect(&stack, &RouteStack::changed, [&changes] { ++changes; });
    EXPECT_FALSE(stack.pop(QVariant(1)));  // the first route stays
    const qint64 first = stack.currentId();

    qint64 join = 0;
    auto joined =
        stack.push(QStringLiteral("JoinPage"), {{"setup", true}}, RouteStack::Kind::Page, &join);
    qint64 dialog = 0;
    auto named =
        stack.push(QStringLiteral("CreateGroupDialog"), {}, RouteStack::Kind::Dialog, &dialog);
    EXPECT_EQ(stack.depth(), 3);
    EXPECT_TRUE(stack.isCurrent(dialog));
    EXPECT_FALSE(stack.isCurrent(join));
    const QVariantList routes = stack.routeList();
    ASSERT_EQ(routes.size(), 3);
    EXPECT_EQ(routes[0].toMap().value("id").toLongLong(), first);
    EXPECT_EQ(routes[1].toMap().value("page").toString(), "JoinPage");
    EXPECT_EQ(routes[1].toMap().value("kind").toString(), "page");
    EXPECT_EQ(routes[1].toMap().value("properties").toMap().value("setup"), QVariant(true));
    EXPECT_EQ(routes[2].toMap().value("kind").toString(), "dialog");

    EXPECT_TRUE(stack.pop(QVariant(QStringLiteral(" Weekend "))));  // the value as given
    ASSERT_TRUE(named.isDone());
    EXPECT_EQ(named.result(), Result(QVariant(QStringLiteral(" Weekend "))));
    EXPECT_FALSE(joined.isDone());
    EXPECT_TRUE(stack.isCurrent(join));

    EXPECT_TRUE(stack.pop());  // closed without a value
    ASSERT_TRUE(joined.isDone());
    EXPECT_EQ(joined.result(), Result());
    EXPECT_EQ(stack.depth(), 1);
    EXPECT_EQ(changes, 4);
}

TEST(RouteStackTest, RoutesEndedOtherwiseEndWithNone) {
    RouteStack stack(QStringLiteral("HomePage"));
    qint64 chat = 0;
    auto chatDone = stack.push(QStringLiteral("ChatPage"), {}, RouteStack::Kind::Page, &chat);
    qint64 sheet = 0;
    auto sheetDone =
        stack.push(QStringLiteral("InviteSheet"), {}, RouteStack::Kind::BottomSheet, &sheet);

    // A route below the top closes by its id with its own value; the sheet above stays.
    EXPECT_TRUE(stack.close(chat, QVariant(7)));
    EXPECT_EQ(chatDone.result(), Result(QVariant(7)));
    EXPECT_FALSE(stack.close(chat));                  // gone already
    EXPECT_FALSE(stack.close(stack.routes()[0].id));  // the first route
    EXPECT_TRUE(stack.isCurrent(sheet));
    EXPECT_EQ(stack.routeList().back().toMap().value("kind").toString(), "sheet");

    // Back to the first route: each route above ends with none, the top first.
    std::vector<QString> order;
    auto a = stack.push(QStringLiteral("SettingsPage"));
    a.onDone([&] { order.push_back("settings"); });
    sheetDone.onDone([&] { order.push_back("sheet"); });
    stack.popToFirst();
    EXPECT_EQ(stack.depth(), 1);
    EXPECT_EQ(order, (std::vector<QString>{"settings", "sheet"}));
    EXPECT_EQ(sheetDone.result(), Result());
    EXPECT_EQ(a.result(), Result());

    // The stack going ends what is still open with none.
    auto stack2 = std::make_unique<RouteStack>(QStringLiteral("HomePage"));
    auto open = stack2->push(QStringLiteral("JoinPage"));
    stack2.reset();
    ASSERT_TRUE(open.isDone());
    EXPECT_EQ(open.result(), Result());
}

TEST(RouteStackTest, QmlCallsTellNoAnswerFromAValue) {
    RouteStack stack(QStringLiteral("HomePage"));
    struct Case {
        QVariant given;
        Result expected;
    };
    const Case cases[] = {
        {QVariant(), Result()},                              // undefined: no answer
        {QVariant(false), Result(QVariant(false))},          // "Cancel" answers false
        {QVariant(QString()), Result(QVariant(QString()))},  // an empty name is a value
    };
    for (const Case& c : cases) {
        auto byPop = stack.push(QStringLiteral("Dialog"), {}, RouteStack::Kind::Dialog);
        EXPECT_TRUE(stack.popRoute(c.given));
        EXPECT_EQ(byPop.result(), c.expected);
        qint64 id = 0;
        auto byClose = stack.push(QStringLiteral("Dialog"), {}, RouteStack::Kind::Dialog, &id);
        EXPECT_TRUE(stack.closeRoute(id, c.given));
        EXPECT_EQ(byClose.result(), c.expected);
    }
    EXPECT_FALSE(stack.popRoute(QVariant(1)));
}

// A screen's flow: push, wait, look at the stack when it resumes, push again.
QCoro::Task<int> twoSteps(RouteStack* stack, std::vector<int>* depths) {
    const Result first = co_await stack->push(QStringLiteral("JoinPage"));
    depths->push_back(stack->depth());  // the popped route is gone when the flow resumes
    const Result second = co_await stack->push(QStringLiteral("ChatPage"));
    depths->push_back(stack->depth());
    co_return first.value_or(0).toInt() + second.value_or(0).toInt();
}

TEST(RouteStackTest, AFlowResumesAfterTheStackHasChanged) {
    RouteStack stack(QStringLiteral("HomePage"));
    std::vector<int> depths;
    SharedTask<int> flow(twoSteps(&stack, &depths));
    EXPECT_EQ(stack.depth(), 2);
    EXPECT_TRUE(stack.pop(QVariant(40)));
    EXPECT_EQ(stack.depth(), 2);  // the flow pushed its second route from inside the pop
    EXPECT_EQ(stack.routes().back().page, "ChatPage");
    EXPECT_FALSE(flow.isDone());
    EXPECT_TRUE(stack.pop(QVariant(2)));
    ASSERT_TRUE(flow.isDone());
    EXPECT_EQ(flow.result(), 42);
    EXPECT_EQ(depths, (std::vector<int>{1, 1}));
}

}  // namespace
}  // namespace lumavine
