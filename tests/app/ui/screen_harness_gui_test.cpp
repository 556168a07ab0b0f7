// The screenshot harness itself: the text rules it checks, and that a render repeats exactly.
#include "support/screen_harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QFileInfo>

namespace lumavine::test {
namespace {

QUrl fixture() {
    return QUrl::fromLocalFile(QStringLiteral(LUMAVINE_SOURCE_DIR) +
                               QStringLiteral("/tests/app/ui/fixtures/TextRules.qml"));
}

TEST(ScreenHarness, FindsTheBrokenTextRules) {
    struct Case {
        const char* language;
        const char* fixtureText;  // the screen's own (not data) text
        bool richData;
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
        ASSERT_NE(h.loadUrl(fixture(), {{"ownText", QString::fromUtf8(c.fixtureText)},
                                        {"richData", c.richData}}),
                  nullptr);
        std::vector<std::string> problems;
        for (const QString& p : h.textProblems()) problems.push_back(p.toStdString());
        EXPECT_EQ(problems, c.problems) << c.language << " " << c.fixtureText;
    }
}

TEST(ScreenHarness, ShotsRepeatExactlyAndLandInTheFolder) {
    ScreenHarness h("zh", "black");
    ASSERT_NE(h.loadUrl(fixture(), {{"ownText", QStringLiteral("设置")}}), nullptr);
    const QImage first = h.shot("harness-fixture");
    const QImage second = h.shot("harness-fixture");
    EXPECT_EQ(first.size(), QSize(ScreenHarness::kWidth, ScreenHarness::kHeight));
    EXPECT_EQ(first, second);
    EXPECT_TRUE(QFileInfo::exists(ScreenHarness::screenshotFolder() +
                                  QStringLiteral("/harness-fixture-zh-black.png")));
    // The fixture paints the palette's surface; black is dark.
    EXPECT_LT(qGray(first.pixel(5, 5)), 60);
}

}  // namespace
}  // namespace lumavine::test
