// startDetached: "start without waiting" that never loses a failure.
//
//     startDetached(removeAbandonedPlayback(), "remove playback folders");
//
// The task runs on by itself; when it fails, the exception is caught and logged as a warning
// under the category "lumavine.async" with `what` and the exception's text. No exception ever
// escapes to the event loop or ends the process. The task keeps running when the caller is gone,
// so it must hold (or guard with QPointer / weak_ptr) whatever it touches after a wait.
#pragma once

#include <exception>
#include <string>

#include <qcoro/qcorotask.h>

namespace lumavine {

namespace detail {
void logDetachedFailure(const std::string& what, const char* error);

template <typename T>
QCoro::Task<void> runDetached(QCoro::Task<T> task, std::string what) {
    try {
        co_await task;
    } catch (const std::exception& e) {
        logDetachedFailure(what, e.what());
    } catch (...) {
        logDetachedFailure(what, "unknown exception");
    }
}
}  // namespace detail

template <typename T>
void startDetached(QCoro::Task<T> task, std::string what) {
    detail::runDetached(std::move(task), std::move(what));
}

}  // namespace lumavine
