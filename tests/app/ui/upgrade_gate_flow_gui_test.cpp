// The upgrade gate's actions on the fake engine adapter: each runs once at a time, its end sets
// the gate's status texts (the gate's own English), the clipboard gets the download page, and an
// action that ends after the gate has gone leaves no trace.
#include "app/ui/upgrade_gate_flow.h"

#include <gtest/gtest.h>
#include <QClipboard>
#include <QGuiApplication>
#include <memory>
#include <optional>
#include <vector>

#include "support/fake_chat_engine_adapter.h"

namespace lumavine::test {
namespace {

// The copy test compares the clipboard with this exact text, so the address must get there
// unchanged.
constexpr const char* kPage = "https://download.example/lumavine";

QString zh(const char* text) {
    return QString::fromUtf8(text);
}

struct GateFixture {
    // Declared before the flow and so destroyed after it: the flow is given a plain pointer to
    // this engine in the constructor.
    FakeChatEngineAdapter engine;
    // Held by pointer so that a test can destroy the gate early with reset() while the engine, the
    // counter and the waiting tasks live on.
    std::unique_ptr<UpgradeGateFlow> flow = std::make_unique<UpgradeGateFlow>();
    int changes = 0;

    GateFixture() {
        flow->setEngine(&engine);
        flow->setDownloadPage(QString::fromLatin1(kPage));
        // The lambda keeps the fixture's address, so a fixture must stay where it was built; a
        // copy or move would leave the count going to the old object.
        QObject::connect(flow.get(), &UpgradeGateFlow::changed, [this] { changes += 1; });
    }
    // A status is either empty or a pair, Chinese at 0 and English at 1. Without one this returns
    // a null string, which Qt compares as equal to the "" that the table uses for no status.
    QString statusEnglish() const {
        const QStringList status = flow->status();
        return status.isEmpty() ? QString() : status.value(1);
    }
};

// Each outcome of the two waiting actions and the status it leaves.
struct WaitCase {
    const char* name;
    bool open;  // else check again
    bool fails;
    const char* status;  // English; "" none
};

class GateWaitingAction : public ::testing::TestWithParam<WaitCase> {};

TEST_P(GateWaitingAction, RunsOnceAtATimeAndSetsItsStatus) {
    const WaitCase& c = GetParam();
    GateFixture f;
    const QString op = c.open ? "openUpdatePage" : "retryConnection";
    auto start = [&] { return c.open ? f.flow->open() : f.flow->retry(); };
    auto busy = [&] { return c.open ? f.flow->opening() : f.flow->retrying(); };

    // An earlier status goes when the action starts.
    f.engine.scriptFailure("openUpdatePage", "no host");
    // The scripted failure ends this call before open() returns and leaves a status for the next
    // start to clear. It is used up here, so in the open rows the second open() waits until the
    // test answers it.
    f.flow->open();
    ASSERT_EQ(f.flow->status().size(), 2);

    SharedTask<void> running = start();
    EXPECT_TRUE(busy());
    EXPECT_TRUE(f.flow->status().isEmpty());
    if (c.open) {
        EXPECT_EQ(f.flow->openLabel(), QStringList({zh("正在打开…"), "Opening…"}));
    } else {
        EXPECT_TRUE(f.flow->checkBusy());
        EXPECT_EQ(f.flow->checkLabel(), QStringList({zh("正在检查…"), "Checking…"}));
    }
    // Ignored while it runs.
    SharedTask<void> again = start();
    // The ignored call returns a task that is already done, not the running one, so a caller that
    // waits on it does not wait for the first action.
    EXPECT_TRUE(again.isDone());
    // The open rows count the scripted failure and the running call, which makes 2. In the retry
    // rows the earlier call went to openUpdatePage, so retryConnection stands at 1.
    EXPECT_EQ(f.engine.callCount(op), c.open ? 2 : 1);

    // The ignored call was never recorded, so the last entry is the running action: index 1 in
    // each row, after the scripted failure at index 0.
    const int call = static_cast<int>(f.engine.calls().size()) - 1;
    if (c.fails) {
        ASSERT_TRUE(f.engine.reject(call, "refused"));
    } else {
        ASSERT_TRUE(f.engine.resolve(call));
    }
    ASSERT_TRUE(running.isDone());
    EXPECT_FALSE(busy());
    EXPECT_FALSE(f.flow->checkBusy());
    // The start already cleared the earlier failure, so a success leaves no status here.
    EXPECT_EQ(f.statusEnglish(), QString::fromUtf8(c.status));
    EXPECT_EQ(f.flow->openLabel(), QStringList({zh("打开下载页"), "Open download page"}));
    EXPECT_EQ(f.flow->checkLabel(), QStringList({zh("重新检查"), "Check again"}));
}

// Each row's name becomes the end of its test's name, so it must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Actions, GateWaitingAction,
    ::testing::Values(WaitCase{"OpenSucceeds", true, false, ""},
                      WaitCase{"OpenFails", true, true,
                               "Unable to open the download page. Copy the URL into your browser."},
                      WaitCase{"RetrySucceeds", false, false, ""},
                      WaitCase{"RetryFails", false, true,
                               "Unable to check again right now. Please try later."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpgradeGateFlowTest, CheckAgainIsIgnoredWhileTheEngineChecks) {
    GateFixture f;
    f.flow->setChecking(true);
    EXPECT_TRUE(f.flow->checkBusy());
    EXPECT_EQ(f.flow->checkLabel(), QStringList({zh("正在检查…"), "Checking…"}));
    EXPECT_TRUE(f.flow->retry().isDone());
    EXPECT_EQ(f.engine.callCount("retryConnection"), 0);
    // The busy state comes from setChecking() alone here; retrying() reports just the gate's own
    // action, while checkBusy() covers both.
    EXPECT_FALSE(f.flow->retrying());

    f.flow->setChecking(false);
    EXPECT_FALSE(f.flow->checkBusy());
    f.flow->retry();
    EXPECT_EQ(f.engine.callCount("retryConnection"), 1);
    // Index 0 is the accepted retry, since the ignored one left no entry in the engine's calls.
    EXPECT_TRUE(f.engine.resolve(0));
}

TEST(UpgradeGateFlowTest, ActionsMayOverlap) {
    GateFixture f;
    f.flow->open();
    f.flow->retry();
    EXPECT_TRUE(f.flow->opening());
    EXPECT_TRUE(f.flow->retrying());
    f.flow->copyLink();
    EXPECT_EQ(f.statusEnglish(), "Download URL copied. Paste it into your browser.");
    // Calls are numbered in the order they were made: 0 is the open, 1 is the retry. The retry
    // ends first, and its failure replaces the copy's status while the open still waits.
    ASSERT_TRUE(f.engine.reject(1, "offline"));
    EXPECT_TRUE(f.flow->opening());
    EXPECT_EQ(f.statusEnglish(), "Unable to check again right now. Please try later.");
    ASSERT_TRUE(f.engine.resolve(0));
    EXPECT_FALSE(f.flow->opening());
    // A successful open leaves the status as it was.
    EXPECT_EQ(f.statusEnglish(), "Unable to check again right now. Please try later.");
}

TEST(UpgradeGateFlowTest, CopyPutsTheAddressOnTheClipboard) {
    GateFixture f;
    // A known text goes in first, so an address left by an earlier test cannot pass for this copy.
    QGuiApplication::clipboard()->setText("before");
    // After an open failure the copy's confirmation replaces that status.
    f.engine.scriptFailure("openUpdatePage", "no host");
    f.flow->open();
    EXPECT_EQ(f.statusEnglish(),
              "Unable to open the download page. Copy the URL into your browser.");

    f.flow->copyLink();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), kPage);
    EXPECT_FALSE(f.flow->copying());
    EXPECT_EQ(f.flow->status(), QStringList({zh(UpgradeGateState::kCopied),
                                             "Download URL copied. Paste it into your browser."}));
}

// A clipboard that refuses, and an address that is empty (nothing to copy), fail the copy.
TEST(UpgradeGateFlowTest, CopyFailsWhenNothingReachesTheClipboard) {
    for (const bool emptyAddress : {false, true}) {
        GateFixture f;
        std::vector<QString> written;
        f.flow->setClipboardWriter([&](const QString& text) {
            written.push_back(text);
            return false;
        });
        if (emptyAddress) f.flow->setDownloadPage("");
        f.flow->copyLink();
        // With an empty address the writer is not called at all; otherwise it is called once and
        // its false return is what fails the copy.
        EXPECT_EQ(written.size(), emptyAddress ? 0U : 1U);
        EXPECT_FALSE(f.flow->copying());
        EXPECT_EQ(f.statusEnglish(), "Copy failed. Select and copy the URL below manually.")
            << emptyAddress;
    }
}

// The gate goes while its actions wait: their ends change nothing and reach nothing.
TEST(UpgradeGateFlowTest, ActionsEndingAfterTheGateWentLeaveNoTrace) {
    GateFixture f;
    SharedTask<void> opening = f.flow->open();
    SharedTask<void> retrying = f.flow->retry();
    // Taken after both starts, so that signals sent by the starts themselves do not count.
    const int changes = f.changes;
    f.flow.reset();
    ASSERT_TRUE(f.engine.reject(0, "late"));
    ASSERT_TRUE(f.engine.resolve(1));
    EXPECT_TRUE(opening.isDone());
    EXPECT_TRUE(retrying.isDone());
    // The engine rejected this call, yet the task ends without an exception: a caller still
    // holding it has no failure to handle.
    EXPECT_NO_THROW(opening.result());
    EXPECT_EQ(f.changes, changes);
}

TEST(UpgradeGateFlowTest, WithoutAnEngineTheActionsFail) {
    // No engine is set, so both actions end at once with the same texts as a refused call, and
    // neither stays busy.
    UpgradeGateFlow flow;
    flow.open();
    EXPECT_FALSE(flow.opening());
    EXPECT_EQ(flow.status().value(1),
              "Unable to open the download page. Copy the URL into your browser.");
    flow.retry();
    EXPECT_FALSE(flow.retrying());
    EXPECT_EQ(flow.status().value(1), "Unable to check again right now. Please try later.");
}

TEST(UpgradeGateFlowTest, HeadlineAndMessageLine) {
    UpgradeGateFlow flow;
    EXPECT_EQ(flow.headline(true),
              QStringList({zh("更新后才能继续聊天"), "Update to continue chatting"}));
    EXPECT_EQ(flow.headline(false), QStringList({zh("暂时无法确认安全状态"),
                                                 "Security status is temporarily unavailable"}));
    // A message of nothing but white space counts as none; spaces around real text do not hide it.
    EXPECT_FALSE(flow.showsMessage("   \n\t"));
    EXPECT_TRUE(flow.showsMessage(zh(" 请更新 ")));
}

}  // namespace
}  // namespace lumavine::test
