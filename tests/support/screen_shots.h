// The screenshot check every screen test runs over its table of shots: each shot in both languages
// ("zh", "en") and both palettes ("warm", "black"), rendered twice on fresh screens. The first
// render keeps the text rules (no text problems, see ScreenHarness::textProblems) and the second
// gives the same pixels.
//
//     QImage render(const Shot& shot, const QString& language, const QString& palette,
//                   QStringList* problems) {
//         ScreenHarness h(language, palette);
//         ...                                      // the screen and the shot's state
//         if (problems) *problems = h.textProblems();
//         return h.shot(QString::fromLatin1(shot.name));
//     }
//     expectShotsKeepTheTextRulesAndRepeat(shots(), render);
#pragma once

#include <gtest/gtest.h>

#include <QImage>
#include <QString>
#include <QStringList>
#include <string>

namespace lumavine::test {

// `shots` is any range of shots with a `name`; `render(shot, language, palette, problems)` returns
// the shot's image (null when the screen did not load) and, when `problems` is set, the screen's
// text problems.
template <typename Shots, typename Render>
void expectShotsKeepTheTextRulesAndRepeat(const Shots& shots, Render render) {
    for (const auto& shot : shots) {
        for (const char* language : {"zh", "en"}) {
            for (const char* palette : {"warm", "black"}) {
                SCOPED_TRACE(std::string(shot.name) + " " + language + " " + palette);
                const QString lang = QString::fromLatin1(language);
                const QString colours = QString::fromLatin1(palette);
                QStringList problems;
                const QImage first = render(shot, lang, colours, &problems);
                ASSERT_FALSE(first.isNull());
                EXPECT_EQ(problems.join(QLatin1Char('\n')).toStdString(), "");
                EXPECT_TRUE(first == render(shot, lang, colours, nullptr));
            }
        }
    }
}

}  // namespace lumavine::test
