// The host's source of the event channel "quillbay/network_path": on every listen it sends the
// current state {"available": bool} at once, then one event for every update that changes the path,
// until the app cancels or listens again. An update that repeats the path last sent sends nothing.
// The path comes from a NetworkPathSource (SystemNetworkPathSource on this desktop).
#pragma once

#include <QNetworkInformation>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "channels/binary_messenger.h"

namespace lumavine {

class EventChannel;

// What the app's transport depends on: a change of any field is a new path (moving from Wi-Fi to
// Ethernet while online is one, though the network stays available).
struct NetworkPath {
    bool available = true;
    QNetworkInformation::TransportMedium medium = QNetworkInformation::TransportMedium::Unknown;
    std::string interface4;  // the interface of the IPv4 default route; empty without one
    std::string interface6;  // the same for IPv6
    std::vector<std::string> addresses;  // of those interfaces, sorted

    bool operator==(const NetworkPath&) const = default;
};

class NetworkPathSource {
public:
    virtual ~NetworkPathSource() = default;
    virtual NetworkPath current() const = 0;
    // Called on the event loop's thread with the path after every update the system reports (the
    // path may be the same as before); replaces the previous callback.
    virtual void onUpdate(std::function<void(const NetworkPath&)> callback) = 0;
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
