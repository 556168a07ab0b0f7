// The chat list's scroll geometry on 500 rows of fake messages: following the newest message,
// locating a quoted message (far above, deleted), the visibility reports for read receipts, and a
// list that stays put while the user reads history. The test plays the view: each frame it
// measures the rows the view would have built (their true heights differ from the estimate) and
// then advances the follower by 16 ms.
#include "app/ui/chat_list_follower.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "support/fake_chat_engine_adapter.h"

namespace lumavine::test {
namespace {

QString idOf(int i) {
    return QStringLiteral("m%1").arg(i, 4, 10, QLatin1Char('0'));
}

QVariantMap message(int i) {
    return {{"messageId", idOf(i)},
            {"groupId", "g1"},
            {"senderId", "dev-b"},
            {"sender", "s"},
            {"text", "text"},
            {"createdAt", qint64(i)},
            {"state", "stored"},
            {"replyTo", ""},
            {"readByOthers", false},
            {"aliasExpired", false},
            {"reactions", QVariantList()},
            {"voiceDurationMs", 0}};
}

QVariantList messages(int from, int to) {
    QVariantList list;
    for (int i = from; i < to; ++i) list.append(message(i));
    return list;
}

// A bubble's true height: 60 to 200, far from the estimate of 100 for many rows.
double trueHeight(const QString& id) {
    const int i = id.mid(1).toInt();
    return 60 + (i * 37) % 141;
}

class ChatListFollowerTest : public ::testing::Test {
protected:
    void SetUp() override {
        follower.setEngine(&engine);
        follower.setViewportHeight(600);
        follower.setEstimatedRowHeight(100);
        follower.setSpacing(8);
        model.setEngine(&engine);
        follower.setModel(&model);
        open("s1", messages(0, 500));
        settle();
    }
    void open(const QString& storageId, const QVariantList& list) {
        engine.update({{"activeGroup", QVariantMap{{"storageId", storageId}}}, {"messages", list}});
    }
    void setMessages(const QVariantList& list) { engine.update({{"messages", list}}); }
    // The view builds and measures the rows near the viewport.
    void measure() {
        for (int round = 0; round < 8; ++round) {
            bool changed = false;
            const double cache = follower.viewportHeight();
            const int first = follower.rowAt(follower.offset() - cache);
            const int last = follower.rowAt(follower.offset() + follower.viewportHeight() + cache);
            for (int row = std::max(first, 0); row >= 0 && row <= last; ++row) {
                const QString id = model.messageIdAt(row);
                if (follower.isMeasured(id)) continue;
                follower.setRowHeight(id, trueHeight(id));
                changed = true;
            }
            if (!changed) return;
        }
    }
    void frame(double ms = 16) {
        measure();
        follower.advance(ms);
    }
    // Frames until nothing waits for one (bounded); returns how many ran.
    int settle(int maxFrames = 400) {
        int frames = 0;
        while (frames < maxFrames) {
            frame();
            ++frames;
            if (!follower.needsFrames()) break;
        }
        measure();
        return frames;
    }
    // The rows that count as seen at the current offset, worked out from the true heights.
    QStringList expectedSeen() const {
        QStringList seen;
        const double top = follower.offset();
        const double bottom = top + follower.viewportHeight();
        for (int row = 0; row < model.count(); ++row) {
            const double y = follower.rowTop(row);
            const double h = trueHeight(model.messageIdAt(row));
            const double inside = std::min(y + h, bottom) - std::max(y, top);
            const double required = h >= 96 ? 48 : h / 2;
            if (required > 0 && inside >= required) seen.append(model.messageIdAt(row));
        }
        return seen;
    }
    // The last markMessagesVisible call's ids, and how many such calls there were.
    QStringList lastSeen() const {
        QStringList ids;
        for (const auto& call : engine.calls()) {
            if (call.name == "markMessagesVisible") ids = call.args.value(1).toStringList();
        }
        return ids;
    }
    int callCount(const char* name) const { return engine.callCount(name); }
    double screenTop(const QString& id) const {
        return follower.rowTop(model.rowOf(id)) - follower.offset();
    }
    double lastBottomGap() const {
        const int last = model.count() - 1;
        return follower.viewportHeight() -
               (follower.rowTop(last) + follower.rowHeight(last) - follower.offset());
    }
    void userScroll(double offset) {
        follower.userScrollStarted();
        follower.userScrollTo(offset);
        measure();
        follower.userScrollEnded();
    }

