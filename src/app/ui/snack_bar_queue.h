// SnackBarQueue: the app-wide snack-bar host. Snack bars show one at a time, in the order they
// were asked for, each for its own duration once it is on screen; a screen that goes does not take
// its snack bars with it (a flow that closes its screen can still report how it ended).
//
//     SnackBarQueue bars(clock);                                // Clock::system() in the app
//     bars.show(appText("聊天空间及本机记录已删除"));           // 4 seconds
//     bars.show(text, SnackBarQueue::kShort);                   // 2 seconds ("Message copied")
//     co_await bars.show(text);                                 // ends when it has gone
//
//     // QML draws the current one: visible: bars.showing; text: bars.text (plain text)
//
// Main thread only.
#pragma once

#include <QtQmlIntegration/qqmlintegration.h>
#include <QObject>
#include <QString>
#include <chrono>
#include <deque>

#include "app/async/clock.h"
#include "app/async/completer.h"
#include "app/async/shared_task.h"

namespace lumavine {

class SnackBarQueue : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the app's root")
    Q_PROPERTY(bool showing READ showing NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)
public:
    static constexpr std::chrono::milliseconds kStandard{4000};  // errors and confirmations
    static constexpr std::chrono::milliseconds kShort{2000};     // "copied"

    explicit SnackBarQueue(Clock& clock, QObject* parent = nullptr);
    ~SnackBarQueue() override;

    // Queues a snack bar; the operation ends when it has gone (its time is up, or it was
    // dismissed or cleared). A duration below 1 ms counts as 1 ms.
    SharedTask<void> show(QString text, std::chrono::milliseconds duration = kStandard);

    // The snack bar on screen goes now; the next one follows.
    Q_INVOKABLE void dismissCurrent();
    // Every snack bar goes, shown and waiting.
    void clear();

    bool showing() const { return showing_; }
    QString text() const { return showing_ ? queue_.front().text : QString(); }
    int waiting() const { return static_cast<int>(queue_.size()) - (showing_ ? 1 : 0); }

    // For QML: the duration in milliseconds.
    Q_INVOKABLE void showText(const QString& text, int durationMs = 4000);

signals:
    void changed();

private:
    struct Entry {
        QString text;
        std::chrono::milliseconds duration;
        Completer<void> gone;
    };

    // Puts the first waiting snack bar on screen when none is showing.
    void showNext();
    void endCurrent();

    Clock& clock_;
    std::deque<Entry> queue_;  // the one on screen first, when showing_
    bool showing_ = false;
    TimerHandle timer_;
};

}  // namespace lumavine
