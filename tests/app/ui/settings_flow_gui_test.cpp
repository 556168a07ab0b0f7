// The settings flows on the fake adapter: what each choice calls, the failures it shows (in the
// chosen language, nothing for a silent one), the notification switch ignoring a second press,
// and nothing shown once the owner of the flow has gone.
#include "app/ui/settings_flow.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <memory>
#include <optional>

#include "app/async/detached.h"
#include "app/async/event_loop.h"
#include "app/async/virtual_clock.h"
#include "support/fake_chat_engine_adapter.h"
#include "support/preference_files.h"
#include "support/test_support.h"

namespace lumavine {
namespace {

QString zh(const char* text) {
    return QString::fromUtf8(text);
}

// Holds the real language, appearance and snack bar queue around a fake engine. The fake records
// each call and leaves it open until a test answers it with resolve or reject, so a test can act
// between a call and its answer. A flow gets plain pointers to these members and is a local of the
// test body, so it goes before they do.
class SettingsFlowTest : public ::testing::Test {
protected:
    SettingsFlowTest() {
        startDetached(language.select("en"), "test language");  // in force even when not saved
        // Lets the work queued by the language change run before the test body starts.
        drainPostedEvents();
    }

    // A flow over the fixture's pieces.
    std::unique_ptr<SettingsFlow> makeFlow() {
        auto flow = std::make_unique<SettingsFlow>();
        flow->setLanguage(&language);
        flow->setAppearance(&appearance);
        flow->setEngine(&engine);
        flow->setSnacks(&snacks);
        return flow;
    }

    // Saving the preferences fails (a file stands where their folder's parent should be) or not.
    void blockWrites(bool blocked) {
        // Clearing the path first serves both directions: an earlier successful save leaves a
        // folder here, which would stop the plain file from being written, and an earlier block
        // leaves the file, which would stop the next save.
        std::filesystem::remove_all(dir.path() / "plain-file");
        if (blocked) test::writeFile(dir.path() / "plain-file", "x");
    }

    // The snack bar on screen, if any.
    std::optional<QString> snack() {
        // Work the flow has posted must run first, or a message still on its way would be read as
        // no message.
        drainPostedEvents();
        if (!snacks.showing()) return std::nullopt;
        return snacks.text();
    }

