#include "app/engine/app_actions.h"

#include <string>

#include "app/async/timeout.h"

namespace lumavine {

AppActions::AppActions(BinaryMessenger& messenger, Clock& clock)
    : channel_(messenger, std::string(kChannel)), clock_(clock) {}

QCoro::Task<void> AppActions::openUpdatePage() const {
    // The host answers null; the success value carries nothing else to look at.
    co_await withTimeout(clock_, kCallLimit, channel_.invokeMethod("openUpdatePage"));
}

}  // namespace lumavine
