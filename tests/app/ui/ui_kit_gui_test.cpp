/*
 * Compiles two small QML screens from strings and checks what they get from the C++ side: the
 * UiKit helpers, routes, snack bars, desktop settings and the appearance. The C++ objects go in as
 * required properties when a screen is created, its bindings compute their values from them, and
 * the tests read those back with property(). Calls in the other direction go through the screens'
 * own functions with invokeMethod, and the effect is then checked on the C++ object. The C++
 * objects and the engine are declared before the screen, so they outlive its bindings.
 */
#include "app/ui/ui_kit.h"

#include <gtest/gtest.h>

#include <QEasingCurve>
#include <QQmlComponent>
#include <QQmlEngine>
#include <memory>

#include "support/test_support.h"

#include "app/async/event_loop.h"
#include "app/async/virtual_clock.h"
#include "app/ui/app_appearance.h"
#include "app/ui/desktop_interface_settings.h"
#include "app/ui/motion.h"
#include "app/ui/route_stack.h"
#include "app/ui/snack_bar_queue.h"

namespace lumavine {
namespace {

// Answers each desktop query with no value, so the settings under test come from the setters and
// not from the machine the test runs on.
QCoro::Task<std::optional<QString>> noDesktop(QString) {
    co_return std::nullopt;
}

// What a screen does with the pieces from QML: eases with a named curve, limits a text field,
// answers its route, shows a snack bar, reads the desktop's wishes.
const char* const kScreen = R"(
import QtQuick
import Lumavine.Ui 1.0

Item {
    required property RouteStack routes
    required property SnackBarQueue bars
    required property DesktopInterfaceSettings desktop

    property var curve: UiKit.bezier("easeOutCubic")
    property var unknown: UiKit.bezier("bounce")
    property int family: UiKit.countCharacters("\u{1F468}\u200D\u{1F469}\u200D\u{1F467}a")
    property string avatar: UiKit.firstCharacter("e\u0301tude")
    property string cut: UiKit.truncateCharacters("\u{1F1E8}\u{1F1F3}\u{1F1E8}\u{1F1F3}", 1)
    property var full: UiKit.limitEdit({text: "abc", selectionStart: 3, selectionEnd: 3},
                                       {text: "abcd", selectionStart: 4, selectionEnd: 4}, 3)
    property var pasted: UiKit.limitEdit({text: "", selectionStart: 0, selectionEnd: 0},
                                         {text: "abcd", selectionStart: 4, selectionEnd: 4}, 3)
    property bool still: desktop.reducedAnimations
    property real scale: desktop.textScale

    property NumberAnimation slide: NumberAnimation {
        duration: 180
        easing.type: Easing.BezierSpline
        easing.bezierCurve: UiKit.bezier("easeOutCubic")
    }

    function answer(value) { return routes.popRoute(value) }
    function close(id) { return routes.closeRoute(id) }
    function toast(text) { bars.showText(text, 2000) }
}
)";

TEST(UiKitTest, ScreensUseThePiecesFromQml) {
    VirtualClock clock;
    RouteStack routes(QStringLiteral("HomePage"));
    SnackBarQueue bars(clock);
    DesktopInterfaceSettings desktop(noDesktop, QProcessEnvironment());
    desktop.setReducedAnimations(true);
    desktop.setTextScale(1.4);

    QQmlEngine engine;
    QQmlComponent component(&engine);
    // The source comes from the string; the URL only names it in error messages and serves as the
    // base for relative references.
    component.setData(kScreen, QUrl::fromLocalFile(QStringLiteral("/lumavine-test/screen.qml")));
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    // Required properties must be given at creation: if one is left unset, creation fails and
    // returns null.
    std::unique_ptr<QObject> screen(
        component.createWithInitialProperties({{"routes", QVariant::fromValue(&routes)},
                                               {"bars", QVariant::fromValue(&bars)},
                                               {"desktop", QVariant::fromValue(&desktop)}}));
    ASSERT_NE(screen, nullptr) << component.errorString().toStdString();

    // Qt's spline form: two control points, (0.215, 0.61) and (0.355, 1), then the end point (1,
    // 1).
    const QVariantList expectedCurve{0.215, 0.61, 0.355, 1.0, 1.0, 1.0};
    EXPECT_EQ(screen->property("curve").toList(), expectedCurve);
    // An unknown curve name gives an empty list instead of an error.
    EXPECT_TRUE(screen->property("unknown").toList().isEmpty());
    // Characters are counted as the user sees them: three emoji joined by U+200D are one, and the
    // letter after them makes 2, although the string holds 9 UTF-16 units.
    EXPECT_EQ(screen->property("family").toInt(), 2);
    // The combining accent U+0301, bytes CC 81, stays with its letter.
    EXPECT_EQ(screen->property("avatar").toString(), QString::fromUtf8("e\xCC\x81"));
    // A flag is two regional indicators of two UTF-16 units each, so a limit of one character
    // keeps 4 of the 8 units.
    EXPECT_EQ(screen->property("cut").toString().size(), 4);  // one flag
    // The old text already fills the limit of 3, so typing a fourth letter leaves "abc".
    EXPECT_EQ(screen->property("full").toMap().value("text").toString(), "abc");
    // Pasting four letters into an empty field keeps the first three, and the cursor moves back
    // from 4 to 3 so that it stays inside the text.
    const QVariantMap pasted = screen->property("pasted").toMap();
    EXPECT_EQ(pasted.value("text").toString(), "abc");
    EXPECT_EQ(pasted.value("selectionStart").toInt(), 3);
    EXPECT_TRUE(screen->property("still").toBool());
    EXPECT_DOUBLE_EQ(screen->property("scale").toDouble(), 1.4);

    // The animation eases exactly as the C++ curve does.
    auto* slide = screen->property("slide").value<QObject*>();
    ASSERT_NE(slide, nullptr);
    const auto easing = slide->property("easing").value<QEasingCurve>();
    const QEasingCurve pinned = Motion::curve(Motion::Curve::EaseOutCubic);
    // Sampled at several points because the two curves are built separately, one from the list
    // handed to QML and one in C++; equal end points alone would prove nothing.
    for (const double x : {0.1, 0.3, 0.5, 0.8}) {
        EXPECT_NEAR(easing.valueForProgress(x), pinned.valueForProgress(x), 1e-9) << x;
    }

    // A dialog answers through its route; undefined answers nothing.
    auto named = routes.push(QStringLiteral("CreateGroupDialog"), {}, RouteStack::Kind::Dialog);
    // Untyped parameters of a QML function are QVariant to the meta-object system, so the argument
    // is wrapped in one to match the signature.
    QMetaObject::invokeMethod(screen.get(), "answer",
                              Q_ARG(QVariant, QVariant(QStringLiteral("Trip"))));
    ASSERT_TRUE(named.isDone());
    EXPECT_EQ(named.result(), RouteStack::Result(QVariant(QStringLiteral("Trip"))));
    qint64 id = 0;
    auto dismissed =
        routes.push(QStringLiteral("InviteSheet"), {}, RouteStack::Kind::BottomSheet, &id);
    // Closes the route by the id that push wrote through its last argument; the caller then gets
    // an empty Result, unlike the answer "Trip" above.
    QMetaObject::invokeMethod(screen.get(), "close", Q_ARG(QVariant, QVariant(id)));
    ASSERT_TRUE(dismissed.isDone());
    EXPECT_EQ(dismissed.result(), RouteStack::Result());

    QMetaObject::invokeMethod(screen.get(), "toast",
                              Q_ARG(QVariant, QVariant(QStringLiteral("Message copied"))));
    EXPECT_EQ(bars.text(), "Message copied");
    // toast asks for 2000 ms, so the bar is gone exactly when the clock gets there.
    clock.advance(std::chrono::milliseconds(2000));
    EXPECT_FALSE(bars.showing());
}

// A screen colours itself from the appearance handed down and follows its changes; without one it
// asks UiKit for a palette's theme.
const char* const kThemedScreen = R"(
import QtQuick
import Lumavine.Ui 1.0

Rectangle {
    required property AppAppearance appearance
    color: appearance.theme.colors.surface
    property color text: appearance.theme.colors.onSurface
    property color field: appearance.theme.textField.fill
    property int fieldRadius: appearance.theme.textField.radius
    property real headline: appearance.theme.textStyles.headlineLarge.size
    property string palette: appearance.palette
    property bool dark: appearance.dark
    property color fallbackBlack: UiKit.theme("black").colors.surfaceContainer
    property color unknownName: UiKit.theme("sepia").colors.surface

    function pick(name) { appearance.choose(name) }
}
)";