    // The order of these members matters, as they are initialised from top to bottom: `blocked`
    // reads dir, snacks takes clock, and language and appearance take `blocked`. Destruction runs
    // the other way, so the folder goes last.
    test::TempDir dir;
    std::filesystem::path blocked = dir.path() / "plain-file" / "support";
    VirtualClock clock;
    SnackBarQueue snacks{clock};
    test::FakeChatEngineAdapter engine;
    AppLanguage language{blocked};  // its writes fail once `plain-file` is a file
    AppAppearance appearance{blocked};
};

TEST_F(SettingsFlowTest, ALanguageThatCannotBeSavedIsInForceAndSaysSoWhileTheOwnerExists) {
    struct Case {
        const char* name;
        bool writable;
        bool ownerStays;
        std::optional<QString> snack;
    };
    const QString notSaved =
        QStringLiteral("Language changed, but could not be saved. Please select it again later.");
    const Case cases[] = {
        {"saved", true, true, std::nullopt},
        {"not saved", false, true, notSaved},
        {"not saved, owner gone", false, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        blockWrites(!c.writable);
        snacks.clear();
        // Moves away from English first, so that selecting "en" below is a real change in every
        // round. It runs outside the flow, so its own failed save shows no snack bar.
        startDetached(language.select("zh"), "test language");
        drainPostedEvents();
        auto flow = makeFlow();
        // The write does not wait when none is queued: the owner goes as the language changes,
        // before the write.
        QMetaObject::Connection goes;
        if (!c.ownerStays) {
            // Destroys the flow from inside the signal that its own call causes, so the rest of
            // that call has to manage without its owner.
            goes = QObject::connect(&language, &AppLanguage::changed, [&] { flow.reset(); });
        }
        flow->startSelectLanguage(QStringLiteral("en"));
        // The handler refers to this round's flow, which ends with the round; left connected, it
        // would run on a dead variable at the next language change. For rounds that never
        // connected, this does nothing.
        QObject::disconnect(goes);
        EXPECT_EQ(snack(), c.snack);
        // Holds in all three cases: a language takes effect before it is saved, and neither a
        // failed save nor a lost owner takes it back.
        EXPECT_EQ(language.code(), "en");
    }
}

TEST_F(SettingsFlowTest, APaletteThatCannotBeSavedStaysAsItWasAndShowsAnError) {
    auto flow = makeFlow();
    blockWrites(true);
    flow->startChoosePalette(QStringLiteral("black"));
    EXPECT_EQ(snack(), QStringLiteral("Could not save the theme. Try again."));
    // Unlike a language, a palette only takes effect once it is saved, so the failed write leaves
    // the starting one in force.
    EXPECT_EQ(appearance.palette(), AppPalette::warm);

    snacks.clear();
    blockWrites(false);
    flow = makeFlow();
    flow->startChoosePalette(QStringLiteral("black"));
    EXPECT_EQ(snack(), std::nullopt);
    EXPECT_EQ(appearance.palette(), AppPalette::black);
    // The file holds just the palette's name.
    EXPECT_EQ(test::fileText(blocked / AppAppearance::kFileName), "black");
    flow->startChoosePalette(QStringLiteral("Black"));  // not a palette: nothing happens
    EXPECT_EQ(appearance.palette(), AppPalette::black);
}

TEST_F(SettingsFlowTest, TheTemporaryIdLimitIsSetAndItsFailureShownInTheChosenLanguage) {
    struct Case {
        const char* name;
        const char* failure;  // none: the call succeeds
        bool silent;
        bool ownerStays;
        std::optional<QString> snack;
    };
    const Case cases[] = {
        {"set", nullptr, false, true, std::nullopt},
        {"format error", "邀请码已过期", false, true, QStringLiteral("Invitation expired")},
        {"silent", "连接已切换", true, true, std::nullopt},
        {"owner gone", "邀请码已过期", false, false, std::nullopt},
    };
    // Index of this round's call in the fake's list. The engine is shared by all rounds and keeps
    // earlier calls, so the third case, "silent", expects three calls and answers number 2.
    int call = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        snacks.clear();
        auto flow = makeFlow();
        flow->startSetAliasRotationLimit(10);
        drainPostedEvents();
        // Stops the test if the call was not made, because back() and the answer below both rely
        // on it.
        ASSERT_EQ(engine.calls().size(), static_cast<std::size_t>(call + 1));
        EXPECT_EQ(engine.calls().back().name, QStringLiteral("setAliasRotationLimit"));
        EXPECT_EQ(engine.calls().back().args, QVariantList{10});
        // The owner goes after the call was made but before its answer, so the failure arrives
        // with nobody left to show it.
        if (!c.ownerStays) flow.reset();
        if (c.failure) {
            engine.reject(call, zh(c.failure), c.silent);
        } else {
            engine.resolve(call);
        }
        ++call;
        EXPECT_EQ(snack(), c.snack);
    }
}

TEST_F(SettingsFlowTest, TheNotificationSwitchIgnoresPressesWhileAChangeRuns) {
    auto flow = makeFlow();
    flow->startSetNotificationsEnabled(true);
    drainPostedEvents();
    EXPECT_TRUE(flow->notificationChangeRunning());
    flow->startSetNotificationsEnabled(false);  // the second press is ignored
    drainPostedEvents();
    EXPECT_EQ(engine.callCount(QStringLiteral("setNotificationsEnabled")), 1);
    EXPECT_EQ(engine.calls().at(0).args, QVariantList{true});
    engine.reject(0, zh("系统未允许"));
    EXPECT_EQ(snack(), QStringLiteral("Not allowed by the system"));
    // A failure must end the running state too, or the switch would ignore presses from then on.
    // The next press below reaching the engine as call 1 confirms it.
    EXPECT_FALSE(flow->notificationChangeRunning());

    snacks.clear();
    flow->startSetNotificationsEnabled(false);
    drainPostedEvents();
    EXPECT_EQ(engine.calls().at(1).args, QVariantList{false});
    engine.resolve(1);
    EXPECT_EQ(snack(), std::nullopt);
    EXPECT_FALSE(flow->notificationChangeRunning());

    flow->startSetNotificationsEnabled(true);
    // Lets the third call reach the engine before the flow goes, so that reject(2) has a call to
    // answer.
    drainPostedEvents();
    flow.reset();  // the screen goes while the change runs
    engine.reject(2, zh("系统未允许"));
    EXPECT_EQ(snack(), std::nullopt);
}

TEST_F(SettingsFlowTest, PlainTextsShowThroughTheTableCopiesArePlainAndLicencesOpen) {
    auto flow = makeFlow();
    // A text found in the table is shown in English; one that is not there is shown unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"邀请码已过期", "Invitation expired"},
        {"Something else", "Something else"},
    };
    for (const auto& [text, shown] : cases) {
        snacks.clear();
        flow->showError(zh(text));
        EXPECT_EQ(snack(), zh(shown));
    }
    flow->copyText(zh("<b>设备</b>"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), zh("<b>设备</b>"));
    // The tags are copied as ordinary characters with no HTML version beside them, so pasting into
    // a rich text editor does not turn the name bold.
    EXPECT_FALSE(QGuiApplication::clipboard()->mimeData()->hasHtml());

    RouteStack routes(QStringLiteral("HomeScreen"));
    flow->setRoutes(&routes);
    flow->openLicenses();
    ASSERT_EQ(routes.depth(), 2);
    EXPECT_EQ(routes.routes().back().page, QStringLiteral("LicensePage"));
}

}  // namespace
}  // namespace lumavine
