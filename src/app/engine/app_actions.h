// AppActions: the app's side of the channel "quillbay/app_actions", the actions the host carries
// out for the app's screens.
//
//     AppActions actions(messenger);                // Clock::system() for the limit
//     co_await actions.openUpdatePage();            // the host has opened the download page
//
// `openUpdatePage` is one method call without arguments that waits at most 10 s. Every failure
// reaches the caller unchanged: the host's error answers as ChannelException (such as
// "OPEN_UPDATE_FAILED"), a host without a handler as ChannelNotImplementedException, and the
// time limit as TimeoutException. The object may be destroyed while a call waits; the messenger
// and the clock must outlive every call.
#pragma once

#include <chrono>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "app/async/clock.h"
#include "channels/binary_messenger.h"
#include "channels/method_channel.h"

namespace lumavine {

class AppActions {
public:
    static constexpr std::string_view kChannel = "quillbay/app_actions";
    static constexpr std::chrono::milliseconds kCallLimit{10'000};

    explicit AppActions(BinaryMessenger& messenger, Clock& clock = Clock::system());

    // Asks the host to open the download page of a newer build; completes once the host has.
    QCoro::Task<void> openUpdatePage() const;

private:
    MethodChannel channel_;
    Clock& clock_;
};

}  // namespace lumavine
