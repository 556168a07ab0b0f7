// The home screen's flows on the fake engine adapter: open, join, create, delete and the
// notification's group, each stopping when the screen has gone during a wait.
#include "app/ui/home_flows.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <functional>
#include <memory>

#include "app/async/event_loop.h"
#include "app/async/virtual_clock.h"
#include "support/fake_chat_engine_adapter.h"

namespace lumavine {
namespace {

// A group in the form the engine lists it. The storage id is derived from the id, so "g1" becomes
// "s|g1", and the default owner differs from the device id "me" set in `Home`: a group is the
// user's own only when the test passes "me".
QVariantMap group(const QString& id, const QString& name, const QString& owner = "other") {
    return {{"groupId", id},          {"server", "https://relay.test"},
            {"storageId", "s|" + id}, {"name", name},
            {"ownerId", owner},       {"left", false},
            {"createdAt", 1}};
}

// The order of the members matters. Each is built after what it needs, the snacks after the clock
// and the language after its folder, and destruction runs backwards, so the flows go first while
// the engine, routes, snacks and language they point to still exist.
struct Home {
    VirtualClock clock;
    QTemporaryDir dir;
    test::FakeChatEngineAdapter engine;
    RouteStack routes{QStringLiteral("HomeScreen")};
    SnackBarQueue snacks{clock};
    AppLanguage language{dir.path().toStdString()};  // English: the default locale's language
    // Held by pointer so that a test can destroy the flows in the middle of a wait, while
    // everything around them lives on.
    std::unique_ptr<HomeFlows> flows = std::make_unique<HomeFlows>();

    Home() {
        // The state is in place before the flows are attached, so they start from a configured
        // home: g1 belongs to someone else, g2 to this device, and g3 has been left. Tests that
        // need another start change it afterwards.
        engine.update({{"ready", true},
                       {"server", "https://relay.test"},
                       {"displayName", QString::fromUtf8("临时·abcdef")},
                       {"deviceId", "me"},
                       {"groups", QVariantList{group("g1", "Weekend"), group("g2", "Mine", "me")}},
                       {"leftGroups", QVariantList{[] {
                            QVariantMap left = group("g3", "Old");
                            left["left"] = true;
                            return left;
                        }()}}});
        flows->setEngine(&engine);
        flows->setRoutes(&routes);
        flows->setSnacks(&snacks);
        flows->setLanguage(&language);
        // Starting comes last, when all four collaborators have been set.
        flows->start();
    }

