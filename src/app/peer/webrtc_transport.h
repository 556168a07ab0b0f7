// The WebRTC layer on GStreamer's webrtcbin with libnice: the only place in the app that includes
// a GStreamer header. Each connection is one webrtcbin in a pipeline of its own. GStreamer calls
// back on its own threads; every event is posted to the app's event loop and delivered there, in
// the order GStreamer raised it, and only while the connection (or channel) is still alive.
//
// Settings taken on every connection: UPnP and ICE-TCP off; keepalive connectivity checks on, so
// a peer that vanishes is noticed; a connection that has not connected within the connect time
// reports Failed (ICE itself never gives up when nothing answers). Closing a connection closes
// its ICE agent, which releases a TURN allocation.
//
//     WebRtcTransport transport;                                // real time
//     WebRtcTransport loopback({.localAddresses = {"127.0.0.1"}});  // tests on one host
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/async/clock.h"
#include "app/peer/peer_transport.h"

namespace lumavine {

struct WebRtcTransportOptions {
    // Local addresses to gather host candidates on, in place of the system's interfaces (which
    // never include loopback): tests on one host pass "127.0.0.1".
    std::vector<std::string> localAddresses;
    std::chrono::milliseconds connectTime{10000};
    // Gather relay candidates only (the "relay" ICE transport policy): every route goes through
    // a TURN server.
    bool relayOnly = false;
    Clock* clock = nullptr;  // Clock::system() when none
};

class WebRtcTransport final : public PeerTransport {
public:
    explicit WebRtcTransport(WebRtcTransportOptions options = {});
    std::shared_ptr<PeerConnection> createConnection(const Json& iceServers) override;

    // The STUN server URL webrtcbin takes ("stun://host:port") for a "stun:host:port" entry.
    static std::optional<std::string> stunServerUrl(const std::string& url);
    // The TURN server URL webrtcbin takes ("turn://user:password@host:port?transport=udp") for
    // a "turn:" or "turns:" entry; user name and credential are percent-encoded.
    static std::optional<std::string> turnServerUrl(const std::string& url,
                                                    const std::string& username,
                                                    const std::string& credential);

private:
    WebRtcTransportOptions options_;
};

}  // namespace lumavine