    FakeChatEngineAdapter engine;
    ChatMessageModel model;
    ChatListFollower follower;
};

// After each change of the list (rows kept above it keep their tops), every row's top and the
// content height are what the rows' heights add up to.
TEST_F(ChatListFollowerTest, RowTopsAddUpAfterEveryChangeOfTheList) {
    QVariantList list = messages(0, 500);
    struct Case {
        const char* name;
        std::function<void(QVariantList&)> change;
        std::function<void(ChatListFollower&)> measureSome;
    };
    const auto none = [](ChatListFollower&) {};
    const std::vector<Case> cases = {
        {"one at the end", [](QVariantList& l) { l.append(message(900)); }, none},
        {"one in the middle", [](QVariantList& l) { l.insert(250, message(901)); }, none},
        {"one gone", [](QVariantList& l) { l.removeAt(100); }, none},
        {"the first gone", [](QVariantList& l) { l.removeFirst(); }, none},
        {"the last gone", [](QVariantList& l) { l.removeLast(); }, none},
        {"one moved up", [](QVariantList& l) { l.move(400, 10); }, none},
        {"one moved down", [](QVariantList& l) { l.move(20, 300); }, none},
        {"a row far above measured", [](QVariantList&) {},
         [](ChatListFollower& f) { f.setRowHeight(idOf(30), 333); }},
        {"the last row measured again", [](QVariantList&) {},
         [](ChatListFollower& f) { f.setRowHeight(idOf(900), 77); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change(list);
        setMessages(list);
        c.measureSome(follower);
        settle();
        ASSERT_EQ(model.count(), list.size());
        double y = follower.topPadding();
        for (int row = 0; row < model.count(); ++row) {
            ASSERT_DOUBLE_EQ(follower.rowTop(row), y) << "row " << row;
            y += follower.rowHeight(row) + (row + 1 < model.count() ? 8 : 0);
        }
        EXPECT_DOUBLE_EQ(follower.contentHeight(), y + follower.bottomPadding());
    }
}

TEST_F(ChatListFollowerTest, OpensAtTheNewestMessageAndFollowsNewOnes) {
    for (bool reduced : {false, true}) {
        SCOPED_TRACE(reduced ? "reduced animations" : "animated");
        follower.setReducedMotion(reduced);
        EXPECT_FALSE(follower.following());
        EXPECT_TRUE(follower.atActualBottom());
        EXPECT_DOUBLE_EQ(follower.offset(), follower.maxOffset());
        EXPECT_NEAR(lastBottomGap(), 20, 0.01);  // the bottom padding under the last bubble

        const int count = model.count();
        setMessages(messages(0, count + 1));
        EXPECT_TRUE(follower.following());
        const double before = follower.offset();
        frame();
        frame();
        if (reduced) {
            // The first frame jumps.
            EXPECT_DOUBLE_EQ(follower.offset(), follower.maxOffset());
        } else {
            // A 130 ms scroll: under way, not there yet.
            EXPECT_GT(follower.offset(), before);
            EXPECT_LT(follower.offset(), follower.maxOffset());
        }
        EXPECT_LE(settle(), 40);
        EXPECT_FALSE(follower.following());
        EXPECT_TRUE(follower.atActualBottom());
        EXPECT_NEAR(lastBottomGap(), 20, 0.01);
    }
}

// Keyboard focus on a row off screen brings it whole into view with the least scroll, as a user's
// move: following stops, unless the list then rests at the bottom.
TEST_F(ChatListFollowerTest, ARowTheKeyboardReachesIsScrolledWholeIntoView) {
    const int last = model.count() - 1;
    const double viewport = follower.viewportHeight();
    const auto visibleWhole = [&](int row) {
        const double top = follower.rowTop(row) - follower.offset();
        return top >= 0 && top + follower.rowHeight(row) <= viewport;
    };
    // Three rows above the viewport: its top comes to the viewport's top.
    const int above = follower.rowAt(follower.offset()) - 3;
    follower.revealRow(above);
    EXPECT_TRUE(visibleWhole(above));
    EXPECT_NEAR(follower.rowTop(above) - follower.offset(), follower.spacing(), 0.01);
    EXPECT_FALSE(follower.followLatest());
    // A row already whole in view: nothing moves.
    const double offset = follower.offset();
    follower.revealRow(above + 1);
    EXPECT_DOUBLE_EQ(follower.offset(), offset);
    // The last row: its bottom comes into view, the list rests at the bottom and follows again.
    follower.revealRow(last);
    EXPECT_TRUE(visibleWhole(last));
    EXPECT_TRUE(follower.followLatest());
}

// Far from the last bubble the first scroll goes to the end of the content in 220 ms (or jumps);
// once the last bubble is built, a new message is followed in 130 ms.
TEST_F(ChatListFollowerTest, AFarTailIsReachedInOneLongScrollANearOneInAShortOne) {
    for (bool reduced : {false, true}) {
        SCOPED_TRACE(reduced ? "reduced animations" : "animated");
        follower.setReducedMotion(reduced);
        open(reduced ? "far-reduced" : "far-animated", messages(0, 500));
        EXPECT_DOUBLE_EQ(follower.offset(), 0);
        EXPECT_TRUE(follower.following());
        follower.advance(16);  // the task's first frame: the last bubble is not built
        const int framesToEnd = reduced ? 0 : 14;  // 14 x 16 ms >= 220 ms > 13 x 16 ms
        for (int i = 0; i < framesToEnd; ++i) {
            EXPECT_LT(follower.offset(), follower.maxOffset()) << i;
            follower.advance(16);
        }
        EXPECT_DOUBLE_EQ(follower.offset(), follower.maxOffset());
        settle();
        EXPECT_TRUE(follower.atActualBottom());

        setMessages(messages(0, 501));
        frame();  // the new bubble is built and measured; the scroll starts
        const int nearFrames = reduced ? 0 : 9;  // 9 x 16 ms >= 130 ms > 8 x 16 ms
        for (int i = 0; i < nearFrames; ++i) {
            EXPECT_LT(follower.offset(), follower.maxOffset()) << i;
            follower.advance(16);
        }
        EXPECT_DOUBLE_EQ(follower.offset(), follower.maxOffset());
        settle();
        EXPECT_TRUE(follower.atActualBottom());
    }
}

TEST_F(ChatListFollowerTest, ANewMessageWhileTheUserReadsHistoryDoesNotMoveTheList) {
    userScroll(20'000);
    settle();
    EXPECT_FALSE(follower.followLatest());
    const QString anchor = model.messageIdAt(follower.anchorRow() + 1);
    const double offset = follower.offset();
    const double top = screenTop(anchor);

    // New messages at the end: nothing moves.
    setMessages(messages(0, 503));
    settle();
    EXPECT_DOUBLE_EQ(follower.offset(), offset);
    // Messages above (history loaded, a late delivery) and a row above measured again: the rows
    // on screen stay where they were.
    QVariantList list = messages(0, 503);
    list.insert(10, message(900));
    list.insert(11, message(901));
    list.removeAt(30);
    setMessages(list);
    follower.setRowHeight(idOf(40), 333);
    settle();
    EXPECT_NEAR(screenTop(anchor), top, 0.001);
    EXPECT_FALSE(follower.following());

    // While the user drags, new messages do not move the list either.
    follower.userScrollStarted();
    const double dragged = follower.offset();
    list.append(message(902));
    setMessages(list);
    settle();
    EXPECT_DOUBLE_EQ(follower.offset(), dragged);
    follower.userScrollEnded();
    EXPECT_FALSE(follower.followLatest());

    // Released within 48 pixels of the bottom (once its rows are measured): following resumes at
    // the next change.
    userScroll(follower.maxOffset() - 200);
    settle();
    userScroll(follower.maxOffset() - 40);
    EXPECT_TRUE(follower.followLatest());
    list.append(message(903));
    setMessages(list);
    settle();
    EXPECT_TRUE(follower.atActualBottom());
    // Released 60 pixels above it: it does not.
    userScroll(follower.maxOffset() - 60);
    EXPECT_FALSE(follower.followLatest());
}

TEST_F(ChatListFollowerTest, LocatesAMessageFarAboveAndHighlightsIt) {
    struct Case {
        bool reduced;
        double estimate;  // the true heights are 60 to 200
    };
    for (const Case c : {Case{false, 100}, Case{true, 100}, Case{false, 20}, Case{true, 400}}) {
        const bool reduced = c.reduced;
        SCOPED_TRACE(reduced ? "reduced animations" : "animated");
        SCOPED_TRACE(c.estimate);
        follower.setReducedMotion(reduced);
        follower.setEstimatedRowHeight(c.estimate);
        // A fresh group at its newest message.
        const QString group = QStringLiteral("s-%1-%2").arg(reduced).arg(c.estimate);
        open(group, messages(0, 500));
        settle();
        ASSERT_TRUE(follower.atActualBottom());
        // (Opening at the top builds the first rows before following scrolls down: take the
        // first row never built.)
        QString target;
        for (int i = 0; i < 400 && target.isEmpty(); ++i) {
            if (!follower.isMeasured(idOf(i))) target = idOf(i);
        }
        ASSERT_FALSE(target.isEmpty());
        ASSERT_GT(follower.offset() - follower.rowTop(model.rowOf(target)), 9'000);
        ASSERT_TRUE(follower.openReply(target, group));
        EXPECT_EQ(follower.locationTarget(), target);
        EXPECT_FALSE(follower.followLatest());

        int frames = 0;
        while (follower.highlightedId().isEmpty() && frames < 200) {
            frame();
            ++frames;
        }
        EXPECT_EQ(follower.highlightedId(), target);
        EXPECT_TRUE(follower.locationTarget().isEmpty());
        // 35 % down the viewport (of the space the bubble leaves).
        const double h = trueHeight(target);
        EXPECT_NEAR(screenTop(target), 0.35 * (600 - h), 0.5);
        if (reduced) {
            EXPECT_LE(frames, 3);
        }

        // A new message does not pull the list away from it.
        setMessages(messages(0, model.count() + 1));
        settle(60);
        EXPECT_NEAR(screenTop(target), 0.35 * (600 - h), 0.5);
        // The highlight ends after 1.4 s.
        for (int i = 0; i < 100 && !follower.highlightedId().isEmpty(); ++i) frame(20);
        EXPECT_TRUE(follower.highlightedId().isEmpty());
    }
}

TEST_F(ChatListFollowerTest, ADeletedMessageIsNotLocated) {
    // Deleted before: nothing happens.
    setMessages(messages(1, 500));
    settle();
    EXPECT_FALSE(follower.openReply(idOf(0), "s1"));
    EXPECT_FALSE(follower.openReply(idOf(30), "s2"));  // another group
    EXPECT_TRUE(follower.locationTarget().isEmpty());
    EXPECT_FALSE(follower.needsFrames());

    // Deleted on the way: the location ends quietly, without a highlight.
    ASSERT_TRUE(follower.openReply(idOf(30), "s1"));
    frame();
    QVariantList list = messages(1, 500);
    list.removeAt(29);
    setMessages(list);
    settle();
    EXPECT_TRUE(follower.locationTarget().isEmpty());
    EXPECT_TRUE(follower.highlightedId().isEmpty());
    EXPECT_FALSE(follower.needsFrames());
}

TEST_F(ChatListFollowerTest, ReportsTheSeenMessagesWhileScrolling) {
    EXPECT_EQ(lastSeen(), expectedSeen());
    ASSERT_FALSE(lastSeen().isEmpty());
    EXPECT_EQ(lastSeen().last(), model.lastMessageId());
    for (double offset : {0.0, 3'333.0, 17'000.5, 31'000.0, 29'999.0}) {
        SCOPED_TRACE(offset);
        userScroll(offset);
        // Many scroll events, one scan per frame.
        const int scans = callCount("markMessagesVisible");
        for (int i = 0; i < 5; ++i) follower.userScrollTo(offset + i);
        follower.userScrollTo(offset);
        frame();
        EXPECT_EQ(callCount("markMessagesVisible"), scans + 1);
        EXPECT_EQ(lastSeen(), expectedSeen());
        EXPECT_FALSE(lastSeen().isEmpty());
    }
    const auto& last = engine.calls().back();
    EXPECT_EQ(last.args.value(0), "s1");
}

TEST_F(ChatListFollowerTest, ASmallBubbleNeedsHalfItsHeightAndALargeOne48Pixels) {
    struct Case {
        double height;
        double inside;
        bool seen;
    };
    const std::vector<Case> cases = {
        {60, 30, true}, {60, 29, false}, {200, 48, true},  {200, 47, false},
        {96, 48, true}, {95, 47, false}, {95, 47.5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.height);
        SCOPED_TRACE(c.inside);
        follower.setBottomPadding(0);
        open("s1", messages(0, 2));
        follower.setRowHeight(idOf(0), 1000);
        follower.setRowHeight(idOf(1), c.height);
        // The second row shows `inside` pixels at the bottom of the viewport.
        follower.userScrollTo(follower.rowTop(1) + c.inside - follower.viewportHeight());
        follower.advance(16);
        EXPECT_EQ(lastSeen().contains(idOf(1)), c.seen);
    }
}

TEST_F(ChatListFollowerTest, AHiddenChatIsReportedAndEndsLocating) {
    ASSERT_TRUE(follower.openReply(idOf(100), "s1"));
    follower.setChatVisible(false);
    EXPECT_TRUE(follower.locationTarget().isEmpty());
    const int seenCalls = callCount("markMessagesVisible");
    settle();
    EXPECT_EQ(callCount("markMessagesVisible"), seenCalls);
    const auto& last = engine.calls().back();
    EXPECT_EQ(last.name, "setChatVisibility");
    EXPECT_EQ(last.args, (QVariantList{"s1", false}));
    EXPECT_FALSE(follower.openReply(idOf(100), "s1"));

    follower.setChatVisible(true);
    settle();
    EXPECT_EQ(callCount("markMessagesVisible"), seenCalls + 1);

    // Another group: the first is reported hidden, the second shown.
    const size_t before = engine.calls().size();
    open("s2", messages(0, 3));
    settle();
    std::vector<QVariantList> reports;
    for (size_t i = before; i < engine.calls().size(); ++i) {
        if (engine.calls()[i].name == "setChatVisibility")
            reports.push_back(engine.calls()[i].args);
    }
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), (QVariantList{"s1", false}));
    EXPECT_EQ(std::count(reports.begin(), reports.end(), QVariantList{"s1", false}), 1);
    EXPECT_EQ(reports.back(), (QVariantList{"s2", true}));
    EXPECT_TRUE(follower.atActualBottom());
}

// Messages that arrive while the chat is hidden land below the viewport; when it shows again the
// list catches up with them, unless the user had scrolled away (then it stays where it was).
TEST_F(ChatListFollowerTest, AChatShownAgainCatchesUpUnlessTheUserScrolledAway) {
    for (const bool scrolledAway : {false, true}) {
        SCOPED_TRACE(scrolledAway ? "scrolled away" : "at the bottom");
        open(scrolledAway ? "s-away" : "s-bottom", messages(0, 500));
        settle();
        if (scrolledAway) userScroll(1000);
        ASSERT_EQ(follower.atActualBottom(), !scrolledAway);
        const double before = follower.offset();

        follower.setChatVisible(false);
        settle();
        setMessages(messages(0, 503));
        settle();
        EXPECT_DOUBLE_EQ(follower.offset(), before);  // nothing moves while hidden

        follower.setChatVisible(true);
        settle();
        if (scrolledAway) {
            EXPECT_DOUBLE_EQ(follower.offset(), before);
        } else {
            EXPECT_TRUE(follower.atActualBottom());
            EXPECT_NEAR(lastBottomGap(), 20, 0.01);
        }
    }
}

TEST_F(ChatListFollowerTest, ASendFollowsAgainAndTheUserCancelsIt) {
    userScroll(1000);
    settle();
    const int generation = follower.beginSendScroll();
    EXPECT_TRUE(follower.followLatest());
    // The send ends: the screen asks to follow.
    setMessages(messages(0, 501));
    follower.scheduleLatestScroll("s1", generation);
    frame();
    EXPECT_TRUE(follower.following());
    // The user grabs the list meanwhile: the follow ends where it is.
    follower.userScrollStarted();
    const double offset = follower.offset();
    settle();
    EXPECT_FALSE(follower.following());
    EXPECT_DOUBLE_EQ(follower.offset(), offset);
    EXPECT_FALSE(follower.canFollowLatest("s1", generation));
}

}  // namespace
}  // namespace lumavine::test
