/*
 * Computes the scroll offset of a chat list from row heights, keeps the reader's place when rows
 * change, follows the newest message and scrolls to quoted ones. Heights are measured ones where
 * known and an estimate elsewhere, and tops() sums them into row positions. Setters and model
 * signals capture anchors, change the geometry and restore the offset from those anchors. Movement
 * happens in advance(), which has to be called for each frame while needsFrames() is true: it
 * steps the animation, the follow task, the locate task, the highlight and the visibility scan. A
 * shared generation number ties tasks to the moment they began, and cancelMessageLocation raises
 * it to make them outdated.
 */
#include "app/ui/chat_list_follower.h"

#include <algorithm>
#include <cmath>

#include "app/ui/motion.h"

namespace lumavine {

namespace {

// The visible height a row needs to count as seen: 48 for a row of 96 or more, else half of it.
double requiredVisibleHeight(double height) {
    // The two rules meet at 96, where half is also 48. A row of height 0 needs 0, which the scan
    // treats as not seen.
    return height >= 96 ? 48 : height / 2;
}

}  // namespace

ChatListFollower::ChatListFollower(QObject* parent) : QObject(parent) {
    scheduleVisibleMessages();
}

ChatListFollower::~ChatListFollower() {
    // Quietly: nothing listens any more.
    ++generation_;
    // Goes straight to the engine, because reportVisibility would also emit a signal.
    if (reportedStorageId_ && engine_) engine_->setChatVisibility(*reportedStorageId_, false);
}

// ---- inputs ----

void ChatListFollower::setModel(ChatMessageModel* model) {
    // Swaps the model while keeping the reader's place. The anchors are captured from the old
    // model's rows and looked up by message id in the new one, so a message present in both stays
    // where it was on screen.
    if (model_ == model) return;
    for (const QMetaObject::Connection& c : modelConnections_) disconnect(c);
    modelConnections_.clear();
    const std::vector<Anchor> keep = captureAnchors();
    model_ = model;
    if (model_) {
        auto take = [this] {
            // The first announcement of a change wins: its anchors describe the rows before
            // anything moved.
            if (anchorsTaken_) return;
            anchors_ = captureAnchors();
            anchorsTaken_ = true;
        };
        auto apply = [this](int fromRow) {
            // The members are emptied before the geometry is updated, so that a further model
            // change set off by its signals can take anchors of its own.
            const std::vector<Anchor> keepRows = std::move(anchors_);
            anchors_.clear();
            anchorsTaken_ = false;
            geometryMaybeChanged(keepRows, fromRow);
        };
        auto applyRows = [apply](const QModelIndex&, int first, int) { apply(first); };
        auto applyMove = [apply](const QModelIndex&, int first, int, const QModelIndex&, int to) {
            // Positions are unchanged only above the higher end of the move: moving row 5 to row 2
            // affects rows from 2 on, and moving row 2 to row 5 does so too.
            apply(std::min(first, to));
        };
        auto applyAll = [apply] { apply(0); };
        // The "about to" signals capture and the completed ones apply, since the old positions can
        // no longer be computed once the rows have changed. A data change asks for a scan alone; a
        // new height comes through setRowHeight.
        modelConnections_ = {
            connect(model_, &QAbstractItemModel::rowsAboutToBeInserted, this, take),
            connect(model_, &QAbstractItemModel::rowsAboutToBeRemoved, this, take),
            connect(model_, &QAbstractItemModel::rowsAboutToBeMoved, this, take),
            connect(model_, &QAbstractItemModel::modelAboutToBeReset, this, take),
            connect(model_, &QAbstractItemModel::layoutAboutToBeChanged, this, take),
            connect(model_, &QAbstractItemModel::rowsInserted, this, applyRows),
            connect(model_, &QAbstractItemModel::rowsRemoved, this, applyRows),
            connect(model_, &QAbstractItemModel::rowsMoved, this, applyMove),
            connect(model_, &QAbstractItemModel::modelReset, this, applyAll),
            connect(model_, &QAbstractItemModel::layoutChanged, this, applyAll),
            connect(model_, &ChatMessageModel::storageIdChanged, this,
                    &ChatListFollower::modelGroupChanged),
            connect(model_, &ChatMessageModel::countChanged, this,
                    &ChatListFollower::modelRowsChanged),
            connect(model_, &QAbstractItemModel::dataChanged, this,
                    &ChatListFollower::scheduleVisibleMessages),
        };
    }
    geometryMaybeChanged(keep);
    modelGroupChanged();
    modelRowsChanged();
    emit modelChanged();
}

void ChatListFollower::setEngine(ChatEngineAdapter* engine) {
    if (engine_ == engine) return;
    engine_ = engine;
    scheduleVisibleMessages();
    emit engineChanged();
}

void ChatListFollower::setViewportHeight(double height) {
    height = std::max(0.0, height);
    if (viewportHeight_ == height) return;
    // Captured before the field changes, as the anchors must describe the old layout. The setters
    // below keep the same order for the same reason.
    const std::vector<Anchor> keep = captureAnchors();
    viewportHeight_ = height;
    geometryMaybeChanged(keep);
}

void ChatListFollower::setEstimatedRowHeight(double height) {
    // At least 1, so that rows not measured yet do not all share one top.
    height = std::max(1.0, height);
    if (estimatedRowHeight_ == height) return;
    const std::vector<Anchor> keep = captureAnchors();
    estimatedRowHeight_ = height;
    geometryMaybeChanged(keep);
}

void ChatListFollower::setSpacing(double spacing) {
    spacing = std::max(0.0, spacing);
    if (spacing_ == spacing) return;
    const std::vector<Anchor> keep = captureAnchors();
    spacing_ = spacing;
    geometryMaybeChanged(keep);
}

void ChatListFollower::setTopPadding(double padding) {
    padding = std::max(0.0, padding);
    if (topPadding_ == padding) return;
    const std::vector<Anchor> keep = captureAnchors();
    topPadding_ = padding;
    geometryMaybeChanged(keep);
}

void ChatListFollower::setBottomPadding(double padding) {
    padding = std::max(0.0, padding);
    if (bottomPadding_ == padding) return;
    const std::vector<Anchor> keep = captureAnchors();
    bottomPadding_ = padding;
    geometryMaybeChanged(keep);
}

void ChatListFollower::setCacheBuffer(double buffer) {
    if (cacheBuffer_ == buffer) return;
    cacheBuffer_ = buffer;
    // The rows keep their places, but builtRange() depends on the buffer.
    emit geometryChanged();
    scheduleVisibleMessages();
}

void ChatListFollower::setChatVisible(bool visible) {
    if (chatVisible_ == visible) return;
    chatVisible_ = visible;
    if (!visible && reportedStorageId_) {
        // Reported at once instead of waiting for the scan at the next frame. The cancellation
        // then disarms following but leaves followLatest_ as it is, which is what the branch for
        // showing the chat again relies on.
        reportVisibility(*reportedStorageId_, false);
        cancelMessageLocation(true);
    }
    if (visible && followLatest_ && !dragging_) {
        // What arrived while the chat was hidden lies below the viewport: a chat that was
        // following catches up with it (one the user scrolled away from stays where it is).
        if (!followArmed_) {
            followArmed_ = true;
            emit stateChanged();
        }
        scheduleLatestScroll(activeStorageId(), generation_);
    }
    scheduleVisibleMessages();
    emit chatVisibleChanged();
}

void ChatListFollower::setReducedMotion(bool reduced) {
    if (reducedMotion_ == reduced) return;
    reducedMotion_ = reduced;
    emit reducedMotionChanged();
}

// ---- geometry ----

const std::vector<double>& ChatListFollower::tops() const {
    // Gives the top of each row plus one last entry, the content height. With top padding 8,
    // heights 100 and 50, spacing 4 and bottom padding 10 the result is 8, 112 and 172. Without
    // rows the single entry is the sum of both paddings.
    if (topsValid_) return tops_;
    const int rows = model_ ? model_->count() : 0;
    // From the last row that kept its top (the spacing below it may have changed), else from the
    // start.
    int start = std::max(0, std::min(topsKept_, rows) - 1);
    // The last entry of the old array is a content height and not a row's top, so it cannot serve
    // as a starting point.
    if (start >= int(tops_.size()) - 1) start = 0;
    // Row 0 starts from the padding itself rather than its stored top, so a changed padding takes
    // effect.
    double y = start == 0 ? topPadding_ : tops_[size_t(start)];
    tops_.resize(size_t(rows) + 1);
    for (int row = start; row < rows; ++row) {
        tops_[size_t(row)] = y;
        y += rowHeight(row) + (row + 1 < rows ? spacing_ : 0.0);
    }
    tops_[size_t(rows)] = y + bottomPadding_;
    topsValid_ = true;
    topsKept_ = rows;
    return tops_;
}

double ChatListFollower::contentHeight() const {
    return tops().back();
}

double ChatListFollower::maxOffset() const {
    return std::max(0.0, contentHeight() - viewportHeight_);
}

double ChatListFollower::rowTop(int row) const {
    const std::vector<double>& t = tops();
    // The last entry is no row, so its index gives 0 like one out of range.
    if (row < 0 || row + 1 >= int(t.size())) return 0;
    return t[size_t(row)];
}

double ChatListFollower::rowHeight(int row) const {
    if (!model_ || row < 0 || row >= model_->count()) return 0;
    return measured_.value(model_->messageIdAt(row), estimatedRowHeight_);
}

bool ChatListFollower::isMeasured(const QString& messageId) const {
    return measured_.contains(messageId);
}

// Gives -1 only without rows; otherwise the result is clamped to a real row. With tops 8 and 112,
// y = 111 gives row 0, y = 112 gives row 1, and y = 0, in the top padding, gives row 0.
int ChatListFollower::rowAt(double y) const {
    const std::vector<double>& t = tops();
    const int rows = int(t.size()) - 1;
    if (rows <= 0) return -1;
    // The last row whose top is at or above y (the spacing below a row belongs to it).
    const auto it = std::upper_bound(t.begin(), t.begin() + rows, y);
    return std::clamp(int(it - t.begin()) - 1, 0, rows - 1);
}

// The rows within the viewport and the buffer on either side; a negative buffer means one viewport
// height. At offset 1000 with a viewport of 600 that covers 400 to 2200. The empty range {0, -1}
// makes a loop from first to last run zero times.
std::pair<int, int> ChatListFollower::builtRange() const {
    if (!model_ || model_->count() == 0 || viewportHeight_ <= 0) return {0, -1};
    const double cache = cacheBuffer_ < 0 ? viewportHeight_ : cacheBuffer_;
    return {rowAt(offset_ - cache), rowAt(offset_ + viewportHeight_ + cache)};
}

// A measured height outlives a row's time in the range, so both conditions are needed.
bool ChatListFollower::isBuilt(int row) const {
    if (!model_ || !measured_.contains(model_->messageIdAt(row))) return false;
    const auto [first, last] = builtRange();
    return row >= first && row <= last;
}

int ChatListFollower::anchorRow() const {
    return viewportHeight_ > 0 ? rowAt(offset_) : -1;
}

double ChatListFollower::anchorDelta() const {
    const int row = anchorRow();
    return row < 0 ? 0.0 : offset_ - rowTop(row);
}

int ChatListFollower::firstVisibleRow() const {
    return anchorRow();
}

int ChatListFollower::lastVisibleRow() const {
    if (viewportHeight_ <= 0) return -1;
    // The small step back leaves out a row that begins exactly at the lower edge and shows
    // nothing.
    return rowAt(offset_ + viewportHeight_ - 0.001);
}

// Captures the rows on screen and one beyond, not just the top one, so that another row can hold
// the place if the first is removed. Each delta is the distance from the row's top down to the
// offset.
std::vector<ChatListFollower::Anchor> ChatListFollower::captureAnchors() const {
    std::vector<Anchor> anchors;
    if (!model_ || model_->count() == 0) return anchors;
    const int first = std::max(0, rowAt(offset_));
    const int last = std::min(model_->count() - 1, rowAt(offset_ + viewportHeight_) + 1);
    for (int row = first; row <= last; ++row) {
        anchors.push_back({model_->messageIdAt(row), offset_ - rowTop(row)});
    }
    return anchors;
}

// Recomputes positions after a change and restores the reader's place from the first anchor whose
// message still exists. If 200 is inserted above a row with top 500 and delta 30, its top becomes
// 700 and the offset goes from 530 to 730. With no anchor left, the old offset is kept within the
// new limits.
void ChatListFollower::geometryMaybeChanged(const std::vector<Anchor>& keep, int fromRow) {
    const double heightBefore = topsValid_ ? tops_.back() : -1;
    const double maxBefore = topsValid_ ? std::max(0.0, heightBefore - viewportHeight_) : -1;
    topsValid_ = false;
    // Never raised here, so that a later change further down cannot bring back tops an earlier one
    // made stale.
    topsKept_ = std::clamp(fromRow, 0, topsKept_);
    double target = offset_;
    for (const Anchor& anchor : keep) {
        const int row = model_ ? model_->rowOf(anchor.messageId) : -1;
        if (row < 0) continue;
        target = rowTop(row) + anchor.delta;
        break;
    }
    if (animation_) {
        // A running scroll moves with the rows it was aimed at.
        animation_->from += target - offset_;
        animation_->to += target - offset_;
    }
    setOffsetInternal(target);
    emit geometryChanged();
    // Sent even when the number is the same, since another row may now lie at that offset.
    emit offsetChanged();
    scheduleVisibleMessages();
    if (contentHeight() != heightBefore || maxOffset() != maxBefore) {
        // Does nothing if a follow of this generation is already running, so repeated measurements
        // do not restart it.
        scheduleLatestScroll(activeStorageId(), generation_);
    }
}

void ChatListFollower::setOffsetInternal(double offset) {
    offset = std::clamp(offset, 0.0, maxOffset());
    if (offset == offset_) return;
    offset_ = offset;
    emit offsetChanged();
    scheduleVisibleMessages();
}

void ChatListFollower::setRowHeight(const QString& messageId, double height) {
    if (!model_ || !std::isfinite(height) || height < 0) return;
    const int row = model_->rowOf(messageId);
    // Valid heights are 0 or more, so -1 stands for "not measured" and cannot equal one. Ids the
    // model does not have are not stored.
    if (measured_.value(messageId, -1) == height || row < 0) return;
    const std::vector<Anchor> keep = captureAnchors();
    measured_.insert(messageId, height);
    geometryMaybeChanged(keep, row);
}

// ---- the user's scrolling ----

void ChatListFollower::userScrollStarted() {
    cancelMessageLocation(false);
    // The user's drag takes the list over from a running scroll.
    stopAnimation();
    dragging_ = true;
    setFollowLatest(false);
    emit stateChanged();
}

void ChatListFollower::userScrollEnded() {
    // beginSendScroll ends a drag by itself; the late end of that drag must not switch following
    // off again.
    if (!dragging_) return;
    dragging_ = false;
    // Following resumes only close to the bottom. It is not armed here, so the list stays still
    // until new rows, showing the chat again or a send arms it.
    setFollowLatest(atActualBottom(kResumeTolerance));
    emit stateChanged();
}

void ChatListFollower::userScrollTo(double offset) {
    stopAnimation();
    setOffsetInternal(offset);
}

void ChatListFollower::userScrollToAnchor(int row, double delta) {
    if (!model_ || row < 0 || row >= model_->count()) return;
    userScrollTo(rowTop(row) + delta);
}

// Scrolls as little as possible to show the row with its spacing. For top 1000, height 80, spacing
// 8, offset 500 and viewport 400, the lower edge 1088 gives offset 688. The check of the upper
// edge comes second, so a row taller than the viewport shows its top.
void ChatListFollower::revealRow(int row) {
    if (!model_ || row < 0 || row >= model_->count() || viewportHeight_ <= 0) return;
    const double top = rowTop(row) - spacing_;
    const double bottom = rowTop(row) + rowHeight(row) + spacing_;
    double target = offset_;
    if (bottom > offset_ + viewportHeight_) target = bottom - viewportHeight_;
    if (top < target) target = top;
    if (std::abs(std::clamp(target, 0.0, maxOffset()) - offset_) < 0.5) return;
    // Done as a complete user scroll, so it cancels running tasks and following is decided anew
    // from where the list ends up.
    userScrollStarted();
    userScrollTo(target);
    userScrollEnded();
}

// ---- following ----

int ChatListFollower::beginSendScroll() {
    // Comes first because it disarms following and raises the generation; the number returned must
    // be the new one.
    cancelMessageLocation(true);
    dragging_ = false;
    followLatest_ = true;
    followArmed_ = true;
    emit stateChanged();
    return generation_;
}

// followLatest_ says that the reader wants the newest message, followArmed_ that there is a reason
// to scroll now. A drag or a search for a quoted message holds following back, and an older
// generation or another chat rules it out.
bool ChatListFollower::canFollowLatest(const QString& storageId, int generation) const {
    return generation == generation_ && followLatest_ && followArmed_ && !dragging_ &&
           locationTarget_.isEmpty() && chatIsVisible() && !storageId.isEmpty() &&
           activeStorageId() == storageId;
}

void ChatListFollower::scheduleLatestScroll(const QString& storageId, int generation) {
    if (!canFollowLatest(storageId, generation) || runningFollow_ == generation) return;
    runningFollow_ = generation;
    follow_ = FollowTask{};
    follow_->generation = generation;
    follow_->storageId = storageId;
    emit stateChanged();
    emitNeedsFrames();
}

// The lower edge of the last row, measured from the top of the viewport. Empty while that row is
// not built, since its place would rest on an estimate.
std::optional<double> ChatListFollower::actualTailBottom() const {
    if (!model_ || model_->count() == 0 || viewportHeight_ <= 0) return std::nullopt;
    const int last = model_->count() - 1;
    if (!isBuilt(last)) return std::nullopt;
    return rowTop(last) + rowHeight(last) - offset_;
}

bool ChatListFollower::atActualBottom(double tolerance) const {
    const std::optional<double> tail = actualTailBottom();
    if (!tail) return false;
    // Both parts count: the last row's end must be in view, and the offset must also be near its
    // maximum, which includes the bottom padding.
    return *tail <= viewportHeight_ + tolerance && maxOffset() - offset_ <= tolerance;
}

// One step per frame towards the bottom. Heights can still change as rows are measured, so the
// task ends only after two frames in a row found the bottom reached and the last id, the maximum
// and the viewport unchanged, or when its frames run out. Frames spent waiting for an animation
// are not counted.
void ChatListFollower::stepFollow() {
    if (!follow_) return;
    FollowTask& task = *follow_;
    if (task.generation != generation_) {
        endFollow();
        return;
    }
    if (task.waitingForAnimation) {
        if (animation_) return;
        task.waitingForAnimation = false;
        task.lastId = model_ ? model_->lastMessageId() : QString();
        task.lastMax = maxOffset();
        task.lastViewport = viewportHeight_;
        task.remembered = true;
        return;  // the next frame goes on
    }
    if (task.framesLeft-- <= 0 || !canFollowLatest(task.storageId, task.generation) || !model_) {
        endFollow();
        return;
    }
    // This frame has been counted already, so a list that never gets a height does not keep the
    // task alive.
    if (viewportHeight_ <= 0) return;  // the extents are not known yet
    const QString lastId = model_->lastMessageId();
    if (lastId.isEmpty()) {
        endFollow();
        return;
    }
    const std::optional<double> tail = actualTailBottom();
    const double max = maxOffset();
    if (atActualBottom(1.0) && task.remembered && lastId == task.lastId && max == task.lastMax &&
        viewportHeight_ == task.lastViewport) {
        if (++task.stableFrames >= 2) {
            endFollow();
            return;
        }
    } else {
        task.stableFrames = 0;
    }
    // With the last row built, the aim is its real end plus the gap: offset 1000, tail 700 and
    // viewport 600 give 1100 plus kTailGap, at most max. Otherwise the aim is the estimated
    // maximum, and later frames correct it.
    const double target =
        std::clamp(tail ? offset_ + *tail + kTailGap - viewportHeight_ : max, 0.0, max);
    if (std::abs(target - offset_) > 0.5) {
        if (reducedMotion_) {
            stopAnimation();
            setOffsetInternal(target);
        } else {
            scrollTo(target, tail ? kFollowNearMs : kFollowFarMs, false);
            task.waitingForAnimation = true;
            return;
        }
    }
    task.lastId = lastId;
    task.lastMax = max;
    task.lastViewport = viewportHeight_;
    task.remembered = true;
}

void ChatListFollower::endFollow() {
    if (!follow_) return;
    const int generation = follow_->generation;
    follow_.reset();
    // For an outdated task, cancelMessageLocation has already cleared runningFollow_, so there is
    // nothing to announce.
    if (generation == generation_ && runningFollow_) {
        runningFollow_.reset();
        emit stateChanged();
    }
}

// ---- locating ----

bool ChatListFollower::openReply(const QString& messageId, const QString& storageId) {
    if (!chatIsVisible() || !model_ || storageId.isEmpty() || activeStorageId() != storageId ||
        messageId.isEmpty() || model_->rowOf(messageId) < 0) {
        return false;
    }
    cancelMessageLocation(true);
    locationTarget_ = messageId;
    followLatest_ = false;
    locate_ = LocateTask{};
    locate_->generation = generation_;
    locate_->storageId = storageId;
    locate_->messageId = messageId;
    emit stateChanged();
    stepLocate();
    emitNeedsFrames();
    return true;
}

bool ChatListFollower::locationIsCurrent(const LocateTask& task) const {
    return task.generation == generation_ && chatIsVisible() && model_ &&
           activeStorageId() == task.storageId && model_->rowOf(task.messageId) >= 0;
}

// Works in two stages. While the row is not built its place is partly estimated, so the list moves
// near it and looks again; once it is built, a final scroll places it exactly and the highlight
// begins when that scroll is over.
void ChatListFollower::stepLocate() {
    if (!locate_) return;
    LocateTask& task = *locate_;
    if (task.generation != generation_) {
        locate_.reset();  // the cancellation cleared the target
        return;
    }
    if (task.waitingForAnimation) {
        if (animation_) return;
        task.waitingForAnimation = false;
        if (!locationIsCurrent(task)) {
            endLocate();
        } else if (task.finalScroll) {
            highlightedId_ = task.messageId;
            highlightLeftMs_ = kHighlightMs;
            highlightGeneration_ = task.generation;
            emit highlightedIdChanged();
            endLocate();
        }
        return;  // after a step the next frame repeats
    }
    if (task.stepsLeft-- <= 0 || !locationIsCurrent(task) || viewportHeight_ <= 0) {
        endLocate();
        return;
    }
    const int row = model_->rowOf(task.messageId);
    const double max = maxOffset();
    if (isBuilt(row)) {
        // Ensure it is visible, 35 % down the viewport.
        const double target = std::clamp(
            rowTop(row) - kLocateAlignment * (viewportHeight_ - rowHeight(row)), 0.0, max);
        task.finalScroll = true;
        if (reducedMotion_ || std::abs(target - offset_) <= 0.5) {
            stopAnimation();
            setOffsetInternal(target);
            task.waitingForAnimation = true;  // ends at once: highlight now
            // The recursion goes one level deep: finalScroll is set and no animation runs, so the
            // call takes the waiting branch and returns.
            stepLocate();
        } else {
            scrollTo(target, kEnsureVisibleMs, true);
            task.waitingForAnimation = true;
        }
        return;
    }
    // Not built: aim at where the model puts it, remembering on which side it was.
    const auto [first, last] = builtRange();
    if (row < first) task.above = offset_;
    if (row > last) task.below = offset_;
    double target = rowTop(row) - kLocateAlignment * viewportHeight_;
    // Once the row has been missed on both sides, the aim must stay between those two offsets. If
    // it lay above 1000 and below 400, an aim of 1200 is replaced by 700, so wrong estimates
    // cannot send the list back and forth.
    if (task.above && task.below) {
        const double low = std::min(*task.above, *task.below);
        const double high = std::max(*task.above, *task.below);
        if (!(target > low && target < high)) target = (low + high) / 2;
    }
    target = std::clamp(target, 0.0, max);
    if (std::abs(target - offset_) <= 1) {
        // Where it should be, but its delegate has not been measured yet: the next frame.
        return;
    }
    if (reducedMotion_) {
        stopAnimation();
        setOffsetInternal(target);
    } else {
        scrollTo(target, kLocateStepMs, true);
        task.waitingForAnimation = true;
    }
}

void ChatListFollower::endLocate() {
    if (!locate_) return;
    const int generation = locate_->generation;
    locate_.reset();
    // The highlight is left alone here; it ends by its own time or by a cancellation.
    if (generation == generation_ && !locationTarget_.isEmpty()) {
        locationTarget_.clear();
        emit stateChanged();
    }
}

// Ends following, locating and the highlight together. The raised generation outdates the task
// objects, which are removed at their next step, and also the numbers handed out by
// beginSendScroll. followLatest_ is left for the caller to decide.
void ChatListFollower::cancelMessageLocation(bool stopScroll) {
    // Must come before the fields it tests are cleared.
    if (stopScroll && (!locationTarget_.isEmpty() || runningFollow_) && model_) stopAnimation();
    ++generation_;
    runningFollow_.reset();
    followArmed_ = false;
    locationTarget_.clear();
    highlightLeftMs_ = -1;
    if (!highlightedId_.isEmpty()) {
        highlightedId_.clear();
        emit highlightedIdChanged();
    }
    emit stateChanged();
    emitNeedsFrames();
}

// ---- visibility ----

QString ChatListFollower::activeStorageId() const {
    return model_ ? model_->storageId() : QString();
}

bool ChatListFollower::chatIsVisible() const {
    return chatVisible_ && model_;
}

void ChatListFollower::scheduleVisibleMessages() {
    // Many changes within one frame lead to a single scan.
    if (scanScheduled_) return;
    scanScheduled_ = true;
    emitNeedsFrames();
}

void ChatListFollower::reportVisibility(const QString& storageId, bool visible) {
    if (engine_) engine_->setChatVisibility(storageId, visible);
    emit chatVisibilityReported(storageId, visible);
}

void ChatListFollower::runVisibilityScan() {
    // Cleared first, so that a slot called during the scan can ask for another one.
    scanScheduled_ = false;
    const QString active = activeStorageId();
    if (reportedStorageId_ && *reportedStorageId_ != active) {
        reportVisibility(*reportedStorageId_, false);
    }
    if (active.isEmpty()) {
        reportedStorageId_.reset();
        return;
    }
    reportedStorageId_ = active;
    const bool visible = chatIsVisible();
    reportVisibility(active, visible);
    if (!visible || viewportHeight_ <= 0) return;
    const auto [first, last] = builtRange();
    QStringList seen;
    for (int row = first; row <= last; ++row) {
        const QString id = model_->messageIdAt(row);
        // An estimated height is no proof that the message is on screen.
        if (!measured_.contains(id)) continue;
        const double top = rowTop(row);
        const double height = rowHeight(row);
        // The overlap of row and viewport, negative for a row in the buffer. At offset 100 with a
        // viewport of 600, a row from 60 to 160 shows 60 of its 100, above the 48 required, so it
        // is seen.
        const double inside =
            std::min(top + height, offset_ + viewportHeight_) - std::max(top, offset_);
        const double required = requiredVisibleHeight(height);
        if (required > 0 && inside >= required) seen.append(id);
    }
    if (seen.isEmpty()) return;
    if (engine_) engine_->markMessagesVisible(active, seen);
    emit messagesSeen(active, seen);
}

// ---- reacting to the model ----

void ChatListFollower::modelGroupChanged() {
    const QString active = activeStorageId();
    // setModel calls this even when the new model shows the same chat; following and the measured
    // heights then survive.
    if (active == currentStorageId_) return;
    cancelMessageLocation(true);
    setFollowLatest(true);
    if (!currentStorageId_.isEmpty() && reportedStorageId_ == currentStorageId_) {
        reportVisibility(currentStorageId_, false);
        // Reset so that the next scan does not report the chat just left a second time.
        reportedStorageId_.reset();
    }
    currentStorageId_ = active;
    measured_.clear();
    topsKept_ = 0;
    modelRowsChanged();
}

void ChatListFollower::modelRowsChanged() {
    // Heights are kept only for loaded messages.
    if (model_) {
        // The model finds a row by id at once: only the measured messages are looked up.
        for (auto it = measured_.begin(); it != measured_.end();) {
            // erase already gives the following entry, so the iterator is moved on only when the
            // entry stays.
            it = model_->rowOf(it.key()) >= 0 ? std::next(it) : measured_.erase(it);
        }
    } else {
        measured_.clear();
        topsKept_ = 0;
    }
    scheduleVisibleMessages();
    const int count = model_ ? model_->count() : 0;
    const QString last = model_ ? model_->lastMessageId() : QString();
    // Both are compared because a replaced last message leaves the count as it was.
    if (count == lastCount_ && last == lastId_) return;
    lastCount_ = count;
    lastId_ = last;
    // Arms following for the new rows, but only if the reader had not scrolled away.
    if (followLatest_ && !followArmed_) {
        followArmed_ = true;
        emit stateChanged();
    }
    if (!activeStorageId().isEmpty()) scheduleLatestScroll(activeStorageId(), generation_);
}

void ChatListFollower::setFollowLatest(bool on) {
    if (followLatest_ == on) return;
    followLatest_ = on;
    emit stateChanged();
}

// ---- frames ----

void ChatListFollower::scrollTo(double target, double durationMs, bool easeInOut) {
    // Replaces a running animation and starts from the offset reached so far, so the list does not
    // jump.
    animation_ = Animation{offset_, target, durationMs, 0, easeInOut};
    emitNeedsFrames();
}

void ChatListFollower::stopAnimation() {
    animation_.reset();
}

bool ChatListFollower::needsFrames() const {
    return animation_ || follow_ || locate_ || highlightLeftMs_ >= 0 || scanScheduled_;
}

void ChatListFollower::emitNeedsFrames() {
    const bool now = needsFrames();
    // Signals only when the answer flips, which lets callers use it freely after changes.
    if (now == lastNeedsFrames_) return;
    lastNeedsFrames_ = now;
    emit needsFramesChanged();
}

// The order matters: the animation moves first so that the tasks see whether it has ended, and the
// scan comes last so that it judges the offset this frame ends with. Negative time counts as zero.
void ChatListFollower::advance(double elapsedMs) {
    elapsedMs = std::max(0.0, elapsedMs);
    if (animation_) {
        Animation& a = *animation_;
        a.elapsedMs += elapsedMs;
        const double progress = a.durationMs > 0 ? std::min(1.0, a.elapsedMs / a.durationMs) : 1.0;
        static const QEasingCurve easeOut = Motion::curve(Motion::Curve::EaseOutCubic);
        static const QEasingCurve easeInOut = Motion::curve(Motion::Curve::EaseInOutCubic);
        const double eased = (a.easeInOut ? easeInOut : easeOut).valueForProgress(progress);
        // Copied before the offset changes, because a slot of offsetChanged can stop the
        // animation, after which `a` must not be read.
        const double to = a.to;
        const bool done = progress >= 1.0;
        setOffsetInternal(a.from + (a.to - a.from) * eased);
        if (done) {
            // Lands exactly on the target, whatever rounding the curve leaves.
            setOffsetInternal(to);
            animation_.reset();
        }
    }
    stepFollow();
    stepLocate();
    if (highlightLeftMs_ >= 0) {
        highlightLeftMs_ -= elapsedMs;
        if (highlightLeftMs_ <= 0) {
            highlightLeftMs_ = -1;
            // A highlight of an older generation is not cleared by this timer.
            if (highlightGeneration_ == generation_ && !highlightedId_.isEmpty()) {
                highlightedId_.clear();
                emit highlightedIdChanged();
            }
        }
    }
    if (scanScheduled_) runVisibilityScan();
    emitNeedsFrames();
}

}  // namespace lumavine
