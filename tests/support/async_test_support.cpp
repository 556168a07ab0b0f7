/*
 * Turns the event loop in short slices, testing the condition before each and once more at the
 * end, so one met in the last slice counts.
 */
#include "support/async_test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace lumavine::test {

bool runEventLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (!done() && elapsed.elapsed() < limit.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return done();
}

}  // namespace lumavine::test
