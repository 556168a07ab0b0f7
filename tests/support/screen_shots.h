// The screenshot check every screen test runs over its table of shots: each shot at every size of
// kShotSizes, in both languages ("zh", "en") and both palettes ("warm", "black"), rendered twice on
// fresh screens. The first render keeps the text and layout rules (no problems, see
// ScreenHarness::textProblems and ScreenHarness::layoutProblems) and the second gives the same
// pixels.
//
//     QImage render(const Shot& shot, const QString& language, const QString& palette,
//                   QSize size, QStringList* problems) {
//         ScreenHarness h(language, palette);
//         ...                                      // the screen at `size`, the shot's state
//         if (problems) *problems = h.textProblems() + h.layoutProblems();
//         return h.shot(QString::fromLatin1(shot.name));
//     }
//     expectShotsKeepTheTextRulesAndRepeat(shots(), render);
#pragma once

#include <gtest/gtest.h>

#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>
#include <array>
#include <string>

namespace lumavine::test {

// A tall narrow window, the host's smallest window and a common laptop window.
inline constexpr std::array<QSize, 3> kShotSizes = {QSize(420, 860), QSize(720, 560),
                                                    QSize(1280, 800)};

inline std::string sizeName(QSize size) {
    return std::to_string(size.width()) + "x" + std::to_string(size.height());
}

// The bars that span the screen's width: the app bars' titles and, on the chat screen, the
// connection row, the notices and the error bar.
inline QStringList wideBars() {
    return {QStringLiteral("HomeAppBar"),    QStringLiteral("SettingsBar"),
            QStringLiteral("ChatHeader"),    QStringLiteral("chatNotice"),
            QStringLiteral("connectionRow"), QStringLiteral("errorBar")};
}

// `shots` is any range of shots with a `name`; `render(shot, language, palette, size, problems)`
// returns the shot's image (null when the screen did not load) and, when `problems` is set, the
// screen's text and layout problems.
template <typename Shots, typename Render>
void expectShotsKeepTheTextRulesAndRepeat(const Shots& shots, Render render) {
    for (const auto& shot : shots) {
        for (const QSize size : kShotSizes) {
            for (const char* language : {"zh", "en"}) {
                for (const char* palette : {"warm", "black"}) {
                    SCOPED_TRACE(std::string(shot.name) + " " + sizeName(size) + " " + language +
                                 " " + palette);
                    const QString lang = QString::fromLatin1(language);
                    const QString colours = QString::fromLatin1(palette);
                    QStringList problems;
                    const QImage first = render(shot, lang, colours, size, &problems);
                    ASSERT_FALSE(first.isNull());
                    EXPECT_EQ(first.size(), size);
                    EXPECT_EQ(problems.join(QLatin1Char('\n')).toStdString(), "");
                    EXPECT_TRUE(first == render(shot, lang, colours, size, nullptr));
                }
            }
        }
    }
}

}  // namespace lumavine::test
