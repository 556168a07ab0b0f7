// The app's single event loop, seen from the async toolkit.
//
// `postToEventLoop(fn)` runs `fn` on a later turn of the Qt main loop, never inside the caller;
// the toolkit uses it wherever a hand-over must not run inline (channel delivery, the next step of
// a serial chain). `drainPostedEvents()` runs what has been posted so far, including what those
// calls post in turn (bounded), without waiting for timers or sockets; `VirtualClock::advance`
// and tests use it. Without a QCoreApplication (before it is made, or while the process shuts
// down) nothing can run later: `postToEventLoop` then logs a warning, drops `fn` and returns
// false.
#pragma once

#include <functional>

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcAsync)

namespace lumavine {

bool postToEventLoop(std::function<void()> fn);

// Runs posted calls until none made with `postToEventLoop` is waiting, at most `maxRounds`
// rounds; each round also delivers Qt's other posted events.
void drainPostedEvents(int maxRounds = 10000);

}  // namespace lumavine
