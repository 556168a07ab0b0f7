// ChatListFollower: the scroll geometry of the chat screen's message list, without a window. It
// keeps the list at its newest message while the user is at the bottom (following), brings a quoted
// or notified message into view and highlights it (locating), and tells the engine which chat is on
// screen and which messages the user has seen (visibility reports, for read receipts and clearing
// the notification).
//
// Positions come from the model, not from the view: every row of the ChatMessageModel has a height
// (the one its delegate measured, kept per message id, or `estimatedRowHeight`), and a row's top is
// the sum of the heights above it. `offset` is the distance of the viewport's top from the top of
// the first row. A row counts as built (its delegate exists and was measured) when it has a
// measured height and lies within `cacheBuffer` of the viewport, as a lazily built list keeps them.
// When rows change above the viewport, or a row above it is measured again, the offset moves with
// them so the rows on screen stay where they are; a new message while the user reads history does
// not move the list.
//
// Time passes only through `advance` (one call per frame, with the milliseconds since the last):
// the scroll animations, the follow and locate tasks (which wait frame by frame) and the highlight
// timer all move there, and a scheduled visibility scan runs there. `needsFrames` says when frames
// are wanted.
//
//     ChatListFollower {                         // QML, with a ListView `list` (see
//         id: follower                           // tests/app/ui/quick/tst_chat_list.qml)
//         model: messages; engine: ctx.engine
//         viewportHeight: list.height; spacing: list.spacing; bottomPadding: list.bottomMargin
//         reducedMotion: ...; chatVisible: <app active, route current, screen visible>
//         onOffsetChanged: if (!list.moving && anchorRow >= 0) {
//             list.positionViewAtIndex(anchorRow, ListView.Beginning); list.contentY += anchorDelta
//             }
//     }
//     FrameAnimation { running: follower.needsFrames; onTriggered: follower.advance(frameTime *
//     1000) }
//     // delegate: Component.onCompleted and onHeightChanged: follower.setRowHeight(messageId,
//     height)
//     // list: onMovementStarted: follower.userScrollStarted(); onMovementEnded:
//     ...userScrollEnded()
//     //       onContentYChanged: if (moving) follower.userScrollToAnchor(row, delta), the row at
//     the
//     //       viewport's top (indexAt) and how far the viewport's top is below that delegate's y
//     // composer: var g = follower.beginSendScroll(); ... follower.scheduleLatestScroll(sid, g)
//     // reply preview: follower.openReply(messageId, storageId); bubble: highlighted:
//     //       follower.highlightedId === model.messageId
//
// Reports go to `engine` (setChatVisibility, markMessagesVisible) and are announced by the signals
// of the same names. Main thread only.
#pragma once

#include <QtQmlIntegration/qqmlintegration.h>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>
#include <vector>

#include "app/ui/chat_engine_adapter.h"
#include "app/ui/chat_message_model.h"

