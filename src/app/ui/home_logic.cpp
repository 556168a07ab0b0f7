/*
 * Turns plain values into what the home screen shows and into the decisions its gestures and flows
 * need. homeView first picks a face through homeFace, then fills just the fields that face uses
 * and leaves the others at their defaults. The text functions either return both languages as a
 * TextPair, Chinese first, or take an english flag where a name or number is put in. The
 * SwipeDelete functions map a slide value and a gesture to a new value or a target; nullopt means
 * the gesture is not taken. DeleteFlowGuard alone keeps state between calls.
 */
#include "app/ui/home_logic.h"

#include <algorithm>
#include <cmath>

namespace lumavine {

HomeFace homeFace(const HomeState& state) {
    // Readiness is tested first, so an app still starting up never shows the welcome face just
    // because server and displayName are not filled in yet.
    if (!state.ready) return HomeFace::startup;
    if (state.server.isEmpty() || state.displayName.isEmpty()) return HomeFace::welcome;
    return HomeFace::spaces;
}

HomeView homeView(const HomeState& state) {
    HomeView view;
    view.face = homeFace(state);
    switch (view.face) {
        case HomeFace::startup:
            // Exactly one of error and spinner is true here. The migration block hangs on the
            // spinner, so an error hides it even while progress is incomplete.
            view.startupError = state.error.has_value();
            view.startupSpinner = !view.startupError;
            view.migration = view.startupSpinner && state.migrationProgress &&
                             !state.migrationProgress->complete;
            break;
        case HomeFace::welcome:
            view.connectionNotice = state.error.has_value();
            break;
        case HomeFace::spaces:
            view.readOnlyCard = !state.participationAllowed;
            view.joinEnabled = state.participationAllowed;
            view.createEnabled = state.participationAllowed;
            view.connectionNotice = state.error.has_value();
            view.pendingLeaveCard = state.pendingGroupLeaveCount > 0;
            view.spaceCount = state.groupCount;
            // Looks at current groups alone: with no groups but two left ones, emptyState and
            // leftSection are both true.
            view.emptyState = state.groupCount == 0;
            view.leftSection = state.leftGroupCount > 0;
            break;
    }
    return view;
}

QString migrationLine(const MacVaultMigrationProgress& progress) {
    return QString::number(progress.migrated) + QStringLiteral(" / ") +
           QString::number(progress.total);
}

QString pendingLeaveBody(int n, bool english) {
    if (!english) {
        return QString::number(n) +
               QString::fromUtf8(" 个群已停止本机收发，联网后将自动确认退群。");
    }
    return QString::number(n) +
           (n == 1 ? QStringLiteral(" group has") : QStringLiteral(" groups have")) +
           QStringLiteral(
               " stopped sending and receiving on this device. Leaving will be confirmed "
               "automatically when connected.");
}

TextPair connectionChip(bool online) {
    if (online) return {"已连接", "Connected"};
    return {"等待网络", "Waiting for network"};
}

bool ownsGroup(const QString& ownerId, const std::optional<QString>& deviceId) {
    // Without the isEmpty test, an empty owner id would match an empty device id and count as
    // owned.
    return deviceId && !deviceId->isEmpty() && ownerId == *deviceId;
}

TextPair spaceCardSubtitle(bool owned) {
    if (owned) return {"你是群主", "You own this group"};
    return {"邀请加入的群聊", "Joined by invitation"};
}

QString spaceCardKey(const QString& storageId) {
    return QStringLiteral("space-") + storageId;
}

QString leftGroupKey(const QString& server, const QString& groupId) {
    return QStringLiteral("archived-space-") + server + QLatin1Char('|') + groupId;
}

QString leftGroupRowKey(const QString& server, const QString& groupId) {
    // The prefix differs from leftGroupKey's so that a wrapper and its row never share a key. The
    // server is part of both because the same group id may occur on two servers.
    return QStringLiteral("left-group-") + server + QLatin1Char('|') + groupId;
}

QString deleteDialogBody(const QString& name, bool left, bool owned, bool english) {
    // Returns early, so owned has no effect for a group already left.
    if (left) {
        return english ? QString::fromUtf8("Delete all local history for “") + name +
                             QString::fromUtf8(
                                 "”? This cannot be undone. Other members’ history "
                                 "is unaffected.")
                       : QString::fromUtf8("将删除“") + name +
                             QString::fromUtf8(
                                 "”的全部本机聊天记录，无法撤销。其他成员的记录不受影响。");
    }
    QString body =
        english ? QString::fromUtf8("Leave “") + name +
                      QString::fromUtf8(
                          "” and delete all its local history? This cannot be undone.\n\nOther "
                          "members’ history is unaffected. If offline, this device stops sending "
                          "and receiving immediately; leaving is confirmed automatically when "
                          "connected.")
                : QString::fromUtf8("将退出“") + name +
                      QString::fromUtf8(
                          "”，并删除该群的全部本机聊天记录，无法撤销。\n\n其他成员的记录不受影响。"
                          "离线时先停止本机收发，联网后自动确认退群。");
    if (owned) {
        body += english ? QStringLiteral(
                              "\n\nYou own this group. Ownership will transfer automatically "
                              "after you leave.")
                        : QString::fromUtf8("\n\n你是群主，退群后群主身份会自动交接。");
    }
    return body;
}

TextPair deleteDialogConfirm(bool left) {
    if (left) return {"删除记录", "Delete history"};
    return {"退出并删除", "Leave and delete"};
}

bool DeleteFlowGuard::beginConfirmation(const QString& storageId) {
    // A refused call changes nothing. After true, endConfirmation must follow on every path, since
    // confirming_ is shared by all cards and would block each of them.
    if (confirming_ || busy(storageId)) return false;
    confirming_ = true;
    return true;
}

std::optional<std::size_t> notificationGroupToOpen(const NotificationCheck& check,
                                                   std::span<const QString> groupIds) {
    if (check.opening || !check.ready || check.server.isEmpty() || check.displayName.isEmpty() ||
        !check.pendingOpenGroupId) {
        return std::nullopt;
    }
    // The index fits only the list passed in: waiting for "c" in a, b, c gives 2.
    const auto found = std::find(groupIds.begin(), groupIds.end(), *check.pendingOpenGroupId);
    if (found == groupIds.end()) return std::nullopt;
    return static_cast<std::size_t>(found - groupIds.begin());
}

bool closeAfterChat(const std::optional<QString>& activeStorageId, const QString& storageId) {
    return activeStorageId && *activeStorageId == storageId;
}

double SwipeDelete::dragged(double v, double dx) {
    // Dragging left has negative dx and so raises v: from 0.25, dx = -44 gives 0.75, and dx = -88
    // gives 1.25, held at 1.
    return std::clamp(v - dx / kActionWidth, 0.0, 1.0);
}

std::optional<double> SwipeDelete::afterDragEnd(double v, double vx, bool busy) {
    if (busy) return std::nullopt;
    // Speed is judged before position: v = 0.1 with vx = -400 opens, v = 0.9 with vx = 400 closes.
    // Exactly 350 is no fling and falls through to the position test.
    if (std::abs(vx) > kFlingSpeed) return vx < 0.0 ? 1.0 : 0.0;
    return v >= kOpenFraction ? 1.0 : 0.0;
}

std::optional<double> SwipeDelete::afterDragCancel(double v, bool busy) {
    if (busy) return std::nullopt;
    return v >= kOpenFraction ? 1.0 : 0.0;
}

std::optional<double> SwipeDelete::afterTap(double v, bool busy) {
    // At v = 0 the answer is none rather than a target of 0, which is how the caller tells a tap
    // for the card from one that closes the control.
    if (busy || v <= 0.0) return std::nullopt;
    return 0.0;
}

std::optional<double> SwipeDelete::afterSecondaryClick(bool busy) {
    if (busy) return std::nullopt;
    return 1.0;
}

std::optional<double> SwipeDelete::afterScroll(double dx, double dy, bool busy) {
    // A tie between the axes is not claimed: (3, 1) opens, (-3, 1) closes, (3, 3) and (1.5, 0)
    // give none. Note that positive dx opens here, while in a drag it closes.
    if (busy || std::abs(dx) <= std::abs(dy) || std::abs(dx) < kScrollMinimum) return std::nullopt;
    return dx > 0.0 ? 1.0 : 0.0;
}

}  // namespace lumavine
