// The screenshot harness itself: the text rules it checks, and that a render repeats exactly.
#include "support/screen_harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QFileInfo>

namespace lumavine::test {
namespace {

QUrl fixture() {
    // The path starts from the LUMAVINE_SOURCE_DIR macro, fixed at build time, so the fixture is
    // found whatever folder the test is run from.
    return QUrl::fromLocalFile(QStringLiteral(LUMAVINE_SOURCE_DIR) +
                               QStringLiteral("/tests/app/ui/fixtures/TextRules.qml"));
}

TEST(ScreenHarness, FindsTheBrokenTextRules) {
    struct Case {
        const char* language;
        const char* fixtureText;  // the screen's own (not data) text
        // When true, the fixture shows a piece of data as rich text, which the harness must report
        // even though the screen's own text is in order.
        bool richData;
        // Compared as a whole list, so an unexpected extra problem fails the case just as a
        // missing one does; empty means the screen passes.
        std::vector<std::string> problems;
    };
    const std::vector<Case> cases = {
        {"en", "Settings", false, {}},
        {"zh", "设置", false, {}},
        {"en", "设置", false, {"chinese in english: own: 设置"}},
        {"en", "Settings", true, {"data not plain: dataName: <b>临时</b>"}},
    };
    for (const Case& c : cases) {
        ScreenHarness h(QString::fromLatin1(c.language), QStringLiteral("warm"));
        // A failed load ends the whole test, since the text checks need a loaded screen. The text
        // goes through fromUtf8 because it may be Chinese, while the language codes are plain
        // ASCII.
        ASSERT_NE(h.loadUrl(fixture(), {{"ownText", QString::fromUtf8(c.fixtureText)},
                                        {"richData", c.richData}}),
                  nullptr);
        std::vector<std::string> problems;
        for (const QString& p : h.textProblems()) problems.push_back(p.toStdString());
        EXPECT_EQ(problems, c.problems) << c.language << " " << c.fixtureText;
    }
}

// Texts off the window's edge (unless a clipping item hides them) and reading content wider than
// the measure in a wide window.
TEST(ScreenHarness, FindsTheBrokenLayoutRules) {
    const QUrl layout =
        QUrl::fromLocalFile(QStringLiteral(LUMAVINE_SOURCE_DIR) +
                            QStringLiteral("/tests/app/ui/fixtures/LayoutRules.qml"));
    struct Case {
        const char* mode;
        QSize size;
        // Object names handed to layoutProblems as allowed to be wider than the measure. The
        // "stretched" layout fails at 1280 wide with this empty, and passes once readingText is
        // named.
        QStringList wideItems;
        std::vector<std::string> kinds;  // the problems' kinds and items
    };
    const std::vector<Case> cases = {
        {"pinned", QSize(720, 560), {}, {"outside the window: pinnedText"}},
        {"pinnedClipped", QSize(720, 560), {}, {}},
        {"overrun", QSize(720, 560), {}, {"outside the window: overrunText"}},
        {"stretched", QSize(720, 560), {}, {}},
        {"stretched", QSize(1280, 800), {}, {"wider than the measure: readingText"}},
        {"stretched", QSize(1280, 800), {"readingText"}, {}},
        {"measured", QSize(1280, 800), {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.size.width()));
        ScreenHarness h("en", "warm");
        ASSERT_NE(h.loadUrl(layout, {{"mode", QString::fromLatin1(c.mode)}}, c.size), nullptr);
        std::vector<std::string> kinds;
        for (const QString& p : h.layoutProblems(c.wideItems)) {
            // Keeps what stands before the second colon, so "outside the window: pinnedText: ..."
            // becomes "outside the window: pinnedText" and any detail after the item's name can
            // change without breaking the table.
            kinds.push_back(p.section(QLatin1Char(':'), 0, 1).toStdString());
        }
        EXPECT_EQ(kinds, c.kinds);
    }
}

TEST(ScreenHarness, ShotsRepeatExactlyAndLandInTheFolder) {
    ScreenHarness h("zh", "black");
    ASSERT_NE(h.loadUrl(fixture(), {{"ownText", QStringLiteral("设置")}}), nullptr);
    const QImage first = h.shot("harness-fixture");
    const QImage second = h.shot("harness-fixture");
    EXPECT_EQ(first.size(), QSize(ScreenHarness::kWidth, ScreenHarness::kHeight));
    EXPECT_EQ(first, second);
    // The file name joins the shot's name, the size, the language and the palette. The 420x860 is
    // written out here, so it has to follow kWidth and kHeight if they change.
    EXPECT_TRUE(QFileInfo::exists(ScreenHarness::screenshotFolder() +
                                  QStringLiteral("/harness-fixture-420x860-zh-black.png")));
    // The fixture paints the palette's surface; black is dark.
    EXPECT_LT(qGray(first.pixel(5, 5)), 60);
}

}  // namespace
}  // namespace lumavine::test