namespace lumavine {

class ChatListFollower : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // ---- inputs ----
    Q_PROPERTY(lumavine::ChatMessageModel* model READ model WRITE setModel NOTIFY modelChanged)
    Q_PROPERTY(lumavine::ChatEngineAdapter* engine READ engine WRITE setEngine NOTIFY engineChanged)
    Q_PROPERTY(
        double viewportHeight READ viewportHeight WRITE setViewportHeight NOTIFY geometryChanged)
    // The height of a row not measured yet.
    Q_PROPERTY(double estimatedRowHeight READ estimatedRowHeight WRITE setEstimatedRowHeight NOTIFY
                   geometryChanged)
    // Space between two rows, and above the first and below the last.
    Q_PROPERTY(double spacing READ spacing WRITE setSpacing NOTIFY geometryChanged)
    Q_PROPERTY(double topPadding READ topPadding WRITE setTopPadding NOTIFY geometryChanged)
    // (The bottom padding should not exceed the 20-pixel gap that following leaves under the last
    // row, or following never counts the list as resting at the bottom; 20 by default.)
    Q_PROPERTY(
        double bottomPadding READ bottomPadding WRITE setBottomPadding NOTIFY geometryChanged)
    // How far beyond the viewport delegates are kept built; negative: one viewport height.
    Q_PROPERTY(double cacheBuffer READ cacheBuffer WRITE setCacheBuffer NOTIFY geometryChanged)
    // The screen is shown: the app is active, its route is the current one, it is not hidden.
    Q_PROPERTY(bool chatVisible READ chatVisible WRITE setChatVisible NOTIFY chatVisibleChanged)
    // The platform asks for reduced animations: scrolls jump instead of animating.
    Q_PROPERTY(
        bool reducedMotion READ reducedMotion WRITE setReducedMotion NOTIFY reducedMotionChanged)
    // ---- geometry ----
    Q_PROPERTY(double offset READ offset NOTIFY offsetChanged)
    Q_PROPERTY(double contentHeight READ contentHeight NOTIFY geometryChanged)
    Q_PROPERTY(double maxOffset READ maxOffset NOTIFY geometryChanged)
    // The row under the viewport's top and how far the viewport's top is below that row's top.
    Q_PROPERTY(int anchorRow READ anchorRow NOTIFY offsetChanged)
    Q_PROPERTY(double anchorDelta READ anchorDelta NOTIFY offsetChanged)
    // Rows at least partly inside the viewport (-1 when none).
    Q_PROPERTY(int firstVisibleRow READ firstVisibleRow NOTIFY offsetChanged)
    Q_PROPERTY(int lastVisibleRow READ lastVisibleRow NOTIFY offsetChanged)
    // ---- state ----
    Q_PROPERTY(bool followLatest READ followLatest NOTIFY stateChanged)
    Q_PROPERTY(bool followArmed READ followArmed NOTIFY stateChanged)
    Q_PROPERTY(bool dragging READ dragging NOTIFY stateChanged)
    Q_PROPERTY(int scrollGeneration READ scrollGeneration NOTIFY stateChanged)
    // A follow task runs.
    Q_PROPERTY(bool following READ following NOTIFY stateChanged)
    // The message that a locate task brings into view; empty when none.
    Q_PROPERTY(QString locationTarget READ locationTarget NOTIFY stateChanged)
    // The located message, drawn highlighted for 1.4 s; empty when none.
    Q_PROPERTY(QString highlightedId READ highlightedId NOTIFY highlightedIdChanged)
    // A task, an animation, the highlight timer or a scan waits for frames.
    Q_PROPERTY(bool needsFrames READ needsFrames NOTIFY needsFramesChanged)
public:
    // How long the scrolls take (ms) and where a located message is placed.
    static constexpr double kFollowNearMs = 130;
    static constexpr double kFollowFarMs = 220;
    static constexpr double kEnsureVisibleMs = 320;
    static constexpr double kLocateStepMs = 280;
    static constexpr double kHighlightMs = 1400;
    static constexpr double kLocateAlignment = 0.35;
    static constexpr double kTailGap = 20;  // the last bubble's bottom above the viewport's bottom
    static constexpr int kFollowFrames = 40;
    static constexpr int kLocateSteps = 24;
    static constexpr double kResumeTolerance = 48;  // releasing this near the bottom follows again

    explicit ChatListFollower(QObject* parent = nullptr);
    // Cancels locating (without a scroll) and reports the reported chat hidden.
    ~ChatListFollower() override;

    ChatMessageModel* model() const { return model_; }
    void setModel(ChatMessageModel* model);
    ChatEngineAdapter* engine() const { return engine_; }
    void setEngine(ChatEngineAdapter* engine);
    double viewportHeight() const { return viewportHeight_; }
    void setViewportHeight(double height);
    double estimatedRowHeight() const { return estimatedRowHeight_; }
    void setEstimatedRowHeight(double height);
    double spacing() const { return spacing_; }
    void setSpacing(double spacing);
    double topPadding() const { return topPadding_; }
    void setTopPadding(double padding);
    double bottomPadding() const { return bottomPadding_; }
    void setBottomPadding(double padding);
    double cacheBuffer() const { return cacheBuffer_; }
    void setCacheBuffer(double buffer);
    bool chatVisible() const { return chatVisible_; }
    void setChatVisible(bool visible);
    bool reducedMotion() const { return reducedMotion_; }
    void setReducedMotion(bool reduced);

