/*
 * Decides from plain values whether the upgrade gate replaces the navigator, and keeps the gate's
 * and the privacy shield's state without a window. Each gate action is a begin and end pair around
 * the caller's wait: begin refuses a second start while its flag is set, and end clears the flag.
 * The three flags are independent but share one status text, so the latest write wins.
 */
#include "app/ui/shell_logic.h"

#include <algorithm>

namespace lumavine {

std::optional<UpgradeGateProps> shellGate(const ShellState& state) {
    if (!state.ready || state.server.isEmpty() || state.displayName.isEmpty() ||
        state.participationAllowed || state.viewingLocalHistory) {
        return std::nullopt;
    }
    UpgradeGateProps props;
    // Participation can be refused with no block known. The gate then shows the default sentence,
    // and updateRequired stays false.
    props.message = state.participationBlock ? state.participationBlock->message
                                             : QString::fromUtf8(kPolicyCheckingMessage);
    props.checking = state.policyChecking;
    // A recoverable block means no fresh verified policy is at hand, not an outdated build.
    props.updateRequired = state.participationBlock && !state.participationBlock->recoverable;
    return props;
}

// With a maximum of 1120, a window of 1400 gives width 1120 and left (1400 - 1120) / 2 = 140; one
// of 800 gives width 800 and left 0; a negative width gives 0 and 0. maxWidth must not be
// negative, as std::clamp needs ordered bounds.
ColumnSpan centredColumn(double windowWidth, double maxWidth) {
    const double width = std::clamp(windowWidth, 0.0, maxWidth);
    return {(std::max(windowWidth, 0.0) - width) / 2.0, width};
}

bool gateShowsMessage(const QString& message) {
    return !message.trimmed().isEmpty();
}

TextPair gateHeadline(bool updateRequired) {
    if (updateRequired) return {"更新后才能继续聊天", "Update to continue chatting"};
    return {"暂时无法确认安全状态", "Security status is temporarily unavailable"};
}

bool UpgradeGateState::beginOpen() {
    if (opening_) return false;
    opening_ = true;
    status_.reset();
    return true;
}

// Success writes no status, so a text left by a copy that ended meanwhile stays.
void UpgradeGateState::endOpen(bool succeeded) {
    if (!succeeded) status_ = QString::fromUtf8(kOpenFailed);
    opening_ = false;
}

bool UpgradeGateState::beginCopy() {
    if (copying_) return false;
    copying_ = true;
    return true;
}

void UpgradeGateState::endCopy(bool succeeded) {
    status_ = QString::fromUtf8(succeeded ? kCopied : kCopyFailed);
    copying_ = false;
}

bool UpgradeGateState::beginRetry(bool checking) {
    if (retrying_ || checking) return false;
    retrying_ = true;
    status_.reset();
    return true;
}

void UpgradeGateState::endRetry(bool succeeded) {
    if (!succeeded) status_ = QString::fromUtf8(kRetryFailed);
    retrying_ = false;
}

TextPair UpgradeGateState::openLabel() const {
    if (opening_) return {"正在打开…", "Opening…"};
    return {"打开下载页", "Open download page"};
}

TextPair UpgradeGateState::checkLabel(bool checking) const {
    if (checkBusy(checking)) return {"正在检查…", "Checking…"};
    return {"重新检查", "Check again"};
}

PrivacyShieldState::PrivacyShieldState(std::optional<AppLifecycleState> current)
    : covered_(current && *current != AppLifecycleState::resumed) {}

// Moving from one state that is not resumed to another keeps the cover and returns false, so the
// shield rebuilds only when the cover flips.
bool PrivacyShieldState::onLifecycle(AppLifecycleState state) {
    const bool covered = state != AppLifecycleState::resumed;
    if (covered == covered_) return false;
    covered_ = covered;
    return true;
}

}  // namespace lumavine
