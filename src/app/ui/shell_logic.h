// What the app's window shows, decided from plain state so that it is tested without a window:
// the upgrade gate in place of the navigator, the gate's own state (its three actions, headline,
// labels and status), and the privacy shield's cover.
//
//     ShellState s = ...;                          // read from the engine on every change
//     if (auto gate = shellGate(s)) { /* the UpgradeGate with *gate */ } else { /* navigator */ }
//
//     UpgradeGateState gate;                       // lives while the gate is shown
//     if (gate.beginOpen()) { bool ok = co_await open; if (alive) gate.endOpen(ok); }
//
//     PrivacyShieldState shield(lifecycle.state());
//     if (shield.onLifecycle(next)) rebuild();     // covered whenever not resumed
//
// Texts: the gate's message and status texts are the logic's Chinese (shown through `appText`);
// the gate's own literals come as Chinese and English pairs (`TextPair`).
#pragma once

#include <QString>
#include <optional>

#include "app/engine/app_lifecycle.h"
#include "app/ui/system_text.h"

namespace lumavine {

// The standing participation block as the shell reads it.
struct ParticipationBlockView {
    QString message;
    bool recoverable = false;
};

// The engine state the shell decides on.
struct ShellState {
    bool ready = false;
    QString server;
    QString displayName;
    bool participationAllowed = true;
    bool viewingLocalHistory = false;
    std::optional<ParticipationBlockView> participationBlock;
    bool policyChecking = false;
};

// What the upgrade gate is built with (its actions are the engine's and the host's).
struct UpgradeGateProps {
    QString message;  // Chinese; shown through appText
    bool checking = false;
    bool updateRequired = false;
    bool operator==(const UpgradeGateProps&) const = default;
};

// The gate's default message while no block is known.
inline constexpr const char* kPolicyCheckingMessage = "正在验证当前参与政策。本机聊天记录保留。";

// The gate when it replaces the navigator, none when the navigator shows: ready, configured
// (server and temporary ID set), participation not allowed and not browsing local history.
std::optional<UpgradeGateProps> shellGate(const ShellState& state);

// The navigator's column: the full width of a narrow window, else 1120 logical pixels centred
// (the rest shows the theme's surface colour); the gate's content column is at most 520 wide.
inline constexpr double kShellMaxWidth = 1120.0;
inline constexpr double kGateMaxWidth = 520.0;
struct ColumnSpan {
    double left = 0.0;
    double width = 0.0;
    bool operator==(const ColumnSpan&) const = default;
};
ColumnSpan centredColumn(double windowWidth, double maxWidth);

// The gate's message line shows only for a message that is not blank after trimming.
bool gateShowsMessage(const QString& message);
// "Update to continue chatting" when the build is too old, else "temporarily unavailable".
TextPair gateHeadline(bool updateRequired);

// The state of one shown gate: each action runs at most once at a time; they may overlap.
// `end…` are called only while the gate still exists (late results leave no trace).
class UpgradeGateState {
public:
    // Status texts (Chinese; shown through appText).
    static constexpr const char* kOpenFailed = "无法打开下载页，请复制网址后在浏览器中打开。";
    static constexpr const char* kCopied = "下载网址已复制，请粘贴到浏览器打开。";
    static constexpr const char* kCopyFailed = "复制失败，请手动选中下面的网址复制。";
    static constexpr const char* kRetryFailed = "暂时无法重新检查，请稍后重试。";

    // Open download page: false (ignored) while opening; else opening, status cleared.
    bool beginOpen();
    void endOpen(bool succeeded);
    // Copy update link: false while copying; the status stays until the copy ends.
    bool beginCopy();
    void endCopy(bool succeeded);
    // Check again: false while retrying or while the engine is checking; else retrying, status
    // cleared.
    bool beginRetry(bool checking);
    void endRetry(bool succeeded);

    bool opening() const { return opening_; }
    bool copying() const { return copying_; }
    bool retrying() const { return retrying_; }
    const std::optional<QString>& status() const { return status_; }

    bool openEnabled() const { return !opening_; }
    TextPair openLabel() const;
    bool copyEnabled() const { return !copying_; }
    // Check again is disabled, labelled "Checking…" and shows a spinner while either checks.
    bool checkBusy(bool checking) const { return checking || retrying_; }
    TextPair checkLabel(bool checking) const;

private:
    bool opening_ = false;
    bool copying_ = false;
    bool retrying_ = false;
    std::optional<QString> status_;
};

// The privacy shield's cover: uncovered before any lifecycle report, then covered exactly while
// the app is not resumed.
class PrivacyShieldState {
public:
    explicit PrivacyShieldState(std::optional<AppLifecycleState> current = std::nullopt);
    bool covered() const { return covered_; }
    // Takes a new lifecycle state; true when the cover changed (the shield rebuilds).
    bool onLifecycle(AppLifecycleState state);

private:
    bool covered_;
};

}  // namespace lumavine
