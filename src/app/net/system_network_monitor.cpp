/*
 * Translates raw events of a host channel into typed network-path changes or errors for one
 * listener. Listening wraps the listener in two callbacks and hands them to the channel;
 * cancelling goes straight to the channel.
 */
#include "app/net/system_network_monitor.h"

#include "app/core/errors.h"
#include "channels/event_channel.h"

namespace lumavine {

SystemNetworkMonitor::SystemNetworkMonitor(BinaryMessenger& messenger)
    : channel_(std::make_unique<EventChannel>(messenger, std::string(kChannel))) {}

// Defined here because destroying the channel needs its complete type, which the header only
// forward-declares.
SystemNetworkMonitor::~SystemNetworkMonitor() = default;

QCoro::Task<void> SystemNetworkMonitor::listen(NetworkPathListener listener) {
    // Both callbacks share ownership, so the listener lives as long as either of them.
    auto shared = std::make_shared<NetworkPathListener>(std::move(listener));
    EventCallbacks callbacks;
    callbacks.onEvent = [shared](const ChannelValue& event) {
        // A missing key and a non-map event both end as null and are reported as an error, as is a
        // non-boolean value.
        const ChannelValue* available = event.isMap() ? event.asMap().find("available") : nullptr;
        if (available && available->isBool()) {
            if (shared->onChange) shared->onChange(NetworkPathChange{available->asBool()});
        } else if (shared->onError) {
            shared->onError(
                std::make_exception_ptr(FormatException("Invalid network path notification")));
        }
    };
    callbacks.onError = [shared](const ChannelException& error) {
        if (shared->onError) shared->onError(std::make_exception_ptr(error));
    };
    co_await channel_->listen(std::move(callbacks));
}

QCoro::Task<void> SystemNetworkMonitor::cancel() {
    co_await channel_->cancel();
}

}  // namespace lumavine
