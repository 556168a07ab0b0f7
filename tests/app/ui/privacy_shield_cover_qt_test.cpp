// The app's lifecycle feed passes each state to the engine and the screens, and the privacy
// shield's cover follows it: not before a state is known, then exactly while not resumed.
#include "app/ui/privacy_shield_cover.h"

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <vector>

#include "app/ui/app_lifecycle_feed.h"

namespace lumavine {
namespace {

using S = AppLifecycleState;

TEST(AppLifecycleFeedTest, FollowsItsSourceAndTellsTheEngineFirst) {
    // Declared outside the inner block so that it outlives the feed, which removes its listener on
    // destruction.
    ManualAppLifecycle host;
    // Reported before the feed exists, so the feed has to read the current state when it is built
    // and not wait for the next report.
    host.report(S::inactive);
    std::vector<std::string> heard;
    {
        AppLifecycleFeed feed(&host);
        EXPECT_TRUE(host.hasListener());
        EXPECT_EQ(feed.state(), S::inactive);
        EXPECT_EQ(feed.stateName(), "inactive");
        // The listener reads the name back from the feed, which shows that the new state is stored
        // before anyone is told.
        feed.setListener([&](S s) {
            heard.push_back("engine " + feed.stateName().toStdString() + " " +
                            std::to_string(int(s)));
        });
        QObject::connect(&feed, &AppLifecycleFeed::changed,
                         [&] { heard.push_back("screens " + feed.stateName().toStdString()); });
        host.report(S::resumed);
        EXPECT_TRUE(feed.resumed());
        EXPECT_EQ(heard, (std::vector<std::string>{"engine resumed 0", "screens resumed"}));
    }
    // The feed leaves its source when it goes.
    EXPECT_FALSE(host.hasListener());
}

TEST(AppLifecycleFeedTest, NamesRoundTripAndUnknownNamesChangeNothing) {
    // Without a source the feed starts unknown, with an empty name, and takes reports directly.
    AppLifecycleFeed feed;
    EXPECT_FALSE(feed.known());
    EXPECT_EQ(feed.stateName(), "");
    for (const S s : {S::resumed, S::inactive, S::hidden, S::paused, S::detached}) {
        EXPECT_EQ(AppLifecycleFeed::fromName(AppLifecycleFeed::nameOf(s)), s);
        EXPECT_TRUE(feed.report(AppLifecycleFeed::nameOf(s)));
        EXPECT_EQ(feed.state(), s);
    }
    // A capital letter is enough to make the name unknown. The report returns false and the last
    // state of the loop, detached, stays.
    EXPECT_FALSE(feed.report(QStringLiteral("Resumed")));
    EXPECT_EQ(feed.state(), S::detached);
}

TEST(PrivacyShieldCoverTest, CoversExactlyWhileNotResumed) {
    AppLifecycleFeed feed;
    PrivacyShieldCover cover;
    int changes = 0;
    QObject::connect(&cover, &PrivacyShieldCover::coveredChanged, [&] { changes += 1; });
    cover.setLifecycle(&feed);
    EXPECT_FALSE(cover.covered());  // nothing reported yet

    // The count is cumulative and rises only when the cover flips. Inactive, hidden and paused in
    // a row stay at 1, and a repeated resumed stays at 2. The first resumed adds nothing, since
    // the cover was already off.
    struct Step {
        S state;
        bool covered;
        int changes;
    };
    const Step steps[] = {
        {S::resumed, false, 0}, {S::inactive, true, 1}, {S::hidden, true, 1},
        {S::paused, true, 1},   {S::resumed, false, 2}, {S::resumed, false, 2},
        {S::detached, true, 3},
    };
    for (const Step& step : steps) {
        feed.report(step.state);
        EXPECT_EQ(cover.covered(), step.covered)
            << AppLifecycleFeed::nameOf(step.state).toStdString();
        EXPECT_EQ(changes, step.changes);
    }
}

TEST(PrivacyShieldCoverTest, TakesTheCurrentStateAndSurvivesItsFeed) {
    // Held by pointer so the feed can be destroyed while the cover lives on.
    auto feed = std::make_unique<AppLifecycleFeed>();
    // Reported before the cover is attached, so setLifecycle must take over the present state at
    // once.
    feed->report(S::hidden);
    PrivacyShieldCover cover;
    cover.setLifecycle(feed.get());
    EXPECT_TRUE(cover.covered());
    // Detaching on purpose uncovers, because no state is known any more.
    cover.setLifecycle(nullptr);
    EXPECT_FALSE(cover.covered());
    cover.setLifecycle(feed.get());
    EXPECT_TRUE(cover.covered());
    // Destroying the feed differs from detaching it: the cover's pointer becomes null, but it
    // stays covered, so the content is not revealed when the feed goes first.
    feed.reset();
    EXPECT_EQ(cover.lifecycle(), nullptr);
    EXPECT_TRUE(cover.covered());  // the last state known
}

}  // namespace
}  // namespace lumavine