TEST(UiKitTest, ScreensTakeTheirColoursFromTheAppearance) {
    const test::TempDir dir;
    // With a fresh directory the appearance starts on the warm palette, which the first check
    // relies on.
    AppAppearance appearance(dir.path());
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(kThemedScreen,
                      QUrl::fromLocalFile(QStringLiteral("/lumavine-test/themed.qml")));
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    std::unique_ptr<QObject> screen(
        component.createWithInitialProperties({{"appearance", QVariant::fromValue(&appearance)}}));
    ASSERT_NE(screen, nullptr) << component.errorString().toStdString();

    struct Expected {
        const char* palette;
        QRgb surface;
        QRgb onSurface;
        QRgb field;
    };
    // Reads the live bindings on each call, so the same screen object is checked before and after
    // the palette changes.
    const auto check = [&](const Expected& e) {
        SCOPED_TRACE(e.palette);
        EXPECT_EQ(screen->property("palette").toString(), e.palette);
        EXPECT_EQ(screen->property("dark").toBool(), std::string(e.palette) == "black");
        // The expected values are 0xAARRGGBB; fromRgba keeps the alpha byte, which the plain
        // QColor constructor would ignore.
        EXPECT_EQ(screen->property("color").value<QColor>(), QColor::fromRgba(e.surface));
        EXPECT_EQ(screen->property("text").value<QColor>(), QColor::fromRgba(e.onSurface));
        EXPECT_EQ(screen->property("field").value<QColor>(), QColor::fromRgba(e.field));
    };
    check({"warm", 0xFFF7F3EB, 0xFF332F29, 0xFFF0EAE0});
    EXPECT_EQ(screen->property("fieldRadius").toInt(), 16);
    EXPECT_EQ(screen->property("headline").toDouble(), 34);
    // Asking UiKit for a theme by name does not depend on the current palette: this is black's
    // colour while the screen is still warm.
    EXPECT_EQ(screen->property("fallbackBlack").value<QColor>(), QColor::fromRgba(0xFF111111));
    // An unknown name falls back to the warm theme, hence the same surface colour as in the first
    // check.
    EXPECT_EQ(screen->property("unknownName").value<QColor>(), QColor::fromRgba(0xFFF7F3EB));

    QMetaObject::invokeMethod(screen.get(), "pick",
                              Q_ARG(QVariant, QVariant(QStringLiteral("black"))));
    // Lets anything the choice posted to the event loop run before the colours are read again.
    drainPostedEvents();
    // The screen was not created anew, so these values show that its bindings followed the change.
    check({"black", 0xFF000000, 0xFFF2EEE7, 0xFF000000});
}

}  // namespace
}  // namespace lumavine
