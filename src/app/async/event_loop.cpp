#include "app/async/event_loop.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <atomic>

Q_LOGGING_CATEGORY(lcAsync, "lumavine.async", QtWarningMsg)

namespace lumavine {
namespace {
// Calls posted with postToEventLoop that have not run yet. Posts come from other threads too
// (GStreamer's, the keychain's), so the count is atomic.
std::atomic<long> pendingPosts = 0;
}  // namespace

bool postToEventLoop(std::function<void()> fn) {
    auto* app = QCoreApplication::instance();
    if (app == nullptr) {
        qCWarning(lcAsync) << "no event loop: a posted call is dropped";
        return false;
    }
    ++pendingPosts;
    QMetaObject::invokeMethod(
        app,
        [fn = std::move(fn)]() {
            --pendingPosts;
            try {
                fn();
            } catch (const std::exception& e) {
                qCWarning(lcAsync) << "posted call failed:" << e.what();
            } catch (...) {
                qCWarning(lcAsync) << "posted call failed with an unknown exception";
            }
        },
        Qt::QueuedConnection);
    return true;
}

void drainPostedEvents(int maxRounds) {
    if (QCoreApplication::instance() == nullptr) return;
    for (int i = 0; i < maxRounds; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, 0);
        if (pendingPosts == 0) break;
    }
}

}  // namespace lumavine