    double offset() const { return offset_; }
    double contentHeight() const;
    double maxOffset() const;
    int anchorRow() const;
    double anchorDelta() const;
    int firstVisibleRow() const;
    int lastVisibleRow() const;

    bool followLatest() const { return followLatest_; }
    bool followArmed() const { return followArmed_; }
    bool dragging() const { return dragging_; }
    int scrollGeneration() const { return generation_; }
    bool following() const { return runningFollow_.has_value(); }
    QString locationTarget() const { return locationTarget_; }
    QString highlightedId() const { return highlightedId_; }
    bool needsFrames() const;

    // ---- rows ----
    // The delegate of `messageId` measured this height (kept while the message is loaded).
    Q_INVOKABLE void setRowHeight(const QString& messageId, double height);
    Q_INVOKABLE double rowTop(int row) const;
    Q_INVOKABLE double rowHeight(int row) const;
    Q_INVOKABLE bool isMeasured(const QString& messageId) const;
    // The delegate of the row exists and was measured.
    Q_INVOKABLE bool isBuilt(int row) const;
    // The row at content position `y` (clamped into the list), -1 without rows.
    Q_INVOKABLE int rowAt(double y) const;

    // ---- the user's scrolling ----
    // A drag or flick starts: locating ends (the scroll goes on), following stops.
    Q_INVOKABLE void userScrollStarted();
    // It ended: following resumes when the list rests within 48 pixels of the bottom.
    Q_INVOKABLE void userScrollEnded();
    // The user moved the list to this offset (clamped) or so that the viewport's top is `delta`
    // below the top of `row`.
    Q_INVOKABLE void userScrollTo(double offset);
    Q_INVOKABLE void userScrollToAnchor(int row, double delta);
    // The keyboard's focus reached a control of `row`: the least scroll that shows the row whole
    // (its top when it is taller than the viewport), as the user's own move.
    Q_INVOKABLE void revealRow(int row);

    // ---- following ----
    // At the start of every send: ends any scroll task, follows again; returns the generation to
    // hand to scheduleLatestScroll when the send has ended.
    Q_INVOKABLE int beginSendScroll();
    // Starts following the newest message of `storageId` when nothing forbids it (see
    // canFollowLatest) and no follow of this generation runs.
    Q_INVOKABLE void scheduleLatestScroll(const QString& storageId, int generation);
    Q_INVOKABLE bool canFollowLatest(const QString& storageId, int generation) const;
    // The bottom of the last built row from the top of the viewport; none when the last row is not
    // built or there are no rows.
    std::optional<double> actualTailBottom() const;
    // The last row is built and its bottom is inside the viewport, and at most `tolerance` of the
    // content lies below the viewport.
    Q_INVOKABLE bool atActualBottom(double tolerance = 1.0) const;

    // ---- locating ----
    // Brings `messageId` of `storageId` into view and highlights it; false (nothing happens) when
    // the chat is hidden, another group is open or the message is not loaded (deleted).
    Q_INVOKABLE bool openReply(const QString& messageId, const QString& storageId);
    // Ends every scroll task (`stopScroll`: also a running scroll animation) and the highlight.
    Q_INVOKABLE void cancelMessageLocation(bool stopScroll = true);

    // ---- visibility ----
    // The chat counts as shown (chatVisible and a model).
    Q_INVOKABLE bool chatIsVisible() const;
    // Queues one visibility scan for the next frame (however often it is called before).
    Q_INVOKABLE void scheduleVisibleMessages();

