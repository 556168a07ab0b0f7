#include "app/ui/desktop_interface_settings.h"

#include <gtest/gtest.h>

#include <QFile>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "app/async/completer.h"
#include "support/async_test_support.h"
#include "support/test_support.h"

namespace lumavine {
namespace {

using Answer = std::optional<QString>;

QCoro::Task<Answer> answer(Answer value) {
    co_return value;
}

// Stays suspended until the shared task completes, which lets a test hold a load midway. The task
// is taken by value so that the coroutine frame keeps its own handle.
QCoro::Task<Answer> answerLater(SharedTask<Answer> later) {
    co_return co_await later;
}

// A desktop with the given settings (a missing key: unreadable), remembering what was asked.
struct FakeDesktop {
    std::map<QString, Answer> values;
    std::vector<QString> asked;
    DesktopInterfaceSettings::Reader reader() {
        // The lambda keeps a pointer to this object, so the FakeDesktop must outlive each settings
        // object and load that uses its reader.
        return [this](QString key) {
            asked.push_back(key);
            const auto found = values.find(key);
            return answer(found == values.end() ? Answer() : found->second);
        };
    }
};

TEST(DesktopInterfaceSettingsTest, ReadsTheDesktopsWishes) {
    struct Case {
        Answer animations;
        Answer scale;
        bool reduced;
        double textScale;
    };
    // Text is trimmed before it is compared, and a finite positive scale is held to 0.5 to 3.0:
    // "0.1" gives 0.5 and "7" gives 3.0. "nan" and "-2" are not clamped but dropped, which leaves
    // 1.0.
    const Case cases[] = {
        {QStringLiteral("true"), QStringLiteral("1.0"), false, 1.0},
        {QStringLiteral("false"), QStringLiteral("1.25"), true, 1.25},
        {std::nullopt, std::nullopt, false, 1.0},                        // no GNOME
        {QStringLiteral("yes"), QStringLiteral("big"), false, 1.0},      // not understood
        {QStringLiteral(" false\n"), QStringLiteral("0.1"), true, 0.5},  // held to GNOME's range
        {QStringLiteral("true"), QStringLiteral("7"), false, 3.0},
        {QStringLiteral("true"), QStringLiteral("nan"), false, 1.0},
        {QStringLiteral("true"), QStringLiteral("-2"), false, 1.0},
    };
    for (const Case& c : cases) {
        FakeDesktop desktop;
        if (c.animations) desktop.values[QStringLiteral("enable-animations")] = c.animations;
        if (c.scale) desktop.values[QStringLiteral("text-scaling-factor")] = c.scale;
        // The empty environment keeps variables set on the test machine from pinning a value.
        DesktopInterfaceSettings settings(desktop.reader(), QProcessEnvironment());
        EXPECT_FALSE(settings.reducedAnimations());  // before the load: animations on, scale 1
        EXPECT_EQ(settings.textScale(), 1.0);
        int changes = 0;
        QObject::connect(&settings, &DesktopInterfaceSettings::changed, [&changes] { ++changes; });
        test::finishPosted(settings.load());
        const auto what =
            c.animations.value_or("-").toStdString() + " " + c.scale.value_or("-").toStdString();
        EXPECT_EQ(settings.reducedAnimations(), c.reduced) << what;
        EXPECT_DOUBLE_EQ(settings.textScale(), c.textScale) << what;
        // One load signals at most once, even if both values change: "false" with "1.25" gives 1,
        // "yes" with "big" gives 0.
        EXPECT_EQ(changes, (c.reduced || c.textScale != 1.0) ? 1 : 0) << what;
        // Comparing the whole list fixes the order and a single request per key, also when the
        // first key has no answer.
        EXPECT_EQ(desktop.asked, (std::vector<QString>{QStringLiteral("enable-animations"),
                                                       QStringLiteral("text-scaling-factor")}));
    }
}

TEST(DesktopInterfaceSettingsTest, PinnedValuesWinOverTheDesktop) {
    FakeDesktop desktop;
    desktop.values[QStringLiteral("enable-animations")] = QStringLiteral("true");
    desktop.values[QStringLiteral("text-scaling-factor")] = QStringLiteral("1.5");

    QProcessEnvironment environment;
    environment.insert(QStringLiteral("LUMAVINE_REDUCED_ANIMATIONS"), QStringLiteral("1"));
    environment.insert(QStringLiteral("LUMAVINE_TEXT_SCALE"), QStringLiteral("2"));
    // The constructor itself applies the variables, so the pinned values hold before any load.
    DesktopInterfaceSettings byEnvironment(desktop.reader(), environment);
    EXPECT_TRUE(byEnvironment.reducedAnimations());
    EXPECT_EQ(byEnvironment.textScale(), 2.0);
    test::finishPosted(byEnvironment.load());
    EXPECT_TRUE(byEnvironment.reducedAnimations());
    EXPECT_EQ(byEnvironment.textScale(), 2.0);

    // Text that cannot be understood pins nothing, so the load takes the desktop's "true" and 1.5.
    environment.insert(QStringLiteral("LUMAVINE_REDUCED_ANIMATIONS"), QStringLiteral("maybe"));
    environment.insert(QStringLiteral("LUMAVINE_TEXT_SCALE"), QStringLiteral("x"));
    DesktopInterfaceSettings notPinned(desktop.reader(), environment);
    test::finishPosted(notPinned.load());
    EXPECT_FALSE(notPinned.reducedAnimations());
    EXPECT_EQ(notPinned.textScale(), 1.5);

    int changes = 0;
    // Connected after the load, so its change from 1.0 to 1.5 is not counted. The two signals are
    // animations turning reduced and the scale going from 1.5 to 3.0, where 9.0 is clamped.
    QObject::connect(&notPinned, &DesktopInterfaceSettings::changed, [&changes] { ++changes; });
    notPinned.setReducedAnimations(true);
    notPinned.setTextScale(9.0);
    notPinned.setTextScale(std::numeric_limits<double>::quiet_NaN());  // ignored
    notPinned.setTextScale(3.0);                                       // no change: no signal
    EXPECT_TRUE(notPinned.reducedAnimations());
    EXPECT_EQ(notPinned.textScale(), 3.0);
    EXPECT_EQ(changes, 2);
    test::finishPosted(notPinned.load());  // a later load keeps the pinned values
    EXPECT_TRUE(notPinned.reducedAnimations());
    EXPECT_EQ(notPinned.textScale(), 3.0);
    EXPECT_EQ(changes, 2);
}

TEST(DesktopInterfaceSettingsTest, ALoadThatOutlivesItsObjectLeavesNoTrace) {
    Completer<Answer> later;
    auto settings = std::make_unique<DesktopInterfaceSettings>(
        [&later](const QString&) { return answerLater(later.task()); }, QProcessEnvironment());
    SharedTask<void> load(settings->load());
    // The object goes away while its load still waits for the first answer; the load must then
    // finish without touching it.
    settings.reset();
    later.complete(QStringLiteral("false"));
    EXPECT_TRUE(load.isDone());
    load.result();
}

// The gsettings reader runs the program with exactly these arguments and reads what it prints.
TEST(DesktopInterfaceSettingsTest, GsettingsReaderAsksTheSchemaForOneKey) {
    test::TempDir dir;
    const auto program = dir.path() / "gsettings";
    const auto argsFile = dir.path() / "args";
    {
        // The inner block closes the stream before the script is run: that flushes the text, and
        // Linux refuses to execute a file still open for writing. The script's `>` truncates the
        // argument file on each run, so it holds only the latest call, one argument per line.
        std::ofstream script(program);
        script << "#!/bin/sh\n"
               << "printf '%s\\n' \"$@\" > '" << argsFile.string() << "'\n"
               << "case \"$3\" in\n"
               << "  enable-animations) echo false ;;\n"
               << "  text-scaling-factor) echo 1.25 ;;\n"
               << "  *) echo 'No such key' >&2; exit 1 ;;\n"
               << "esac\n";
    }
    // A file made by ofstream has no execute permission.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const auto reader =
        DesktopInterfaceSettings::gsettingsReader(QString::fromStdString(program.string()));

    // The script's echo ends with a newline, which the reader must strip for this to match.
    EXPECT_EQ(test::runToEnd(reader(QStringLiteral("enable-animations"))),
              Answer(QStringLiteral("false")));
    QFile args(QString::fromStdString(argsFile.string()));
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    EXPECT_EQ(args.readAll(), QByteArray("get\norg.gnome.desktop.interface\nenable-animations\n"));
    EXPECT_EQ(test::runToEnd(reader(QStringLiteral("bogus"))), Answer());  // failed: none

    DesktopInterfaceSettings settings(reader, QProcessEnvironment());
    test::runToEnd(settings.load());
    EXPECT_TRUE(settings.reducedAnimations());
    EXPECT_EQ(settings.textScale(), 1.25);

    // A program that cannot be started gives no answer, just like one that exits with an error.
    const auto missing = DesktopInterfaceSettings::gsettingsReader(
        QString::fromStdString((dir.path() / "no-such-program").string()));
    EXPECT_EQ(test::runToEnd(missing(QStringLiteral("enable-animations"))), Answer());
}

}  // namespace
}  // namespace lumavine
