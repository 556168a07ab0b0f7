/*
 * Checks the rules behind the home screen as plain function calls, with no window or engine. A
 * HomeState is filled in, homeView turns it into a HomeView, and the two are compared field by
 * field or as whole structs. The later tests cover the helpers around that view: texts and keys,
 * the guard for running deletions, the choice of a group to open from a notification, and the
 * arithmetic of the swipe that uncovers a card's delete control. Most tests are tables, so a new
 * rule usually means a new row and no new code.
 */
#include "app/ui/home_logic.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumavine {
namespace {

// Decodes the literal as UTF-8 explicitly, so the Chinese texts and curly quotes below do not
// depend on a locale.
QString zh(const char* text) {
    return QString::fromUtf8(text);
}

// The smallest state that reaches the spaces face: ready, a server and a name. Tests start from it
// and change the fields they are about; clearing the name, for example, drops it back to the
// welcome face.
HomeState configured() {
    HomeState s;
    s.ready = true;
    s.server = "https://relay.example";
    s.displayName = zh("临时·abcdef");
    return s;
}

TEST(HomeLogicTest, FaceTable) {
    struct Case {
        bool ready;
        bool server;
        bool name;
        HomeFace face;
    };
    // Readiness is decided first: without it the face is startup even when server and name are
    // set. After that both server and name are needed for the spaces face, and lacking either one
    // gives welcome.
    const Case cases[] = {
        {false, false, false, HomeFace::startup}, {false, true, true, HomeFace::startup},
        {true, false, false, HomeFace::welcome},  {true, true, false, HomeFace::welcome},
        {true, false, true, HomeFace::welcome},   {true, true, true, HomeFace::spaces},
    };
    for (const Case& c : cases) {
        HomeState s;
        s.ready = c.ready;
        s.server = c.server ? "https://relay.example" : "";
        s.displayName = c.name ? "abcdef" : "";
        s.groupCount = 3;  // groups in the store do not matter
        EXPECT_EQ(homeFace(s), c.face) << c.ready << c.server << c.name;
        // The full view has to agree with the face computed alone, so callers may use either.
        EXPECT_EQ(homeView(s).face, c.face);
    }
}

TEST(HomeLogicTest, StartupFace) {
    using P = MacVaultMigrationProgress;
    struct Case {
        // Presence is what counts, not the text: the last row has an empty string as its error and
        // still expects the error display, while nullopt means no error.
        std::optional<QString> error;
        std::optional<P> progress;
        bool spinner, errorShown, migration;
    };
    // The migration block needs progress that is present and not complete. So 0 of 0 still shows
    // it, while 7 of 7 marked complete hides it and leaves the spinner running.
    const Case cases[] = {
        {std::nullopt, std::nullopt, true, false, false},
        {std::nullopt, P{3, 7, false}, true, false, true},
        {std::nullopt, P{7, 7, true}, true, false, false},
        {std::nullopt, P{0, 0, false}, true, false, true},
        // An error replaces the spinner and the migration block.
        {zh("启动失败"), P{3, 7, false}, false, true, false},
        {QString(), std::nullopt, false, true, false},
    };
    for (const Case& c : cases) {
        // Ready is left at its default here, and the startup face expected below depends on that
        // default being false.
        HomeState s;
        s.error = c.error;
        s.migrationProgress = c.progress;
        const HomeView v = homeView(s);
        EXPECT_EQ(v.face, HomeFace::startup);
        EXPECT_EQ(v.startupSpinner, c.spinner);
        EXPECT_EQ(v.startupError, c.errorShown);
        EXPECT_EQ(v.migration, c.migration);
        // On this face an error goes to startupError, so the connection notice stays off even in
        // the rows that have one.
        EXPECT_FALSE(v.connectionNotice);
    }
    // The counts are printed without digit grouping, also for seven and eight digits.
    EXPECT_EQ(migrationLine(P{3, 7, false}), "3 / 7");
    EXPECT_EQ(migrationLine(P{1234567, 10000000, false}), "1234567 / 10000000");
}

TEST(HomeLogicTest, WelcomeAndSpacesFaces) {
    HomeState welcome = configured();
    welcome.displayName = "";
    // Two groups are present, yet the expected view sets nothing but its face. The count must not
    // show up in the view until the spaces face is reached.
    welcome.groupCount = 2;
    HomeView expected;
    expected.face = HomeFace::welcome;
    // The whole struct is compared, so each field not set in the expected view is checked against
    // its default. A new HomeView field that differs on this face has to be set here too.
    EXPECT_EQ(homeView(welcome), expected);
    welcome.error = zh("网络不可用");
    expected.connectionNotice = true;
    EXPECT_EQ(homeView(welcome), expected);

    struct Case {
        bool allowed;
        std::optional<QString> error;
        int pendingLeave, groups, left;
        HomeView view;
    };
    // Builds the expected spaces view for a row. Join and create are derived from readOnly, so a
    // row cannot describe a read-only screen with its buttons enabled.
    const auto view = [](bool readOnly, bool notice, bool pending, bool empty, bool leftSection,
                         int count) {
        HomeView v;
        v.face = HomeFace::spaces;
        v.readOnlyCard = readOnly;
        v.joinEnabled = !readOnly;
        v.createEnabled = !readOnly;
        v.connectionNotice = notice;
        v.pendingLeaveCard = pending;
        v.emptyState = empty;
        v.leftSection = leftSection;
        v.spaceCount = count;
        return v;
    };
    // The columns act independently, and the last row combines them: not allowed, an error, 2
    // pending, 4 groups and 1 left give the card, the notice, the pending card and the left
    // section together, with a count of 4. The empty state follows the joined groups alone.
    const Case cases[] = {
        {true, std::nullopt, 0, 0, 0, view(false, false, false, true, false, 0)},
        {true, std::nullopt, 0, 2, 0, view(false, false, false, false, false, 2)},
        // Participation not allowed: the read-only card, join and create disabled.
        {false, std::nullopt, 0, 2, 0, view(true, false, false, false, false, 2)},
        {true, zh("网络不可用"), 0, 1, 0, view(false, true, false, false, false, 1)},
        {true, std::nullopt, 1, 1, 0, view(false, false, true, false, false, 1)},
        // Left groups only: the empty panel, the left section, and they are not counted.
        {true, std::nullopt, 0, 0, 3, view(false, false, false, true, true, 0)},
        {false, zh("x"), 2, 4, 1, view(true, true, true, false, true, 4)},
    };
    for (const Case& c : cases) {
        // Each row starts from a fresh state, so nothing set for one row carries into the next.
        HomeState s = configured();
        s.participationAllowed = c.allowed;
        s.error = c.error;
        s.pendingGroupLeaveCount = c.pendingLeave;
        s.groupCount = c.groups;
        s.leftGroupCount = c.left;
        EXPECT_EQ(homeView(s), c.view) << c.allowed << c.pendingLeave << c.groups << c.left;
    }
}

TEST(HomeLogicTest, TextsThatCarryData) {
    // The second argument selects English. English needs the singular for 1 and the plural
    // otherwise; 11 is there because a rule looking at the last digit alone would get it wrong.
    // The Chinese sentence keeps one form for all counts.
    EXPECT_EQ(pendingLeaveBody(1, true),
              "1 group has stopped sending and receiving on this device. Leaving will be "
              "confirmed automatically when connected.");
    EXPECT_TRUE(pendingLeaveBody(2, true).startsWith("2 groups have stopped"));
    EXPECT_TRUE(pendingLeaveBody(11, true).startsWith("11 groups have stopped"));
    EXPECT_EQ(pendingLeaveBody(1, false), zh("1 个群已停止本机收发，联网后将自动确认退群。"));
    EXPECT_EQ(pendingLeaveBody(3, false), zh("3 个群已停止本机收发，联网后将自动确认退群。"));

    EXPECT_EQ(connectionChip(true).english, "Connected");
    EXPECT_EQ(connectionChip(false).english, "Waiting for network");
    EXPECT_EQ(connectionChip(false).chinese, "等待网络");

    // Ownership is equality of the two IDs with two exceptions: a missing owner matches nobody,
    // and two empty IDs do not match although they are equal.
    EXPECT_TRUE(ownsGroup("dev1", QString("dev1")));
    EXPECT_FALSE(ownsGroup("dev1", QString("dev2")));
    EXPECT_FALSE(ownsGroup("dev1", std::nullopt));
    EXPECT_FALSE(ownsGroup("", QString("")));  // no identity yet owns nothing
    EXPECT_EQ(spaceCardSubtitle(true).english, "You own this group");
    EXPECT_EQ(spaceCardSubtitle(false).english, "Joined by invitation");

    // spaceCardKey receives the joined key, while the two functions for left groups join server
    // and group ID with a bar themselves. The different prefixes keep the three keys apart even
    // for the same group.
    EXPECT_EQ(spaceCardKey("https://r.example|g1"), "space-https://r.example|g1");
    EXPECT_EQ(leftGroupKey("https://r.example", "g1"), "archived-space-https://r.example|g1");
    EXPECT_EQ(leftGroupRowKey("https://r.example", "g1"), "left-group-https://r.example|g1");
}

TEST(HomeLogicTest, DeleteDialogBodies) {
    const QString name = zh("周末");
    struct Case {
        bool left, owned, english;
        const char* body;
    };
    // The left flag picks between two texts: delete the history, or leave and delete. The owner's
    // note is a last paragraph that appears just for an owned group that has not been left yet.
    const Case cases[] = {
        {true, false, false, "将删除“周末”的全部本机聊天记录，无法撤销。其他成员的记录不受影响。"},
        // A left group has no owner's note.
        {true, true, true,
         "Delete all local history for “周末”? This cannot be undone. Other members’ history is "
         "unaffected."},
        {false, false, false,
         "将退出“周末”，并删除该群的全部本机聊天记录，无法撤销。\n\n其他成员的记录不受影响。离线时"
         "先停止本机收发，联网后自动确认退群。"},
        {false, true, false,
         "将退出“周末”，并删除该群的全部本机聊天记录，无法撤销。\n\n其他成员的记录不受影响。离线时"
         "先停止本机收发，联网后自动确认退群。\n\n你是群主，退群后群主身份会自动交接。"},
        {false, true, true,
         "Leave “周末” and delete all its local history? This cannot be undone.\n\nOther members’ "
         "history is unaffected. If offline, this device stops sending and receiving immediately; "
         "leaving is confirmed automatically when connected.\n\nYou own this group. Ownership "
         "will transfer automatically after you leave."},
    };
    for (const Case& c : cases) {
        // English bodies go through zh as well, because their curly quotes and apostrophes are not
        // ASCII.
        EXPECT_EQ(deleteDialogBody(name, c.left, c.owned, c.english), zh(c.body));
    }
    // The argument says whether the group was already left: then only history remains to delete,
    // otherwise the button also names the leaving.
    EXPECT_EQ(deleteDialogConfirm(true).english, "Delete history");
    EXPECT_EQ(deleteDialogConfirm(false).english, "Leave and delete");
    EXPECT_EQ(deleteDialogConfirm(false).chinese, "退出并删除");
}

TEST(HomeLogicTest, DeleteFlowRunsOneConfirmationAndOneDeletionPerGroup) {
    // The guard keeps two kinds of state: one confirmation for the whole screen, and a set of
    // running deletions by group. A confirmation is refused if another is open or if its own group
    // is being deleted.
    DeleteFlowGuard guard;
    ASSERT_TRUE(guard.beginConfirmation("a"));
    // A second delete on another card is ignored while the first confirmation is on screen.
    EXPECT_FALSE(guard.beginConfirmation("b"));
    guard.endConfirmation();
    guard.beginDeletion("a");
    EXPECT_TRUE(guard.busy("a"));
    EXPECT_FALSE(guard.busy("b"));
    EXPECT_FALSE(guard.beginConfirmation("a"));  // its deletion runs
    // A deletion of one group does not block the confirmation of another, so both deletions can
    // run at the same time.
    ASSERT_TRUE(guard.beginConfirmation("b"));
    guard.endConfirmation();
    guard.beginDeletion("b");
    // Ending one deletion must release that group alone: a is free again while b stays busy.
    guard.endDeletion("a");
    EXPECT_FALSE(guard.busy("a"));
    EXPECT_TRUE(guard.busy("b"));
    EXPECT_TRUE(guard.beginConfirmation("a"));
}

TEST(HomeLogicTest, NotificationCheck) {
    // The ID g2 is listed twice on purpose; the result is the position of the first match, 1.
    const std::vector<QString> groups{"g1", "g2", "g2"};
    // The fields are positional: whether an opening runs, ready, server, temporary ID, requested
    // group. This value passes all the conditions, and each row of the table below spoils one of
    // them.
    const NotificationCheck ok{false, true, "https://r.example", "abc", QString("g2")};
    EXPECT_EQ(notificationGroupToOpen(ok, groups), std::optional<std::size_t>(1));  // the first
    struct Case {
        NotificationCheck check;
        const char* why;
    };
    const Case stops[] = {
        {{true, true, "https://r.example", "abc", QString("g2")}, "an opening runs"},
        {{false, false, "https://r.example", "abc", QString("g2")}, "not ready"},
        {{false, true, "", "abc", QString("g2")}, "no server"},
        {{false, true, "https://r.example", "", QString("g2")}, "no temporary ID"},
        {{false, true, "https://r.example", "abc", std::nullopt}, "no request"},
        {{false, true, "https://r.example", "abc", QString("g9")}, "not listed yet"},
    };
    for (const Case& c : stops) EXPECT_FALSE(notificationGroupToOpen(c.check, groups)) << c.why;
    // Once the group is listed it opens.
    const std::vector<QString> later{"g1", "g9"};
    // Index 5 is the row that asks for g9, so reordering the table above would change what is
    // checked here.
    EXPECT_EQ(notificationGroupToOpen(stops[5].check, later), std::optional<std::size_t>(1));

    // The close applies only if the active key is still that of the chat that ended; another
    // active group or none at all leaves things as they are.
    EXPECT_TRUE(closeAfterChat(QString("s|g1"), "s|g1"));
    EXPECT_FALSE(closeAfterChat(QString("s|g2"), "s|g1"));  // another group became active
    EXPECT_FALSE(closeAfterChat(std::nullopt, "s|g1"));
}

TEST(HomeLogicTest, SwipeDragAndRelease) {
    struct Case {
        double dx;      // one drag from closed, logical pixels (negative: left)
        double vx;      // release velocity
        double v;       // slide value after the drag
        double target;  // after the release
    };
    constexpr double kEps = 1e-9;
    // The slide value is the leftward distance divided by 88 and held within 0 and 1: 40 pixels to
    // the left give 40 / 88, about 0.45, which is past 0.4 and opens. Velocity takes over only
    // above 350 in either direction.
    const Case cases[] = {
        // Slow releases: open from v >= 0.4, i.e. 35.2 pixels to the left.
        {-30.0, 0.0, 30.0 / 88.0, 0.0},
        {-40.0, 0.0, 40.0 / 88.0, 1.0},
        {-35.2, 0.0, 0.4, 1.0},
        {-35.1, 0.0, 35.1 / 88.0, 0.0},
        {-35.2, 350.0, 0.4, 1.0},  // exactly 350 px/s is not a fling
        {-35.1, -350.0, 35.1 / 88.0, 0.0},
        // Flings above 350 px/s: to the left opens, to the right closes, whatever v is.
        {-1.0, -350.5, 1.0 / 88.0, 1.0},
        {-80.0, 350.5, 80.0 / 88.0, 0.0},
        {0.0, -2000.0, 0.0, 1.0},
        // Held within [0, 1].
        {-500.0, 0.0, 1.0, 1.0},
        {40.0, 0.0, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        // The computed value, not the one in the table, goes on to the release check. The row at
        // 35.2 pixels therefore also needs the division itself to reach 0.4, with no tolerance.
        const double v = SwipeDelete::dragged(0.0, c.dx);
        EXPECT_NEAR(v, c.v, kEps) << c.dx;
        EXPECT_EQ(SwipeDelete::afterDragEnd(v, c.vx, false), c.target) << c.dx << " " << c.vx;
        EXPECT_EQ(SwipeDelete::afterDragEnd(v, c.vx, true), std::nullopt);  // busy
    }
    // Drags add to the starting value: from fully open, 44 pixels to the right take away 44 / 88
    // and leave 0.5.
    EXPECT_NEAR(SwipeDelete::dragged(1.0, 44.0), 0.5, kEps);  // right closes from open
    EXPECT_EQ(SwipeDelete::dragged(1.0, 100.0), 0.0);
    // Cancel settles by the fraction only.
    EXPECT_EQ(SwipeDelete::afterDragCancel(0.4, false), 1.0);
    EXPECT_EQ(SwipeDelete::afterDragCancel(0.399, false), 0.0);
    EXPECT_EQ(SwipeDelete::afterDragCancel(0.9, true), std::nullopt);
}

TEST(HomeLogicTest, SwipeTapsClicksAndScrolls) {
    // A tap closes an open control (and does not reach the card); on a closed one it goes on.
    EXPECT_EQ(SwipeDelete::afterTap(1.0, false), 0.0);
    // The slightest opening counts as open for a tap; nullopt below means the tap is not consumed.
    EXPECT_EQ(SwipeDelete::afterTap(0.01, false), 0.0);
    EXPECT_EQ(SwipeDelete::afterTap(0.0, false), std::nullopt);
    EXPECT_EQ(SwipeDelete::afterTap(1.0, true), std::nullopt);
    EXPECT_EQ(SwipeDelete::afterSecondaryClick(false), 1.0);
    EXPECT_EQ(SwipeDelete::afterSecondaryClick(true), std::nullopt);

    struct Scroll {
        double dx, dy;
        std::optional<double> target;
    };
    // A scroll acts when its horizontal part is at least 2 and strictly larger than the vertical
    // part, so 3 by 3 is ignored and 3 by -2.9 opens. The sign is the reverse of a drag's:
    // positive dx opens here.
    const Scroll scrolls[] = {
        {2.0, 0.0, 1.0},           {-2.0, 0.0, 0.0},
        {1.99, 0.0, std::nullopt}, {-1.99, 0.0, std::nullopt},
        {3.0, 3.0, std::nullopt},  {3.0, -2.9, 1.0},
        {-3.0, 3.1, std::nullopt}, {0.0, 10.0, std::nullopt},
        {40.0, 39.0, 1.0},
    };
    for (const Scroll& s : scrolls) {
        EXPECT_EQ(SwipeDelete::afterScroll(s.dx, s.dy, false), s.target) << s.dx << "," << s.dy;
        EXPECT_EQ(SwipeDelete::afterScroll(s.dx, s.dy, true), std::nullopt);
    }
}

TEST(HomeLogicTest, SwipeReachAndShift) {
    struct Case {
        double v;
        bool busy;
        bool cardInput, actionReachable;
        double shift;
    };
    // The card takes the pointer only when fully closed, and the action only from 0.5 on, so
    // between them neither responds. Busy switches both off but leaves the shift alone. The shift
    // is 88 times the value: 0.499 gives 43.912.
    const Case cases[] = {
        {0.0, false, true, false, 0.0},       {0.01, false, false, false, 0.88},
        {0.499, false, false, false, 43.912}, {0.5, false, false, true, 44.0},
        {1.0, false, false, true, 88.0},      {1.0, true, false, false, 88.0},
        {0.0, true, false, false, 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SwipeDelete::cardTakesPointer(c.v, c.busy), c.cardInput) << c.v << c.busy;
        EXPECT_EQ(SwipeDelete::actionReachable(c.v, c.busy), c.actionReachable) << c.v << c.busy;
        EXPECT_NEAR(SwipeDelete::cardShift(c.v), c.shift, 1e-9);
    }
    // With true the settling takes no time, so the slide jumps to its target.
    EXPECT_EQ(SwipeDelete::settleDuration(false), std::chrono::milliseconds(180));
    EXPECT_EQ(SwipeDelete::settleDuration(true), std::chrono::milliseconds(0));
}

}  // namespace
}  // namespace lumavine