    // ---- frames ----
    // One frame, `elapsedMs` after the last: animations move, then the scan and the tasks run.
    Q_INVOKABLE void advance(double elapsedMs);

signals:
    void modelChanged();
    void engineChanged();
    void geometryChanged();
    void offsetChanged();
    void chatVisibleChanged();
    void reducedMotionChanged();
    void stateChanged();
    void highlightedIdChanged();
    void needsFramesChanged();
    // What was reported to the engine.
    void chatVisibilityReported(const QString& storageId, bool visible);
    void messagesSeen(const QString& storageId, const QStringList& messageIds);

private:
    struct Animation {
        double from = 0;
        double to = 0;
        double durationMs = 0;
        double elapsedMs = 0;
        bool easeInOut = false;  // else ease-out
    };
    struct FollowTask {
        int generation = 0;
        QString storageId;
        int framesLeft = kFollowFrames;
        int stableFrames = 0;
        QString lastId;
        double lastMax = -1;
        double lastViewport = -1;
        bool waitingForAnimation = false;
        bool remembered = false;
    };
    struct LocateTask {
        int generation = 0;
        QString storageId;
        QString messageId;
        int stepsLeft = kLocateSteps;
        std::optional<double> above;
        std::optional<double> below;
        bool waitingForAnimation = false;
        bool finalScroll = false;  // the ensure-visible scroll runs; highlight when it ends
    };
    struct Anchor {
        QString messageId;
        double delta = 0;
    };

    void modelRowsChanged();
    void modelGroupChanged();
    // `fromRow`: the first row whose top or height may have changed (the rows above keep their
    // tops, so a new message at the end costs no walk over the whole list).
    void geometryMaybeChanged(const std::vector<Anchor>& keep, int fromRow = 0);
    std::vector<Anchor> captureAnchors() const;
    const std::vector<double>& tops() const;
    std::pair<int, int> builtRange() const;
    void setOffsetInternal(double offset);
    void scrollTo(double target, double durationMs, bool easeInOut);
    void stopAnimation();
    void stepFollow();
    void stepLocate();
    void endFollow();
    void endLocate();
    void runVisibilityScan();
    void reportVisibility(const QString& storageId, bool visible);
    void setFollowLatest(bool on);
    void emitNeedsFrames();
    QString activeStorageId() const;
    bool locationIsCurrent(const LocateTask& task) const;
    double builtTop() const;
    double builtBottom() const;

    QPointer<ChatMessageModel> model_;
    QPointer<ChatEngineAdapter> engine_;
    QList<QMetaObject::Connection> modelConnections_;
    double viewportHeight_ = 0;
    double estimatedRowHeight_ = 120;
    double spacing_ = 0;
    double topPadding_ = 0;
    double bottomPadding_ = kTailGap;
    double cacheBuffer_ = -1;
    bool chatVisible_ = true;
    bool reducedMotion_ = false;

    QHash<QString, double> measured_;  // message id -> measured height
    double offset_ = 0;
    // The rows on screen with their distance from the viewport's top, taken before the model
    // changes so that the first of them that survives stays where it was.
    std::vector<Anchor> anchors_;
    bool anchorsTaken_ = false;
    mutable std::vector<double> tops_;  // row tops, and the content height at the end
    mutable bool topsValid_ = false;
    mutable int topsKept_ = 0;  // leading rows whose tops in tops_ still hold

    bool followLatest_ = true;
    bool followArmed_ = false;
    bool dragging_ = false;
    int generation_ = 0;
    std::optional<int> runningFollow_;
    QString locationTarget_;
    QString highlightedId_;
    double highlightLeftMs_ = -1;  // < 0: no highlight timer
    int highlightGeneration_ = 0;
    bool scanScheduled_ = false;
    std::optional<QString> reportedStorageId_;
    QString currentStorageId_;  // the group whose rows are shown
    int lastCount_ = -1;
    QString lastId_;

    std::optional<Animation> animation_;
    std::optional<FollowTask> follow_;
    std::optional<LocateTask> locate_;
    bool lastNeedsFrames_ = false;
};

}  // namespace lumavine
