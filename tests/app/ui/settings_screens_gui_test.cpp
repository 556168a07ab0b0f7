// Screenshots of the settings screen (normal and set-up mode) and the licence page (the list and
// one licence) at three window sizes in both languages and palettes: the text and layout rules
// hold and a second render in a fresh harness gives the same pixels.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <functional>

#include "app/ui/license_registry.h"
#include "support/screen_harness.h"
#include "support/screen_shots.h"

namespace lumavine::test {
namespace {

struct Shot {
    const char* name;
    const char* type;
    QVariantMap properties;
    std::function<void(ScreenHarness&)> prepare;  // after loading
};

void engineState(ScreenHarness& h) {
    h.fake().update({{"ready", true},
                     {"deviceId", QStringLiteral("d3f1a9c07b2e4d5c8a6f0e1b2c3d4e5f")},
                     {"aliasRotationLimit", 10},
                     {"notificationsEnabled", true},
                     {"notificationsGranted", true},
                     {"notificationStatusLabel", QString::fromUtf8("已开启")}});
}

void expandIdentity(ScreenHarness& h) {
    QObject* section = h.root()->findChild<QObject*>(QStringLiteral("identitySection"));
    ASSERT_NE(section, nullptr);
    section->setProperty("expanded", true);
}

const std::vector<Shot>& shots() {
    static const std::vector<Shot> table = {
        {"settings", "SettingsScreen", {}, expandIdentity},
        {"settings-setup", "SettingsScreen", {{"setupMode", true}}, nullptr},
        {"licenses", "LicensePage", {}, nullptr},
        {"license-text",
         "LicensePage",
         {{"shownPackage", QStringLiteral("Twemoji code — MIT")}},
         nullptr},
    };
    return table;
}

QImage render(const Shot& shot, const QString& language, const QString& palette, QSize size,
              QStringList* problems) {
    ScreenHarness h(language, palette);
    engineState(h);
    if (h.load(QString::fromLatin1(shot.type), shot.properties, size) == nullptr) return {};
    if (shot.prepare) shot.prepare(h);
    h.settle();
    if (problems) *problems = h.textProblems() + h.layoutProblems(wideBars());
    return h.shot(QString::fromLatin1(shot.name));
}

TEST(SettingsScreens, ShotsInBothLanguagesAndPalettesKeepTheTextRulesAndRepeat) {
    registerEmojiLicenses();
    expectShotsKeepTheTextRulesAndRepeat(shots(), render);
}

}  // namespace
}  // namespace lumavine::test
