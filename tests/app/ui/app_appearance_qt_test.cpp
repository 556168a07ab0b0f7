// The palette preference: the file as read (sizes, trimming, what counts as `warm`), one queue for
// the start-up load and the selections (a choice made before the stored value was read wins),
// failed writes keeping the palette shown, and disposal.
#include "app/ui/app_appearance.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/async/event_loop.h"
#include "app/async/shared_task.h"
#include "support/async_test_support.h"
#include "support/preference_files.h"
#include "support/test_support.h"

namespace lumavine {
namespace {

using test::fileText;
using test::finishPosted;
using test::folderEntries;
using test::TempDir;
using test::writeFile;

// Runs the task to its end and turns its outcome into text: the exception's message, or an empty
// string on success. An exception without a message would therefore read as success.
std::string failureOf(QCoro::Task<void> task) {
    try {
        finishPosted(std::move(task));
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

class AppAppearanceTest : public ::testing::Test {
protected:
    // The file name is written out here and not taken from the class, so a change of name in
    // AppAppearance, which would lose stored choices, fails these tests.
    std::filesystem::path file() const { return dir.path() / "appearance-v2.txt"; }

    // Google Test builds a new fixture for every TEST_F, so no test sees a file another one left.
    // Rows of a table inside one test do share the folder.
    TempDir dir;
};

TEST_F(AppAppearanceTest, TheStoredPaletteIsAdoptedOnlyWhenTheFileNamesItExactly) {
    struct Case {
        const char* name;
        // nullopt leaves the file absent, while an empty string writes a file of zero bytes. Both
        // end in warm, but they are different inputs to the reader.
        std::optional<std::string> content;
        AppPalette expected;
    };
    // The size limit counts the raw bytes before trimming: "black" is 5 bytes, so 27 spaces make
    // 32 and are accepted, while 28 make 33 and are refused although trimming would leave the same
    // word.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, AppPalette::warm},
        {"black", "black", AppPalette::black},
        {"black with a line end", "black\n", AppPalette::black},
        {"spaces around", " \tblack\r\n ", AppPalette::black},
        {"32 bytes", "black" + std::string(27, ' '), AppPalette::black},
        {"33 bytes", "black" + std::string(28, ' '), AppPalette::warm},
        {"40 bytes", "black" + std::string(35, '\n'), AppPalette::warm},
        {"a capital", "Black", AppPalette::warm},
        {"another word", "dark", AppPalette::warm},
        {"warm", "warm", AppPalette::warm},
        {"two names", "black warm", AppPalette::warm},
        {"empty", "", AppPalette::warm},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows share the folder, so the file of the row before has to go. Removing a file that is
        // not there is no error, which the first row relies on.
        std::filesystem::remove(file());
        if (c.content) writeFile(file(), *c.content);
        // A palette already in force is replaced by what the file says.
        AppAppearance appearance(dir.path());
        // Warm is in force before any read, so rows that expect warm cannot tell adoption from
        // refusal by the palette alone. The rows expecting black show that the file was used.
        EXPECT_EQ(appearance.palette(), AppPalette::warm);
        int notified = 0;
        QObject::connect(&appearance, &AppAppearance::changed, [&] { ++notified; });
        SharedTask<void> loading(appearance.load());
        EXPECT_FALSE(loading.isDone());  // the read waits for a later turn
        EXPECT_EQ(notified, 0);
        drainPostedEvents();
        ASSERT_TRUE(loading.isDone());
        // result() throws what the task failed with, so a load that ended in an error stops the
        // test here.
        loading.result();
        EXPECT_EQ(appearance.palette(), c.expected);
        EXPECT_EQ(notified, 1);  // also when nothing changed
        // Adopting a stored palette is not a choice. If it were, the next load would be held back
        // as it is after select().
        EXPECT_FALSE(appearance.isChosen());
        if (c.content) {
            EXPECT_EQ(fileText(file()), *c.content);  // reading never rewrites
        }
    }
}

TEST_F(AppAppearanceTest, AnUnreadableFileCountsAsNone) {
    // Creating "inside" makes appearance-v2.txt itself a folder, so the path exists but cannot be
    // read as a file. The load must still end normally, since finishPosted would pass on its
    // error.
    std::filesystem::create_directories(file() / "inside");
    AppAppearance appearance(dir.path());
    int notified = 0;
    QObject::connect(&appearance, &AppAppearance::changed, [&] { ++notified; });
    finishPosted(appearance.load());
    EXPECT_EQ(appearance.palette(), AppPalette::warm);
    EXPECT_EQ(notified, 1);
}

TEST_F(AppAppearanceTest, AChoiceMadeBeforeTheStoredValueWasReadWins) {
    struct Case {
        const char* name;
        std::string stored;
        AppPalette chosen;
    };
    const std::vector<Case> cases = {
        {"stored warm, black chosen", "warm", AppPalette::black},
        {"stored black, warm chosen", "black", AppPalette::warm},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(file(), c.stored);
        AppAppearance appearance(dir.path());
        std::vector<AppPalette> seen;
        QObject::connect(&appearance, &AppAppearance::changed,
                         [&] { seen.push_back(appearance.palette()); });
        // Both calls are made before any event runs, so the read is queued first and the choice is
        // known by the time that read is handled.
        SharedTask<void> loading(appearance.load());
        SharedTask<void> choosing(appearance.select(c.chosen));
        EXPECT_TRUE(appearance.isChosen());                 // marked at once
        EXPECT_EQ(appearance.palette(), AppPalette::warm);  // shown only once written
        drainPostedEvents();
        ASSERT_TRUE(loading.isDone() && choosing.isDone());
        choosing.result();
        EXPECT_EQ(appearance.palette(), c.chosen);
        // The list matters most in the second row: the palette starts as warm and ends as warm, so
        // only the signals tell the cases apart. A load that applied the stored black would give
        // black, warm instead of the single warm.
        EXPECT_EQ(seen, std::vector<AppPalette>{c.chosen});  // the load applied nothing
        EXPECT_EQ(fileText(file()), std::string(paletteName(c.chosen)));
        // A later load keeps the choice too.
        writeFile(file(), c.stored);
        // The file holds the other palette again, so a load that ignored the earlier choice would
        // switch back and fail the next check.
        finishPosted(appearance.load());
        EXPECT_EQ(appearance.palette(), c.chosen);
    }
}

TEST_F(AppAppearanceTest, SelectionsWriteOnlyTheNameInCallOrderAndThenSwitch) {
    // Neither "new" nor "support" exists yet, so the first select has to create both levels before
    // it can write.
    const std::filesystem::path folder = dir.path() / "new" / "support";
    AppAppearance appearance(folder);
    std::vector<AppPalette> seen;
    QObject::connect(&appearance, &AppAppearance::changed,
                     [&] { seen.push_back(appearance.palette()); });
    finishPosted(appearance.select(AppPalette::black));
    EXPECT_EQ(appearance.palette(), AppPalette::black);
    EXPECT_EQ(fileText(folder / "appearance-v2.txt"), "black");
    // The listing holds the one final name, so a temporary file left beside it would fail here.
    EXPECT_EQ(folderEntries(folder), std::vector<std::string>{"appearance-v2.txt"});
    // All three are started before events run, so they wait in the queue together. With the black
    // from above, seen must hold four entries: a queue that merged waiting selections would give
    // fewer, and one that reordered them could end on another palette.
    SharedTask<void> a(appearance.select(AppPalette::warm));
    SharedTask<void> b(appearance.select(AppPalette::black));
    SharedTask<void> c(appearance.select(AppPalette::warm));
    drainPostedEvents();
    ASSERT_TRUE(a.isDone() && b.isDone() && c.isDone());
    EXPECT_EQ(seen, (std::vector<AppPalette>{AppPalette::black, AppPalette::warm, AppPalette::black,
                                             AppPalette::warm}));
    EXPECT_EQ(fileText(folder / "appearance-v2.txt"), "warm");
    // What one instance wrote, the next one reads.
    AppAppearance next(folder);
    // The file holds warm at this point and this instance never loads it. Black read back by the
    // third instance must therefore come from this write, and not from the default or the earlier
    // ones.
    finishPosted(next.select(AppPalette::black));
    AppAppearance third(folder);
    finishPosted(third.load());
    EXPECT_EQ(third.palette(), AppPalette::black);
}

TEST_F(AppAppearanceTest, AFailedWriteFailsTheCallKeepsThePaletteAndLaterSelectsSucceed) {
    // Each case names a folder where block() makes the write fail and unblock() lets it work
    // again. The class must behave the same whatever the cause.
    for (const test::PreferenceWriteFailure& c :
         test::preferenceWriteFailures(dir.path(), "appearance-v2.txt")) {
        SCOPED_TRACE(c.name);
        c.block();
        AppAppearance appearance(c.folder);
        int notified = 0;
        QObject::connect(&appearance, &AppAppearance::changed, [&] { ++notified; });
        int reported = 0;
        QObject::connect(&appearance, &AppAppearance::selectFailed, [&] { ++reported; });
        // A queued selection after the failing one still runs.
        SharedTask<void> failing(appearance.select(AppPalette::black));
        appearance.choose(QStringLiteral("black"));  // the settings screen's way
        appearance.choose(QStringLiteral("Black"));  // not a palette: nothing happens
        drainPostedEvents();
        ASSERT_TRUE(failing.isDone());
        EXPECT_THROW(failing.result(), std::exception);
        EXPECT_EQ(appearance.palette(), AppPalette::warm);
        EXPECT_EQ(notified, 0);
        // Two writes fail but one signal arrives. The caller of select() learns of the failure
        // from its task, while choose() is called here without a task to look at, so the signal
        // has to tell the screen. "Black" adds nothing to the count.
        EXPECT_EQ(reported, 1);
        c.unblock();
        for (const std::string& name : folderEntries(c.folder)) {
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
        }
        // The same instance is used again, which shows that a failed step does not leave the queue
        // stuck or keep its error for the next call.
        EXPECT_EQ(failureOf(appearance.select(AppPalette::black)), "");
        EXPECT_EQ(appearance.palette(), AppPalette::black);
        EXPECT_EQ(notified, 1);
        EXPECT_EQ(fileText(c.folder / "appearance-v2.txt"), "black");
        EXPECT_EQ(folderEntries(c.folder), std::vector<std::string>{"appearance-v2.txt"});
    }
}

TEST_F(AppAppearanceTest, AfterDisposeQueuedStepsChangeNothingButAQueuedWriteRuns) {
    writeFile(file(), "black");
    AppAppearance appearance(dir.path());
    int notified = 0;
    QObject::connect(&appearance, &AppAppearance::changed, [&] { ++notified; });
    SharedTask<void> loading(appearance.load());
    SharedTask<void> choosing(appearance.select(AppPalette::warm));
    // Disposal falls between queueing and running, so both steps find the instance disposed when
    // their turn comes.
    appearance.dispose();
    drainPostedEvents();
    ASSERT_TRUE(loading.isDone() && choosing.isDone());
    choosing.result();
    EXPECT_EQ(fileText(file()), "warm");
    EXPECT_EQ(appearance.palette(), AppPalette::warm);
    // The palette check above cannot show a skipped switch, because warm is both the starting
    // value and the one selected. The missing signal does, and the file shows that the write still
    // ran.
    EXPECT_EQ(notified, 0);
    // The same with the load alone: the stored black is not applied.
    AppAppearance other(dir.path());
    // The first half left warm in the file. Without black stored again, a palette that stays warm
    // would prove nothing.
    writeFile(file(), "black");
    SharedTask<void> late(other.load());
    other.dispose();
    drainPostedEvents();
    EXPECT_EQ(other.palette(), AppPalette::warm);
}

TEST_F(AppAppearanceTest, StepsOutliveTheirInstance) {
    auto appearance = std::make_unique<AppAppearance>(dir.path());
    SharedTask<void> loading(appearance->load());
    SharedTask<void> choosing(appearance->select(AppPalette::black));
    // The instance is destroyed while both steps are still queued, so they must carry what they
    // need, such as the path, and not reach back into the object.
    appearance.reset();
    drainPostedEvents();
    ASSERT_TRUE(loading.isDone() && choosing.isDone());
    choosing.result();
    EXPECT_EQ(fileText(file()), "black");
}

TEST(AppAppearanceFallback, IsOneWarmInstanceThatKeepsNoFile) {
    AppAppearance& fallback = AppAppearance::fallback();
    EXPECT_EQ(&fallback, &AppAppearance::fallback());
    EXPECT_EQ(fallback.palette(), AppPalette::warm);
    // An empty parent path means the fallback names no folder to keep a preference in.
    EXPECT_TRUE(fallback.filePath().parent_path().empty());
}

}  // namespace
}  // namespace lumavine
