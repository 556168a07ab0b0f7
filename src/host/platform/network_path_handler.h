// The host's source of the event channel "quillbay/network_path": on every listen it sends the
// current state {"available": bool} at once, then one event per change, until the app cancels or
// listens again. The state comes from a NetworkPathSource; QNetworkInformation's reachability is
// the system's (a network is available unless the system reports it disconnected).
#pragma once

#include <functional>
#include <memory>

#include "channels/binary_messenger.h"

class QObject;

namespace lumavine {

class EventChannel;

class NetworkPathSource {
public:
    virtual ~NetworkPathSource() = default;
    virtual bool available() const = 0;
    // Called on the event loop's thread after every change; replaces the previous callback.
    virtual void onChange(std::function<void(bool available)> callback) = 0;
};

// QNetworkInformation with the system's default backend; without a backend the network counts
// as available and never changes.
class SystemNetworkPathSource final : public NetworkPathSource {
public:
    SystemNetworkPathSource();
    ~SystemNetworkPathSource() override;
    bool available() const override;
    void onChange(std::function<void(bool available)> callback) override;

private:
    std::unique_ptr<QObject> context_;
    std::function<void(bool)> callback_;
};

class NetworkPathHandler {
public:
    NetworkPathHandler(BinaryMessenger& host, NetworkPathSource& source);
    ~NetworkPathHandler();

private:
    struct State;
    std::unique_ptr<EventChannel> channel_;
    std::shared_ptr<State> state_;
};

}  // namespace lumavine
