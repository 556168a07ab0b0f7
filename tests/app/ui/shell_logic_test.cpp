#include "app/ui/shell_logic.h"

#include <gtest/gtest.h>

#include <string>

namespace lumavine {
namespace {

QString zh(const char* text) {
    return QString::fromUtf8(text);
}

// Every combination of the five conditions: the gate shows for exactly one of them, whatever the
// block and the checking flag say.
TEST(ShellLogicTest, GateTruthTable) {
    int gates = 0;
    for (int bits = 0; bits < 32; ++bits) {
        for (int block = 0; block < 3; ++block) {
            for (const bool checking : {false, true}) {
                ShellState s;
                s.ready = (bits & 1) != 0;
                s.server = (bits & 2) != 0 ? "https://relay.example" : "";
                s.displayName = (bits & 4) != 0 ? zh("临时·abcdef") : "";
                s.participationAllowed = (bits & 8) != 0;
                s.viewingLocalHistory = (bits & 16) != 0;
                if (block > 0) s.participationBlock = ParticipationBlockView{"blocked", block == 1};
                s.policyChecking = checking;
                const bool expected = bits == (1 | 2 | 4);  // ready, configured, not allowed
                EXPECT_EQ(shellGate(s).has_value(), expected)
                    << "bits " << bits << " block " << block << " checking " << checking;
                gates += expected ? 1 : 0;
            }
        }
    }
    EXPECT_EQ(gates, 6);
}

TEST(ShellLogicTest, GateTakesMessageCheckingAndUpdateRequiredFromTheBlock) {
    struct Case {
        std::optional<ParticipationBlockView> block;
        bool checking;
        UpgradeGateProps expected;
    };
    const QString checkingSentence = zh("正在验证当前参与政策。本机聊天记录保留。");
    const QString update = zh("请更新应用后继续使用");
    const Case cases[] = {
        // No block yet: the default sentence, never "update required".
        {std::nullopt, false, {checkingSentence, false, false}},
        {std::nullopt, true, {checkingSentence, true, false}},
        // A 426 answer: not recoverable, so the build is too old.
        {ParticipationBlockView{update, false}, false, {update, false, true}},
        // No fresh verified policy: recoverable, not an update.
        {ParticipationBlockView{update, true}, true, {update, true, false}},
        // An empty message is passed as it is (the gate hides blank messages).
        {ParticipationBlockView{"", false}, false, {"", false, true}},
    };
    for (const Case& c : cases) {
        ShellState s{true, "https://relay.example", "name", false, false, c.block, c.checking};
        const auto gate = shellGate(s);
        ASSERT_TRUE(gate.has_value());
        EXPECT_EQ(*gate, c.expected) << c.expected.message.toStdString();
    }
    // The default sentence's English comes from the system-text table.
    EXPECT_EQ(translateSystemText(kPolicyCheckingMessage, true),
              "Checking the current participation policy. Local history is preserved.");
}

TEST(ShellLogicTest, ColumnsFillNarrowWindowsAndCentreInWideOnes) {
    struct Case {
        double window, max;
        ColumnSpan span;
    };
    const Case cases[] = {
        {800.0, kShellMaxWidth, {0.0, 800.0}},     {1119.0, kShellMaxWidth, {0.0, 1119.0}},
        {1120.0, kShellMaxWidth, {0.0, 1120.0}},   {1121.0, kShellMaxWidth, {0.5, 1120.0}},
        {1920.0, kShellMaxWidth, {400.0, 1120.0}}, {0.0, kShellMaxWidth, {0.0, 0.0}},
        {1000.0, kGateMaxWidth, {240.0, 520.0}},   {300.0, kGateMaxWidth, {0.0, 300.0}},
    };
    for (const Case& c : cases) EXPECT_EQ(centredColumn(c.window, c.max), c.span) << c.window;
}

TEST(ShellLogicTest, GateMessageLineAndHeadline) {
    EXPECT_FALSE(gateShowsMessage(""));
    EXPECT_FALSE(gateShowsMessage("   "));
    EXPECT_FALSE(gateShowsMessage(zh("\t\n\u3000 ")));  // ideographic space too
    EXPECT_TRUE(gateShowsMessage(zh(" 请更新 ")));
    EXPECT_EQ(gateHeadline(true).english, "Update to continue chatting");
    EXPECT_EQ(gateHeadline(true).chinese, "更新后才能继续聊天");
    EXPECT_EQ(gateHeadline(false).english, "Security status is temporarily unavailable");
    EXPECT_EQ(gateHeadline(false).chinese, "暂时无法确认安全状态");
}

TEST(ShellLogicTest, GateActionsRunOnceAtATimeAndSetTheirStatus) {
    UpgradeGateState gate;
    EXPECT_EQ(gate.openLabel().english, "Open download page");
    ASSERT_TRUE(gate.beginOpen());
    EXPECT_FALSE(gate.openEnabled());
    EXPECT_EQ(gate.openLabel().english, "Opening…");
    EXPECT_FALSE(gate.beginOpen());  // ignored while opening
    // Copying may run beside opening.
    ASSERT_TRUE(gate.beginCopy());
    EXPECT_FALSE(gate.copyEnabled());
    EXPECT_FALSE(gate.beginCopy());
    gate.endOpen(false);
    EXPECT_TRUE(gate.openEnabled());
    EXPECT_EQ(gate.status(), zh(UpgradeGateState::kOpenFailed));
    // The copy confirmation replaces the open failure.
    gate.endCopy(true);
    EXPECT_TRUE(gate.copyEnabled());
    EXPECT_EQ(gate.status(), zh(UpgradeGateState::kCopied));
    // Starting a copy keeps the status; a failed copy sets its own.
    ASSERT_TRUE(gate.beginCopy());
    EXPECT_EQ(gate.status(), zh(UpgradeGateState::kCopied));
    gate.endCopy(false);
    EXPECT_EQ(gate.status(), zh(UpgradeGateState::kCopyFailed));
    // Opening clears the status at once; a successful open leaves none.
    ASSERT_TRUE(gate.beginOpen());
    EXPECT_FALSE(gate.status().has_value());
    gate.endOpen(true);
    EXPECT_FALSE(gate.status().has_value());
}

TEST(ShellLogicTest, CheckAgainIsBusyWhileEitherChecks) {
    UpgradeGateState gate;
    // The engine is already checking: disabled, "Checking…", the press ignored.
    EXPECT_TRUE(gate.checkBusy(true));
    EXPECT_EQ(gate.checkLabel(true).english, "Checking…");
    EXPECT_FALSE(gate.beginRetry(true));
    EXPECT_FALSE(gate.retrying());
    EXPECT_FALSE(gate.checkBusy(false));
    EXPECT_EQ(gate.checkLabel(false).english, "Check again");
    EXPECT_EQ(gate.checkLabel(false).chinese, "重新检查");

    ASSERT_TRUE(gate.beginCopy());
    gate.endCopy(true);
    ASSERT_TRUE(gate.beginRetry(false));
    EXPECT_FALSE(gate.status().has_value());  // cleared
    EXPECT_TRUE(gate.checkBusy(false));
    EXPECT_EQ(gate.checkLabel(false).chinese, "正在检查…");
    EXPECT_FALSE(gate.beginRetry(false));
    gate.endRetry(false);
    EXPECT_EQ(gate.status(), zh(UpgradeGateState::kRetryFailed));
    EXPECT_FALSE(gate.checkBusy(false));
    ASSERT_TRUE(gate.beginRetry(false));
    gate.endRetry(true);
    EXPECT_FALSE(gate.status().has_value());
}

// Every status the gate shows has its English in the system-text table.
TEST(ShellLogicTest, GateStatusesTranslate) {
    const std::pair<const char*, const char*> cases[] = {
        {UpgradeGateState::kOpenFailed,
         "Unable to open the download page. Copy the URL into your browser."},
        {UpgradeGateState::kCopied, "Download URL copied. Paste it into your browser."},
        {UpgradeGateState::kCopyFailed, "Copy failed. Select and copy the URL below manually."},
        {UpgradeGateState::kRetryFailed, "Unable to check again right now. Please try later."},
    };
    for (const auto& [chinese, english] : cases) {
        EXPECT_EQ(translateSystemText(chinese, true), english);
        EXPECT_EQ(translateSystemText(chinese, false), chinese);
    }
}

TEST(ShellLogicTest, PrivacyShieldCoversWheneverNotResumed) {
    using S = AppLifecycleState;
    // Before any report: not covered.
    EXPECT_FALSE(PrivacyShieldState().covered());
    struct Start {
        std::optional<S> state;
        bool covered;
    };
    const Start starts[] = {{std::nullopt, false}, {S::resumed, false}, {S::inactive, true},
                            {S::hidden, true},     {S::paused, true},   {S::detached, true}};
    for (const Start& start : starts) {
        EXPECT_EQ(PrivacyShieldState(start.state).covered(), start.covered);
    }
    // Changes rebuild only when the cover changes.
    struct Step {
        S state;
        bool changed;
        bool covered;
    };
    PrivacyShieldState shield;
    const Step steps[] = {
        {S::resumed, false, false}, {S::inactive, true, true}, {S::hidden, false, true},
        {S::paused, false, true},   {S::resumed, true, false}, {S::detached, true, true},
        {S::resumed, true, false},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(shield.onLifecycle(step.state), step.changed) << static_cast<int>(step.state);
        EXPECT_EQ(shield.covered(), step.covered);
    }
}

}  // namespace
}  // namespace lumavine
