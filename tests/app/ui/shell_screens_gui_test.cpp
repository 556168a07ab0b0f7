// The shell's screens as the user sees them: the upgrade gate (checking, blocked, update required)
// and the privacy shield, at three window sizes in both languages and palettes, rendered the same
// on every run with no Chinese left in English; and the navigator, which shows the routes of the
// stack.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QQuickItem>
#include <functional>
#include <optional>

#include "app/ui/app_lifecycle_feed.h"
#include "support/async_test_support.h"
#include "support/screen_harness.h"
#include "support/screen_shots.h"

namespace lumavine::test {
namespace {

using ::testing::IsEmpty;

constexpr const char* kDownloadPage = "https://download.lumavine.example/desktop";

QString zh(const char* text) {
    return QString::fromUtf8(text);
}

QVariantMap gateState() {
    return {{"ready", true},
            {"server", "https://relay.lumavine.example"},
            {"displayName", zh("临时·abcdef")},
            {"participationAllowed", false}};
}

// The item named `name` among the visual descendants of `root` (a repeater's items are not its
// QObject children).
QQuickItem* find(QQuickItem* root, const char* name) {
    if (root == nullptr) return nullptr;
    for (QQuickItem* child : root->childItems()) {
        if (child->objectName() == QLatin1String(name)) return child;
        if (QQuickItem* found = find(child, name)) return found;
    }
    return nullptr;
}

void sendMouse(QQuickWindow& window, QEvent::Type type, QPointF point, Qt::MouseButton button,
               Qt::MouseButtons buttons) {
    QMouseEvent event(type, point, window.mapToGlobal(point), button, buttons, {});
    QGuiApplication::sendEvent(&window, &event);
}

// The pointer comes over `point`, clicks and leaves (so that no hover stays in the screenshots).
void clickAt(ScreenHarness& h, QPointF point) {
    QQuickWindow& window = h.window();
    sendMouse(window, QEvent::MouseMove, point, Qt::NoButton, Qt::NoButton);
    sendMouse(window, QEvent::MouseButtonPress, point, Qt::LeftButton, Qt::LeftButton);
    sendMouse(window, QEvent::MouseButtonRelease, point, Qt::LeftButton, Qt::NoButton);
    sendMouse(window, QEvent::MouseMove, QPointF(1, window.height() - 1), Qt::NoButton,
              Qt::NoButton);
    h.settle();
}

void pressKey(ScreenHarness& h, Qt::Key key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QGuiApplication::sendEvent(&h.window(), &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QGuiApplication::sendEvent(&h.window(), &release);
    h.settle();
}

// Runs a click of the gate's button `name`.
void click(ScreenHarness& h, const char* name) {
    QQuickItem* button = find(h.root(), name);
    ASSERT_NE(button, nullptr) << name;
    clickAt(h, button->mapToScene(QPointF(button->width() / 2, button->height() / 2)));
}

struct ShotCase {
    const char* name;
    QVariantMap engine;
    std::function<void(ScreenHarness&, AppLifecycleFeed&)> then;
};

std::vector<ShotCase> shotCases() {
    QVariantMap checking = gateState();
    checking["policyChecking"] = true;
    QVariantMap blocked = gateState();
    blocked["participationBlock"] = QVariantMap{
        {"message", zh("参与政策尚未验证或已经过期。请联网验证后继续；本机历史仍可查看。")},
        {"recoverable", true}};
    QVariantMap outdated = gateState();
    outdated["participationBlock"] = QVariantMap{
        {"message", zh("请更新 Lumavine 后继续参与讨论。本机聊天记录和待发消息仍然保留。")},
        {"recoverable", false}};
    return {
        {"gate-checking", checking, nullptr},
        // A failed check again leaves its status under the actions.
        {"gate-blocked", blocked,
         [](ScreenHarness& h, AppLifecycleFeed&) {
             h.fake().scriptFailure("retryConnection", "offline");
             click(h, "gateCheck");
         }},
        {"gate-update-required", outdated, nullptr},
        {"shield", outdated,
         [](ScreenHarness&, AppLifecycleFeed& feed) { feed.report(AppLifecycleState::inactive); }},
    };
}

TEST(ShellScreens, ScreenshotsAtEverySizeInBothLanguagesAndPalettes) {
    for (const ShotCase& c : shotCases()) {
        for (const QSize size : kShotSizes) {
            for (const char* language : {"zh", "en"}) {
                for (const char* palette : {"warm", "black"}) {
                    SCOPED_TRACE(std::string(c.name) + " " + sizeName(size) + " " + language + " " +
                                 palette);
                    ScreenHarness h(QString::fromLatin1(language), QString::fromLatin1(palette));
                    AppLifecycleFeed feed;
                    feed.report(AppLifecycleState::resumed);
                    h.fake().update(c.engine);
                    QQuickItem* root =
                        h.load("QuillBayApp",
                               {{"lifecycle", QVariant::fromValue(&feed)},
                                {"downloadPage", QString::fromLatin1(kDownloadPage)}},
                               size);
                    ASSERT_NE(root, nullptr);
                    if (c.then) c.then(h, feed);
                    ASSERT_TRUE(root->property("gateShown").toBool());
                    const QImage first = h.shot(QString::fromLatin1(c.name));
                    EXPECT_THAT(h.textProblems(), IsEmpty());
                    EXPECT_THAT(h.layoutProblems(wideBars()), IsEmpty());
                    EXPECT_EQ(h.shot(QString::fromLatin1(c.name)), first);
                }
            }
        }
    }
}

// The navigator: the topmost page shows, the pages below stay alive unseen, dialogs and sheets lie
// over it; a page the app has no component for shows nothing; Escape and the scrim end the top
// route with no value.
TEST(ShellScreens, NavigatorShowsTheRoutesOfTheStack) {
    ScreenHarness h("en", "warm");
    QQuickItem* root = h.load("QuillBayApp", {});
    ASSERT_NE(root, nullptr);
    RouteStack& routes = h.bundle().routes();
    auto slot = [&](const char* page) {
        return find(root, (std::string("route-") + page).c_str());
    };

    // The first route has no component in this module: an empty slot, no failure.
    ASSERT_NE(slot("HomeScreen"), nullptr);
    EXPECT_TRUE(slot("HomeScreen")->isVisible());

    std::optional<RouteStack::Result> pageResult;
    // A page gets the context, its route id and the route's properties.
    SharedTask<RouteStack::Result> page = routes.push(
        "ChatConfirmDialog", {{"kind", "leave"}, {"groupName", "A page"}}, RouteStack::Kind::Page);
    page.onDone([&] { pageResult = page.result(); });
    h.settle();
    ASSERT_NE(slot("ChatConfirmDialog"), nullptr);
    EXPECT_TRUE(slot("ChatConfirmDialog")->isVisible());
    EXPECT_FALSE(slot("HomeScreen")->isVisible());
    QQuickItem* pageText = find(slot("ChatConfirmDialog"), "dataConfirmBody");
    ASSERT_NE(pageText, nullptr);
    EXPECT_TRUE(pageText->property("text").toString().contains("A page"));

    qint64 missingId = 0;
    SharedTask<RouteStack::Result> missing =
        routes.push("NoSuchDialog", {}, RouteStack::Kind::Dialog, &missingId);
    h.settle();
    ASSERT_NE(slot("NoSuchDialog"), nullptr);
    EXPECT_TRUE(slot("NoSuchDialog")->isVisible());
    EXPECT_TRUE(slot("ChatConfirmDialog")->isVisible());  // under the dialog

    // A tap on the scrim dismisses the dialog with no value.
    clickAt(h, QPointF(10, 10));
    ASSERT_TRUE(missing.isDone());
    EXPECT_FALSE(missing.result().has_value());
    EXPECT_EQ(routes.depth(), 2);

    // Back navigation (Escape) pops the page; the first route stays.
    root->forceActiveFocus();
    pressKey(h, Qt::Key_Escape);
    ASSERT_TRUE(pageResult.has_value());
    EXPECT_FALSE(pageResult->has_value());
    EXPECT_EQ(routes.depth(), 1);
    pressKey(h, Qt::Key_Escape);
    EXPECT_EQ(routes.depth(), 1);
    EXPECT_TRUE(slot("HomeScreen")->isVisible());
}

// The gate replaces the navigator without touching the stack: the routes come back as they were.
TEST(ShellScreens, RoutesSurviveTheGate) {
    ScreenHarness h("en", "black");
    QQuickItem* root = h.load("QuillBayApp", {});
    ASSERT_NE(root, nullptr);
    RouteStack& routes = h.bundle().routes();
    SharedTask<RouteStack::Result> sheet =
        routes.push("ChatConfirmDialog", {{"kind", "leave"}, {"groupName", "A sheet"}},
                    RouteStack::Kind::BottomSheet);
    h.settle();
    const QVariantList before = routes.routeList();

    h.fake().update(gateState());
    h.settle();
    EXPECT_EQ(find(root, "navigator"), nullptr);
    pressKey(h, Qt::Key_Escape);  // back does nothing on the gate
    EXPECT_EQ(routes.routeList(), before);

    h.fake().update({{"viewingLocalHistory", true}});
    h.settle();
    ASSERT_NE(find(root, "navigator"), nullptr);
    EXPECT_EQ(routes.routeList(), before);
    QQuickItem* text = find(find(root, "route-ChatConfirmDialog"), "dataConfirmBody");
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->property("text").toString().contains("A sheet"));
    EXPECT_FALSE(sheet.isDone());
    routes.popToFirst();
}

// A change of language redraws the gate's and the shield's texts at once, the logic's and their
// own.
TEST(ShellScreens, TextsFollowTheLanguage) {
    ScreenHarness h("zh", "warm");
    AppLifecycleFeed feed;
    h.fake().update(gateState());
    QQuickItem* root = h.load("QuillBayApp", {{"lifecycle", QVariant::fromValue(&feed)}});
    ASSERT_NE(root, nullptr);
    auto text = [&](const char* name) { return find(root, name)->property("text").toString(); };
    EXPECT_EQ(text("gateHeadline"), zh("暂时无法确认安全状态"));
    EXPECT_EQ(text("gateMessage"), zh("正在验证当前参与政策。本机聊天记录保留。"));
    feed.report(AppLifecycleState::hidden);
    h.settle();
    EXPECT_EQ(text("shieldHint"), zh("返回窗口后继续聊天"));

    runToEnd(h.bundle().language().select("en"));
    h.settle();
    EXPECT_EQ(text("gateHeadline"), "Security status is temporarily unavailable");
    EXPECT_EQ(text("gateMessage"),
              "Checking the current participation policy. Local history is preserved.");
    EXPECT_EQ(text("shieldHint"), "Return to this window to continue chatting");
    EXPECT_EQ(find(root, "gateCheck")->property("label"), "Check again");
}

}  // namespace
}  // namespace lumavine::test
