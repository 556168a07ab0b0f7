/*
 * Shows queued texts one at a time: show appends an entry, a clock timer ends it, and endCurrent
 * starts the next. While showing_ is true, the front entry is on screen and timer_ is its own.
 * Completers run after the queue is settled, since code they wake may call back in.
 */
#include "app/ui/snack_bar_queue.h"

#include <QDebug>
#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

namespace lumavine {

SnackBarQueue::SnackBarQueue(Clock& clock, QObject* parent) : QObject(parent), clock_(clock) {}

SnackBarQueue::~SnackBarQueue() {
    timer_.cancel();
    try {
        auto left = std::move(queue_);
        queue_.clear();
        showing_ = false;
        for (Entry& entry : left) entry.gone.complete();
    } catch (const std::exception& e) {
        qWarning() << "snack bars left open when their host went:" << e.what();
    }
}

SharedTask<void> SnackBarQueue::show(QString text, std::chrono::milliseconds duration) {
    queue_.push_back(Entry{std::move(text), std::max(duration, std::chrono::milliseconds(1)), {}});
    // Taken before showNext, whose signal may lead a listener to dismiss this entry.
    auto gone = queue_.back().gone.task();
    showNext();
    return gone;
}

void SnackBarQueue::showText(const QString& text, int durationMs) {
    show(text, std::chrono::milliseconds(durationMs));
}

void SnackBarQueue::dismissCurrent() {
    // endCurrent reads the front entry, so one must be showing.
    if (showing_) endCurrent();
}

void SnackBarQueue::clear() {
    timer_.cancel();
    auto left = std::move(queue_);
    queue_.clear();
    const bool wasShowing = showing_;
    showing_ = false;
    if (wasShowing) emit changed();
    for (Entry& entry : left) entry.gone.complete();
}

void SnackBarQueue::showNext() {
    if (showing_ || queue_.empty()) return;
    showing_ = true;
    timer_ = clock_.startTimer(queue_.front().duration, [this] { endCurrent(); });
    emit changed();
}

void SnackBarQueue::endCurrent() {
    timer_.cancel();
    Completer<void> gone = std::move(queue_.front().gone);
    queue_.pop_front();
    showing_ = false;
    showNext();
    // showNext has already announced a following snack bar; this covers the queue running empty.
    if (!showing_) emit changed();
    gone.complete();
}

}  // namespace lumavine
