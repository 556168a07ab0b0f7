// The stream of network-path changes the host reports on the event channel
// "quillbay/network_path": the current state when listening starts, then every change.
//
//     SystemNetworkMonitor monitor(messenger);
//     co_await monitor.listen({.onChange = [](NetworkPathChange c) { ... },
//                              .onError = [](std::exception_ptr) { ... }});
//     co_await monitor.cancel();
//
// An event that is not a map with a boolean "available" becomes a stream error (FormatException
// "Invalid network path notification"), not a change. The messenger must outlive the monitor.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "channels/binary_messenger.h"

namespace lumavine {

class EventChannel;

struct NetworkPathChange {
    bool available = false;
};

struct NetworkPathListener {
    std::function<void(NetworkPathChange)> onChange;
    std::function<void(std::exception_ptr)> onError;
};

class NetworkMonitor {
public:
    virtual ~NetworkMonitor() = default;
    // Starts (or restarts) the stream of changes.
    virtual QCoro::Task<void> listen(NetworkPathListener listener) = 0;
    virtual QCoro::Task<void> cancel() = 0;
};

class SystemNetworkMonitor final : public NetworkMonitor {
public:
    static constexpr std::string_view kChannel = "quillbay/network_path";

    explicit SystemNetworkMonitor(BinaryMessenger& messenger);
    ~SystemNetworkMonitor() override;

    QCoro::Task<void> listen(NetworkPathListener listener) override;
    QCoro::Task<void> cancel() override;

private:
    std::unique_ptr<EventChannel> channel_;
};

}  // namespace lumavine
