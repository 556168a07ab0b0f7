// The shell reads the gate from the engine adapter on every change, and finds the QML component of
// a route by its page name only.
#include "app/ui/shell_model.h"

#include <gtest/gtest.h>

#include "support/fake_chat_engine_adapter.h"

namespace lumavine::test {
namespace {

QString zh(const char* text) {
    return QString::fromUtf8(text);
}

// The smallest state that shows the gate: ready, a server, a name, and taking part not allowed. It
// sets neither a block nor the checking flag, so the first step expects the default sentence.
const QVariantMap kConfigured{{"ready", true},
                              {"server", "https://relay.example"},
                              {"displayName", zh("临时·abcdef")},
                              {"participationAllowed", false}};

TEST(ShellModelTest, FollowsTheEngineIntoAndOutOfTheGate) {
    // Declared before the shell, so it is destroyed after it and the shell's pointer stays valid
    // throughout.
    FakeChatEngineAdapter engine;
    ShellModel shell;
    int changes = 0;
    // Connected before the engine is set, so the count may already have moved when the steps
    // start; each step therefore compares with its own `before`.
    QObject::connect(&shell, &ShellModel::changed, [&] { changes += 1; });
    shell.setEngine(&engine);
    EXPECT_FALSE(shell.gateShown());  // not ready yet

    struct Step {
        const char* name;
        QVariantMap update;
        bool gate;
        QString message;
        bool checking;
        bool updateRequired;
    };
    const QVariantMap outdated{{"message", zh("请更新 Lumavine 后继续参与讨论。")},
                               {"recoverable", false}};
    const QVariantMap unverified{{"message", zh("参与政策尚未验证或已经过期。")},
                                 {"recoverable", true}};
    // Each update changes only the keys it names, so the steps build on one another and their
    // order matters. "gate again" sends no block, yet expects the unverified message, because the
    // block from two steps earlier is still held. While the gate is hidden, the message is empty
    // and both flags are false, even with that block in place.
    const Step steps[] = {
        {"configured, no block", kConfigured, true, zh(kPolicyCheckingMessage), false, false},
        {"checking", {{"policyChecking", true}}, true, zh(kPolicyCheckingMessage), true, false},
        {"outdated build",
         {{"participationBlock", outdated}, {"policyChecking", false}},
         true,
         outdated.value("message").toString(),
         false,
         true},
        {"recoverable block",
         {{"participationBlock", unverified}},
         true,
         unverified.value("message").toString(),
         false,
         false},
        {"local history", {{"viewingLocalHistory", true}}, false, "", false, false},
        {"gate again",
         {{"viewingLocalHistory", false}},
         true,
         unverified.value("message").toString(),
         false,
         false},
        {"no temporary ID", {{"displayName", ""}}, false, "", false, false},
        {"allowed",
         {{"displayName", "x"}, {"participationAllowed", true}},
         false,
         "",
         false,
         false},
    };
    for (const Step& step : steps) {
        const int before = changes;
        // Stops at a refused update, since later steps depend on the state it would have left.
        ASSERT_TRUE(engine.update(step.update)) << step.name;
        // Exactly one signal for each update, even when several keys change together as in
        // "outdated build".
        EXPECT_EQ(changes, before + 1) << step.name;
        EXPECT_EQ(shell.gateShown(), step.gate) << step.name;
        EXPECT_EQ(shell.gateMessage(), step.message) << step.name;
        EXPECT_EQ(shell.gateChecking(), step.checking) << step.name;
        EXPECT_EQ(shell.gateUpdateRequired(), step.updateRequired) << step.name;
    }

    // Without an engine there is nothing to gate.
    shell.setEngine(nullptr);
    EXPECT_FALSE(shell.gateShown());
}

TEST(ShellModelTest, ComponentsAreFoundByTypeNameOnly) {
    ShellModel shell;
    // Covers an empty name, wrong case, a parent path, a file name with its extension, a module
    // path and a plain unknown name. Each must give an empty URL, so a route's page text cannot
    // act as a path.
    for (const char* page : {"", "homeScreen", "../QuillBayApp", "QuillBayApp.qml",
                             "Lumavine/App/QuillBayApp", "NoSuchScreen"}) {
        EXPECT_TRUE(shell.componentUrl(QString::fromLatin1(page)).isEmpty()) << page;
    }
}

}  // namespace
}  // namespace lumavine::test