    QString top() const { return routes.routes().back().page; }
    QVariantMap topProperties() const { return routes.routes().back().properties; }
    // The index of the last call of `name`, -1 when none.
    int last(const QString& name) const {
        // The search runs from the newest call back. The index found is the same one that
        // `resolve` and `reject` take, so a test can end exactly the call it has just looked up.
        const auto& calls = engine.calls();
        for (int i = static_cast<int>(calls.size()) - 1; i >= 0; --i) {
            if (calls[static_cast<std::size_t>(i)].name == name) return i;
        }
        return -1;
    }
    // The index must be that of a recorded call. The -1 that `last` gives for no call would turn
    // into a huge unsigned index, which is why tests check the index first.
    QVariantList argsOf(int index) const { return engine.calls()[std::size_t(index)].args; }
};

// The home view reads the groups and the status, not the open chat's messages: a new message does
// not make it read again.
TEST(HomeFlowsTest, TheViewFollowsGroupsAndStatusButNotMessages) {
    Home h;
    int views = 0;
    // Connected after `Home` has been built, so the changes made during the set-up are not
    // counted.
    QObject::connect(h.flows.get(), &HomeFlows::viewChanged, [&] { views += 1; });
    h.engine.update({{"messages", QVariantList{QVariantMap{{"messageId", "m1"}}}}});
    EXPECT_EQ(views, 0);
    h.engine.update({{"groups", QVariantList{group("g1", "Weekend")}}});
    EXPECT_EQ(views, 1);
    EXPECT_EQ(h.flows->viewMap().value("spaceCount"), 1);
    h.engine.update({{"online", true}});
    EXPECT_EQ(views, 2);
}

TEST(HomeFlowsTest, CreateOpensTheNewGroupAndClosesItAfterTheChat) {
    Home h;
    // The task runs at once up to its first wait, so the dialog is already on the routes when the
    // next line looks. SharedTask keeps the flow so that the test can ask later whether it has
    // ended.
    SharedTask<void> run(h.flows->runCreate());
    EXPECT_EQ(h.top(), HomeFlows::kCreateDialogRoute);
    EXPECT_EQ(h.routes.routes().back().kind, RouteStack::Kind::Dialog);

    // Popping with a value answers the waiting flow, which goes on within this call up to its next
    // wait. No event loop is needed before looking for createGroup.
    h.routes.pop(QVariant(QStringLiteral(" Trip ")));  // as typed, not trimmed
    const int create = h.last("createGroup");
    ASSERT_GE(create, 0);
    EXPECT_EQ(h.argsOf(create), QVariantList{" Trip "});
    const QVariantMap made = group("new", " Trip ", "me");
    // The flow takes the storage id from the map that the engine returns, not from anything typed:
    // "s|new" here is what it passes to openGroup and then to the chat's route.
    h.engine.resolve(create, made);
    const int open = h.last("openGroup");
    ASSERT_GE(open, 0);
    EXPECT_EQ(h.argsOf(open), QVariantList{"s|new"});
    EXPECT_NE(h.top(), HomeFlows::kChatRoute);  // not before the group has opened
    h.engine.resolve(open);
    EXPECT_EQ(h.top(), HomeFlows::kChatRoute);
    EXPECT_EQ(h.topProperties().value("storageId"), "s|new");

    // When the chat is popped the flow looks at the active group and closes its own group if that
    // is still the one. The test sets it by hand to play the engine's part.
    h.engine.set("activeGroup", made);
    h.routes.pop();
    const int close = h.last("closeGroup");
    ASSERT_GE(close, 0);
    EXPECT_FALSE(run.isDone());  // waits for the close
    h.engine.resolve(close);
    EXPECT_TRUE(run.isDone());
    EXPECT_FALSE(h.snacks.showing());
}

TEST(HomeFlowsTest, AChatLeftForAnotherGroupStaysOpen) {
    Home h;
    SharedTask<void> run(h.flows->runOpen(group("g1", "Weekend")));
    h.engine.resolve(h.last("openGroup"));
    h.engine.set("activeGroup", group("g2", "Mine", "me"));  // another flow opened g2
    h.routes.pop();
    // There is nothing to close and so nothing to wait for: the flow ends with the pop. Closing
    // here would shut the group that the other flow has just opened.
    EXPECT_TRUE(run.isDone());
    EXPECT_EQ(h.engine.callCount("closeGroup"), 0);
}

TEST(HomeFlowsTest, FailuresShowInTheLanguageAndSilentOnesNot) {
    struct Case {
        const char* name;
        std::function<QCoro::Task<void>(Home&)> start;
        std::function<void(Home&)> fail;
        const char* shown;  // "" for nothing
    };
    const Case cases[] = {
        {"empty name", [](Home& h) { return h.flows->runCreate(); },
         [](Home& h) {
             // The script has to be in place before the pop, since the pop makes the flow go on at
             // once. The engine's text is Chinese and the snack is expected in English, so this
             // case also covers the translation; "Weekend is gone" below has none and is shown as
             // it is.
             h.engine.scriptFailure("createGroup", QString::fromUtf8("群名称需要 1～60 个字符"));
             h.routes.pop(QVariant(QString()));
         },
         "Group names must contain 1–60 characters"},
        {"open fails", [](Home& h) { return h.flows->runOpen(group("g1", "Weekend")); },
         [](Home& h) { h.engine.reject(h.last("openGroup"), "Weekend is gone"); },
         "Weekend is gone"},
        {"open silently", [](Home& h) { return h.flows->runOpen(group("g1", "Weekend")); },
         [](Home& h) { h.engine.reject(h.last("openGroup"), "", true); }, ""},
        {"close fails", [](Home& h) { return h.flows->runOpen(group("g1", "Weekend")); },
         [](Home& h) {
             // The failure has to come from closing, so the opening succeeds first and the group
             // is made active; otherwise the pop would not lead to closeGroup.
             h.engine.resolve(h.last("openGroup"));
             h.engine.set("activeGroup", group("g1", "Weekend"));
             h.engine.scriptFailure("closeGroup", "close failed");
             h.routes.pop();
         },
         "close failed"},
    };
    for (const Case& c : cases) {
        Home h;
        SharedTask<void> run(c.start(h));
        c.fail(h);
        EXPECT_TRUE(run.isDone()) << c.name;
        // An empty `shown` means that no snack may be up, and the text is then expected to be
        // empty too.
        EXPECT_EQ(h.snacks.showing(), *c.shown != '\0') << c.name;
        EXPECT_EQ(h.snacks.text(), QString::fromUtf8(c.shown)) << c.name;
        // Only the home route is left in each case: the dialog or chat has been popped, and a
        // failed opening has not pushed a chat.
        EXPECT_EQ(h.routes.depth(), 1) << c.name;
    }
}

TEST(HomeFlowsTest, CancelledOrEmptyAnswersDoNothing) {
    Home h;
    SharedTask<void> create(h.flows->runCreate());
    // A pop without a value is a cancel. It differs from a pop with an empty string, which counts
    // as an answer and ends with a message in the failures test.
    h.routes.pop();  // cancelled
    EXPECT_TRUE(create.isDone());
    SharedTask<void> join(h.flows->runJoin());
    EXPECT_EQ(h.top(), HomeFlows::kJoinRoute);
    h.routes.pop();  // left without joining
    EXPECT_TRUE(join.isDone());
    EXPECT_TRUE(h.engine.calls().empty());
}

TEST(HomeFlowsTest, JoinOpensTheJoinedGroup) {
    Home h;
    SharedTask<void> run(h.flows->runJoin());
    // The join route answers with the whole group. The flow goes straight on to open it, so
    // openGroup is the first call this engine sees.
    h.routes.pop(QVariant(group("g9", "Joined")));
    ASSERT_EQ(h.last("openGroup"), 0);
    EXPECT_EQ(h.argsOf(0), QVariantList{"s|g9"});
    h.engine.resolve(0);
    EXPECT_EQ(h.top(), HomeFlows::kChatRoute);
}

TEST(HomeFlowsTest, SettingsOpenInTheirMode) {
    Home h;
    for (const bool setup : {true, false}) {
        h.flows->openSettings(setup);
        EXPECT_EQ(h.top(), HomeFlows::kSettingsRoute);
        // Compared as a variant so that a missing property fails as well: an invalid variant is
        // not equal to one holding false.
        EXPECT_EQ(h.topProperties().value("setupMode"), QVariant(setup));
        h.routes.pop();
    }
}

// After each wait the flow finds the screen gone and touches nothing more.
TEST(HomeFlowsTest, AFlowStopsWhenTheScreenWentDuringAWait) {
    struct Case {
        const char* name;
        std::function<QCoro::Task<void>(Home&)> start;
        std::function<void(Home&)> before;  // run up to the wait
        std::function<void(Home&)> end;     // ends the wait after the screen went
        int calls;                          // engine calls made in all
    };
    // Each flow is cut at each of its waits listed here. In "create call" the dialog has been
    // answered and createGroup is open when the screen goes; its result then arrives, but no
    // openGroup may follow, so the count stays at 1. In the dialog cases the answer comes too late
    // for any call, so it is 0.
    const Case cases[] = {
        {"create dialog", [](Home& h) { return h.flows->runCreate(); }, [](Home&) {},
         [](Home& h) { h.routes.pop(QVariant(QStringLiteral("Trip"))); }, 0},
        {"create call", [](Home& h) { return h.flows->runCreate(); },
         [](Home& h) { h.routes.pop(QVariant(QStringLiteral("Trip"))); },
         [](Home& h) { h.engine.resolve(0, group("new", "Trip")); }, 1},
        {"open call", [](Home& h) { return h.flows->runOpen(group("g1", "Weekend")); },
         [](Home&) {}, [](Home& h) { h.engine.resolve(0); }, 1},
        {"join screen", [](Home& h) { return h.flows->runJoin(); }, [](Home&) {},
         [](Home& h) { h.routes.pop(QVariant(group("g9", "Joined"))); }, 0},
        {"delete dialog", [](Home& h) { return h.flows->runDelete("s|g1"); }, [](Home&) {},
         [](Home& h) { h.routes.pop(QVariant(true)); }, 0},
        {"delete call", [](Home& h) { return h.flows->runDelete("s|g1"); },
         [](Home& h) { h.routes.pop(QVariant(true)); }, [](Home& h) { h.engine.resolve(0); }, 1},
    };
    for (const Case& c : cases) {
        Home h;
        SharedTask<void> run(c.start(h));
        c.before(h);
        const int depth = h.routes.depth();
        // Only the flows are destroyed. The routes and the engine remain, so the wait can still be
        // ended, and the suspended flow then resumes without its object. It has to notice that and
        // finish, not hang or use what is gone.
        h.flows.reset();
        c.end(h);
        EXPECT_TRUE(run.isDone()) << c.name;
        EXPECT_EQ(static_cast<int>(h.engine.calls().size()), c.calls) << c.name;
        EXPECT_LE(h.routes.depth(), depth) << c.name;  // nothing pushed
        EXPECT_FALSE(h.snacks.showing()) << c.name;
    }
}

TEST(HomeFlowsTest, DeleteConfirmsOneAtATimeAndShowsTheCardBusy) {
    Home h;
    QStringList finished;
    QObject::connect(h.flows.get(), &HomeFlows::deleteFinished,
                     [&finished](const QString& id) { finished.append(id); });
    SharedTask<void> first(h.flows->runDelete("s|g2"));
    EXPECT_TRUE(h.flows->confirmingDelete());
    EXPECT_EQ(h.top(), HomeFlows::kDeleteDialogRoute);
    const QVariantMap dialog = h.topProperties();
    // The arguments follow from the group: g2 has not been left (false) and its owner is "me"
    // (true). The last one picks the language, true for the English body and false for the Chinese
    // one.
    EXPECT_EQ(dialog.value("bodyEn"), deleteDialogBody("Mine", false, true, true));
    EXPECT_EQ(dialog.value("bodyZh"), deleteDialogBody("Mine", false, true, false));
    EXPECT_EQ(dialog.value("confirmEn"), "Leave and delete");

    // A second card's delete while the confirmation shows is ignored (and its control closes).
    SharedTask<void> second(h.flows->runDelete("s|g1"));
    // The refused call ends at once, and `deleteFinished` names its own card, s|g1, not the one
    // being confirmed. The depth of 2 below shows that no second dialog was pushed.
    EXPECT_TRUE(second.isDone());
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(finished.at(0), "s|g1");
    EXPECT_EQ(h.routes.depth(), 2);

    h.routes.pop(QVariant(true));
    // The answer moves the group from confirming to deleting in one step, before the engine has
    // replied. From here until the call is resolved its card counts as busy.
    EXPECT_FALSE(h.flows->confirmingDelete());
    EXPECT_TRUE(h.flows->isDeleting("s|g2"));
    EXPECT_EQ(h.flows->deleting(), QStringList{"s|g2"});
    ASSERT_EQ(h.last("deleteGroupLocallyAndLeave"), 0);
    EXPECT_EQ(h.argsOf(0), QVariantList{"s|g2"});

    // While it runs, the same group cannot be deleted again; another one can be confirmed.
    SharedTask<void> again(h.flows->runDelete("s|g2"));
    EXPECT_TRUE(again.isDone());
    EXPECT_EQ(h.routes.depth(), 1);

    h.engine.resolve(0);
    EXPECT_TRUE(first.isDone());
    EXPECT_FALSE(h.flows->isDeleting("s|g2"));
    EXPECT_EQ(h.snacks.text(), "Chat space and local history deleted");
    // The snack stays for 4000 ms: it is still up after 3999 and gone one millisecond later. The
    // virtual clock makes the limit exact without waiting.
    h.clock.advance(std::chrono::milliseconds(3999));
    EXPECT_TRUE(h.snacks.showing());
    h.clock.advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(h.snacks.showing());
    // Each of the three runDelete calls reports its end once, refused or not: s|g1 during the
    // confirmation, the repeated s|g2, and the deletion itself. A card can therefore rely on the
    // signal to close its control.
    EXPECT_EQ(finished.size(), 3);
}

TEST(HomeFlowsTest, DeleteEndsQuietlyWhenCancelledOrTheGroupWent) {
    struct Case {
        const char* name;
        const char* storageId;
        std::function<void(Home&)> answer;
        const char* confirm;
    };
    // The confirm label depends on whether the group has been left already: g1 is still joined, so
    // it offers to leave and delete, while g3 has only its history to delete.
    const Case cases[] = {
        {"cancelled", "s|g1", [](Home& h) { h.routes.pop(QVariant(false)); }, "Leave and delete"},
        {"dismissed", "s|g3", [](Home& h) { h.routes.pop(); }, "Delete history"},
        {"went meanwhile", "s|g1",
         [](Home& h) {
             // The group vanishes while the dialog is up. Even a yes then leads to no engine call,
             // because the flow looks for the group again after the answer.
             h.engine.set("groups", QVariantList{group("g2", "Mine", "me")});
             h.routes.pop(QVariant(true));
         },
         "Leave and delete"},
    };
    for (const Case& c : cases) {
        Home h;
        SharedTask<void> run(h.flows->runDelete(c.storageId));
        EXPECT_EQ(h.topProperties().value("confirmEn"), c.confirm) << c.name;
        c.answer(h);
        EXPECT_TRUE(run.isDone()) << c.name;
        EXPECT_TRUE(h.engine.calls().empty()) << c.name;
        EXPECT_FALSE(h.flows->confirmingDelete()) << c.name;
        EXPECT_FALSE(h.snacks.showing()) << c.name;
    }
}

TEST(HomeFlowsTest, AFailedDeleteShowsTheErrorAndLeavesTheCardIdle) {
    Home h;
    SharedTask<void> run(h.flows->runDelete("s|g3"));
    EXPECT_EQ(h.topProperties().value("bodyEn"), deleteDialogBody("Old", true, false, true));
    h.routes.pop(QVariant(true));
    h.engine.reject(0, QString::fromUtf8("群名称需要 1～60 个字符"));
    EXPECT_TRUE(run.isDone());
    // The busy mark is taken off after a failure as well. Left in place, it would keep the group
    // from being deleted again.
    EXPECT_FALSE(h.flows->isDeleting("s|g3"));
    EXPECT_EQ(h.snacks.text(), "Group names must contain 1–60 characters");
}

TEST(HomeFlowsTest, ANotificationOpensItsGroupOnceWhenListed) {
    Home h;
    // A second route is pushed first so that the return to the home route can be seen: the depth
    // is 2 here and must be 1 once the notification opens its group.
    h.routes.push(QStringLiteral("SettingsScreen"));
    h.engine.set("pendingOpenGroupId", "g7");  // not listed yet
    // Draining the posted events gives a wrongly scheduled opening the chance to run, so the empty
    // record below means that none was scheduled.
    drainPostedEvents();
    EXPECT_FALSE(h.flows->openingNotification());
    EXPECT_TRUE(h.engine.calls().empty());

    QVariantList groups = h.engine.groups();
    groups.append(group("g7", "Later"));
    // The new group list makes the flow check the pending request again. It now finds g7 and marks
    // the opening at once, but leaves the work to a posted event.
    h.engine.set("groups", groups);
    EXPECT_TRUE(h.flows->openingNotification());
    EXPECT_TRUE(h.engine.calls().empty());  // after the current frame
    h.engine.set("online", true);           // another change while it waits: still once
    drainPostedEvents();
    // The request is consumed before the group is opened. Together with the opening mark this
    // keeps one notification from starting two openings.
    ASSERT_EQ(h.engine.calls().size(), 2U);
    EXPECT_EQ(h.engine.calls()[0].name, "consumeNotification");
    EXPECT_EQ(h.argsOf(0), QVariantList{"g7"});
    EXPECT_EQ(h.engine.calls()[1].name, "openGroup");
    EXPECT_EQ(h.routes.depth(), 1);  // back to the first route

    // The fake keeps the request: once the opening ended the check runs again.
    h.engine.set("pendingOpenGroupId", QString());
    h.engine.resolve(1);
    EXPECT_EQ(h.top(), HomeFlows::kChatRoute);
    EXPECT_FALSE(h.flows->openingNotification());
    // The check that runs after the opening finds no request any more, so no second
    // consumeNotification is added to the two calls.
    EXPECT_EQ(h.engine.calls().size(), 2U);

    // The chat's end still closes the group, without anybody waiting for it.
    h.engine.set("activeGroup", group("g7", "Later"));
    h.routes.pop();
    EXPECT_EQ(h.last("closeGroup"), 2);
    h.engine.resolve(2);
}

TEST(HomeFlowsTest, NoNotificationOpensBeforeStartUpOrConfiguration) {
    // Each state breaks one condition and leaves the others as `Home` set them. The requested g1
    // is listed, so nothing else holds the opening back.
    const QVariantMap states[] = {
        {{"ready", false}},
        {{"server", QString()}},
        {{"displayName", QString()}},
    };
    for (const QVariantMap& state : states) {
        Home h;
        h.engine.update(state);
        h.engine.set("pendingOpenGroupId", "g1");
        drainPostedEvents();
        EXPECT_TRUE(h.engine.calls().empty()) << state.firstKey().toStdString();
    }
}

TEST(HomeFlowsTest, TheViewFollowsTheEngine) {
    Home h;
    int changed = 0;
    QObject::connect(h.flows.get(), &HomeFlows::viewChanged, [&changed] { ++changed; });
    EXPECT_EQ(h.flows->viewMap().value("face"), "spaces");
    EXPECT_EQ(h.flows->viewMap().value("spaceCount"), 2);
    EXPECT_EQ(h.flows->viewMap().value("leftSection"), true);
    // The display id is the part of the name after the dot: "临时·abcdef" gives "abcdef".
    EXPECT_EQ(h.flows->viewMap().value("displayId"), "abcdef");
    h.engine.update(
        {{"ready", false},
         {"migrationProgress", QVariantMap{{"migrated", 3}, {"total", 7}, {"complete", false}}}});
    // The update changes two keys that the view reads, yet the view is announced once.
    EXPECT_EQ(changed, 1);
    const QVariantMap view = h.flows->viewMap();
    EXPECT_EQ(view.value("face"), "startup");
    EXPECT_EQ(view.value("migration"), true);
    EXPECT_EQ(view.value("migrationLine"), "3 / 7");
    // Without progress the migration line goes, although the engine is still not ready: the
    // startup face and the migration are decided separately.
    h.engine.set("migrationProgress", QVariant());
    EXPECT_EQ(h.flows->viewMap().value("migration"), false);
    h.engine.update({{"ready", true}, {"pendingGroupLeaveCount", 2}, {"error", "x"}});
    // Only the first 16 characters are compared, enough to check the count and the plural without
    // tying the test to the rest of the sentence.
    EXPECT_EQ(h.flows->viewMap().value("pendingLeaveEn").toString().left(16), "2 groups have st");
    EXPECT_EQ(h.flows->viewMap().value("connectionNotice"), true);
    // Ownership is decided by comparing the owner with the engine's device id, which is "me" in
    // `Home`.
    EXPECT_TRUE(h.flows->owns("me"));
    EXPECT_FALSE(h.flows->owns("other"));
}

}  // namespace
}  // namespace lumavine
