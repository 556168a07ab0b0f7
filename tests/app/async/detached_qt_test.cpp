/*
 * Starts three coroutines that nobody awaits and checks what reaches Qt's warning log: one fails
 * after a wait, one fails at once with a value that is no std::exception, and one succeeds
 * silently.
 */
#include "app/async/detached.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QtGlobal>

#include "app/async/completer.h"

namespace lumavine {
namespace {

// Global because a Qt message handler is a plain function pointer and cannot capture a local list.
std::vector<std::string> warnings;

void capture(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtWarningMsg) warnings.push_back(message.toStdString());
}

TEST(StartDetached, EveryFailureIsCaughtAndLoggedNeverLost) {
    warnings.clear();
    auto previous = qInstallMessageHandler(capture);
    Completer<void> gate;
    startDetached(
        [](Completer<void> g) -> QCoro::Task<int> {
            co_await g.task();
            throw std::runtime_error("disk full");
        }(gate),
        "remove playback folders");
    startDetached(
        []() -> QCoro::Task<void> {
            throw 42;  // not even a std::exception
            co_return;
        }(),
        "odd failure");
    startDetached([]() -> QCoro::Task<void> { co_return; }(), "quiet success");
    // Resumes the first coroutine, so its warning comes second although it was started first.
    gate.complete();
    // Restored before the assertions, since a failing ASSERT returns from the test and would leave
    // capture installed.
    qInstallMessageHandler(previous);

    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("odd failure"), std::string::npos);
    EXPECT_NE(warnings[0].find("unknown exception"), std::string::npos);
    EXPECT_NE(warnings[1].find("remove playback folders"), std::string::npos);
    EXPECT_NE(warnings[1].find("disk full"), std::string::npos);
}

}  // namespace
}  // namespace lumavine
