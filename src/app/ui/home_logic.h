// The home screen's logic without a window: which face it shows and what that face holds, the
// texts that carry data, the swipe-to-delete control's thresholds, the one-at-a-time rules of the
// delete flow and the choice of the notification's group to open.
//
//     HomeView view = homeView(state);             // on every change of the engine
//     switch (view.face) { case HomeFace::startup: ... }
//
//     // The swipe control: v in [0, 1], 1 = delete action fully revealed.
//     v = SwipeDelete::dragged(v, dx);             // while dragging
//     if (auto to = SwipeDelete::afterDragEnd(v, vx, busy)) animateTo(*to);
#pragma once

#include <QString>
#include <chrono>
#include <optional>
#include <set>
#include <span>

#include "app/secrets/mac_vault_migration_progress.h"
#include "app/ui/system_text.h"

namespace lumavine {

// The engine state the home screen's faces depend on.
struct HomeState {
    bool ready = false;
    QString server;
    QString displayName;
    std::optional<QString> error;  // Chinese; shown through appText
    std::optional<MacVaultMigrationProgress> migrationProgress;
    bool participationAllowed = true;
    bool online = false;
    int pendingGroupLeaveCount = 0;
    int groupCount = 0;      // entries of `groups` (left groups not counted)
    int leftGroupCount = 0;  // entries of `leftGroups`
};

enum class HomeFace { startup, welcome, spaces };

// What the chosen face shows; the fields of the other faces are false.
struct HomeView {
    HomeFace face = HomeFace::startup;
    // Start-up face: the spinner (no error) with the migration block, or the error with "Try
    // again".
    bool startupSpinner = false;
    bool startupError = false;
    bool migration = false;  // migration progress exists and is not complete
    // Welcome and spaces faces: the highlighted "Connection notice" card (spaces: with
    // "Reconnect").
    bool connectionNotice = false;
    // Spaces face.
    bool readOnlyCard = false;  // participation not allowed
    bool joinEnabled = false;
    bool createEnabled = false;
    bool pendingLeaveCard = false;
    bool emptyState = false;   // no groups: the invitation panel instead of cards
    bool leftSection = false;  // the collapsible section of left groups
    int spaceCount = 0;        // the number beside "My chat spaces"
    bool operator==(const HomeView&) const = default;
};

// Start-up until ready; the welcome until a server and a temporary ID are set; else the spaces.
HomeFace homeFace(const HomeState& state);
HomeView homeView(const HomeState& state);

// "3 / 7": migrated and total as decimal numbers.
QString migrationLine(const MacVaultMigrationProgress& progress);
// The pending-departures card's body for n groups.
QString pendingLeaveBody(int n, bool english);
// The status chip: "Connected" when online, else "Waiting for network".
TextPair connectionChip(bool online);

// A group card's subtitle: owned when the owner id is this device's id.
bool ownsGroup(const QString& ownerId, const std::optional<QString>& deviceId);
TextPair spaceCardSubtitle(bool owned);
// Element keys, so that a card's slide state stays with its group.
QString spaceCardKey(const QString& storageId);
QString leftGroupKey(const QString& server, const QString& groupId);     // the swipe wrapper
QString leftGroupRowKey(const QString& server, const QString& groupId);  // its row

// The delete confirmation for a left group or a current one (then with the owner's note when
// this device owns it).
QString deleteDialogBody(const QString& name, bool left, bool owned, bool english);
TextPair deleteDialogConfirm(bool left);

// The one-at-a-time rules of the delete flow: one confirmation on screen across all cards, one
// running deletion per group (its card shows busy).
class DeleteFlowGuard {
public:
    // Step 1-2: false (stop) while a confirmation is on screen or this group's deletion runs.
    bool beginConfirmation(const QString& storageId);
    // Step 3: the confirmation is off screen (answered, dismissed or failed to show).
    void endConfirmation() { confirming_ = false; }
    // Step 6: the deletion starts; step 8: it ended (success or failure).
    void beginDeletion(const QString& storageId) { running_.insert(storageId); }
    void endDeletion(const QString& storageId) { running_.erase(storageId); }

    bool confirming() const { return confirming_; }
    bool busy(const QString& storageId) const { return running_.contains(storageId); }

private:
    bool confirming_ = false;
    std::set<QString> running_;
};

// The notification check: the index in `groupIds` (the ids of `groups`, in order) of the group to
// open, none while an opening runs, before start-up ends, unconfigured, without a waiting
// request or when the group is not (yet) listed.
struct NotificationCheck {
    bool opening = false;
    bool ready = false;
    QString server;
    QString displayName;
    std::optional<QString> pendingOpenGroupId;
};
std::optional<std::size_t> notificationGroupToOpen(const NotificationCheck& check,
                                                   std::span<const QString> groupIds);

// The open flow's end: close the active group only when it is still the one this flow opened.
bool closeAfterChat(const std::optional<QString>& activeStorageId, const QString& storageId);

// The swipe-to-delete control of a card. v is the slide value, 0 closed, 1 the delete action
// fully revealed; a target is where v animates to (0 or 1). While busy no gesture applies.
struct SwipeDelete {
    static constexpr double kActionWidth = 88.0;   // logical pixels; the card moves 88 × v left
    static constexpr double kFlingSpeed = 350.0;   // logical pixels per second; above it, flings
    static constexpr double kOpenFraction = 0.4;   // slow release: open at v >= 0.4
    static constexpr double kActionShownAt = 0.5;  // the action takes input from v >= 0.5
    static constexpr double kScrollMinimum = 2.0;  // logical pixels of one scroll step
    static constexpr std::chrono::milliseconds kSettle{180};  // ease-out cubic

    // v after a horizontal drag of dx (negative: to the left, which opens), held in [0, 1].
    static double dragged(double v, double dx);
    // Release with horizontal velocity vx (negative: to the left): a fling above the speed opens
    // to the left and closes to the right; a slower release opens from kOpenFraction.
    static std::optional<double> afterDragEnd(double v, double vx, bool busy);
    static std::optional<double> afterDragCancel(double v, bool busy);
    // A tap anywhere on the control closes it while it is open; none: the tap goes to the card.
    static std::optional<double> afterTap(double v, bool busy);
    static std::optional<double> afterSecondaryClick(bool busy);
    // One scroll step, dx positive when it scrolls the content to the right (the QML side negates
    // a wheel's angle or pixel delta): claimed (a target) when |dx| > |dy| and |dx| >= 2.
    static std::optional<double> afterScroll(double dx, double dy, bool busy);

    // The card's shift to the left, in logical pixels.
    static double cardShift(double v) { return kActionWidth * v; }
    static bool cardTakesPointer(double v, bool busy) { return v <= 0.0 && !busy; }
    // The delete action takes pointer input and is shown to assistive technology.
    static bool actionReachable(double v, bool busy) { return v >= kActionShownAt && !busy; }
    static std::chrono::milliseconds settleDuration(bool reducedAnimations) {
        return reducedAnimations ? std::chrono::milliseconds{0} : kSettle;
    }
};

}  // namespace lumavine
