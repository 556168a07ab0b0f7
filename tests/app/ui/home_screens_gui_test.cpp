// The home screen's faces as screenshots at three window sizes in both languages and palettes: the
// text and layout rules hold and a fresh render gives the same pixels.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <functional>

#include "app/ui/home_logic.h"
#include "support/async_test_support.h"
#include "support/screen_harness.h"
#include "support/screen_shots.h"

namespace lumavine::test {
namespace {

// One group entry in the shape the fake engine takes. Server and creation time are fixed, and the
// entry starts as not left.
QVariantMap group(const QString& id, const QString& name, const QString& owner) {
    return {{"groupId", id},          {"server", "https://relay.test"},
            {"storageId", "s|" + id}, {"name", name},
            {"ownerId", owner},       {"left", false},
            {"createdAt", 1}};
}

// Fills the list with the cases that strain a card: an owned group (its owner equals the device ID
// "me"), a plain one, a name with a joined emoji that is too long for one line, and an empty name.
// Two of them are unread.
void spaces(FakeChatEngineAdapter& engine) {
    engine.update(
        {{"ready", true},
         {"server", "https://relay.test"},
         {"displayName", QString::fromUtf8("临时·k7Qm2x")},
         {"deviceId", "me"},
         {"online", true},
         {"groups",
          QVariantList{
              group("g1", QString::fromUtf8("周末出走计划"), "me"),
              group("g2", QStringLiteral("Book club"), "other"),
              group("g3",
                    QString::fromUtf8("👩‍👩‍👧 A family group with a name far too long "
                                      "for one line of the card"),
                    "other"),
              group("g4", QString(), "other")}},
         {"unreadGroupIds", QStringList{"g2", "g3"}},
         {"leftGroups", QVariantList{[] {
              // Reuses the ordinary entry and flips its flag, so a left group has the same keys as
              // a joined one.
              QVariantMap left = group("g9", QStringLiteral("Old friends"), "other");
              left["left"] = true;
              return left;
          }()}}});
}

// Every notice at once: read-only participation, a connection problem, departures waiting, no
// groups and the left groups' section.
void notices(FakeChatEngineAdapter& engine) {
    // The update after this names just the differing keys. Server, display name and left groups
    // have to carry over from the first one.
    spaces(engine);
    engine.update({{"participationAllowed", false},
                   {"online", false},
                   {"error", QString::fromUtf8("当前网络暂时无法连接服务，正在自动重试")},
                   {"pendingGroupLeaveCount", 2},
                   {"groups", QVariantList()}});
}

void welcome(FakeChatEngineAdapter& engine) {
    // No server and no name are given, which is what leads to the welcome face once ready is set.
    engine.update({{"ready", true}});
}

void startup(FakeChatEngineAdapter& engine) {
    // The progress is unfinished, 3 of 7, because a complete one would hide the migration block.
    engine.update(
        {{"ready", false},
         {"migrationProgress", QVariantMap{{"migrated", 3}, {"total", 7}, {"complete", false}}}});
}

struct Scene {
    const char* name;
    // Run on the fake engine before the screen loads, so the first frame already has this state.
    std::function<void(FakeChatEngineAdapter&)> state;
    const char* face;              // the object name of the face shown
    const char* dialog = nullptr;  // "create" or "delete": that dialog over the screen
};

// The path is built from the source directory, so the test needs the source tree when it runs.
QUrl dialogFixture() {
    return QUrl::fromLocalFile(QStringLiteral(LUMAVINE_SOURCE_DIR) +
                               QStringLiteral("/tests/app/ui/fixtures/HomeWithDialog.qml"));
}

// The delete confirmation of a group this device owns, as the flow builds it.
QVariantMap deleteDialogTexts() {
    // The same name as group g1 of the spaces state, which this device owns, so dialog and screen
    // behind it agree.
    const QString name = QString::fromUtf8("周末出走计划");
    const TextPair confirm = deleteDialogConfirm(false);
    // The flags are left, owned, English: not left and owned gives the longest body, with the
    // owner's note.
    return {{"bodyZh", deleteDialogBody(name, false, true, false)},
            {"bodyEn", deleteDialogBody(name, false, true, true)},
            {"confirmZh", QString::fromUtf8(confirm.chinese.data(),
                                            static_cast<qsizetype>(confirm.chinese.size()))},
            {"confirmEn", QString::fromUtf8(confirm.english.data(),
                                            static_cast<qsizetype>(confirm.english.size()))}};
}

// The two dialog scenes still expect the spaces face, since the dialog lies over the screen and
// does not replace it. The scene name also names the screenshot.
const Scene kScenes[] = {
    {"home-spaces", spaces, "homeSpacesFace"},
    {"home-notices", notices, "homeSpacesFace"},
    {"home-welcome", welcome, "homeWelcomeFace"},
    {"home-startup", startup, "homeStartupFace"},
    {"home-create-dialog", spaces, "homeSpacesFace", "create"},
    {"home-delete-dialog", spaces, "homeSpacesFace", "delete"},
};

// Builds a new harness for each picture, so no state survives from an earlier one. A failed load
// returns a null image; problems may be null when the caller wants just the pixels.
QImage render(const Scene& scene, const QString& language, const QString& palette, QSize size,
              QStringList* problems) {
    ScreenHarness h(language, palette);
    scene.state(h.fake());
    QQuickItem* root = scene.dialog == nullptr
                           ? h.load(QStringLiteral("HomeScreen"), {}, size)
                           : h.loadUrl(dialogFixture(),
                                       {{"dialog", QString::fromLatin1(scene.dialog)},
                                        {"dialogProperties", deleteDialogTexts()}},
                                       size);
    if (root == nullptr) return {};
    h.settle();
    // An EXPECT rather than an ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_NE(root->findChild<QQuickItem*>(QString::fromLatin1(scene.face)), nullptr) << scene.name;
    // This replaces the caller's list, it does not add to it.
    if (problems != nullptr) *problems = h.textProblems() + h.layoutProblems(wideBars());
    return h.shot(QString::fromLatin1(scene.name));
}

TEST(HomeScreens, EveryFaceInBothLanguagesAndPalettesRendersTheSameTwice) {
    expectShotsKeepTheTextRulesAndRepeat(kScenes, render);
}

// A switch of language redraws every face at once: the same pixels as a face shown in that
// language from the start.
TEST(HomeScreens, ASwitchOfLanguageRedrawsEveryFace) {
    for (const Scene& scene : kScenes) {
        SCOPED_TRACE(scene.name);
        // Starts in English so that the selection of "zh" below is a real change.
        ScreenHarness h(QStringLiteral("en"), QStringLiteral("warm"));
        scene.state(h.fake());
        ASSERT_NE(scene.dialog == nullptr
                      ? h.load(QStringLiteral("HomeScreen"))
                      : h.loadUrl(dialogFixture(), {{"dialog", QString::fromLatin1(scene.dialog)},
                                                    {"dialogProperties", deleteDialogTexts()}}),
                  nullptr);
        // The English screen has to be finished first, or the switch would not be tested on a
        // drawn face.
        h.settle();
        // The selection is asynchronous; it has to run to its end before the screen can settle in
        // the new language.
        runToEnd(h.bundle().language().select("zh"));
        h.settle();
        const QImage switched = h.window().grabWindow();
        // The load above gives no size while this one asks for the first shot size. Images of
        // different sizes never compare equal, so the harness default has to match that entry.
        const QImage fresh =
            render(scene, QStringLiteral("zh"), QStringLiteral("warm"), kShotSizes[0], nullptr);
        EXPECT_EQ(switched, fresh);
    }
}

}  // namespace
}  // namespace lumavine::test
