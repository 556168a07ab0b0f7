// The WebRTC layer as the peer mesh sees it: peer connections with one kind of data channel,
// offers and answers as SDP text, ICE candidates, statistics and closing. The app's one
// implementation runs on GStreamer (webrtc_transport.h); tests use a fake of their own.
//
// Every event callback runs on the app's event loop, never inside the call that caused it. The
// owner sets the callbacks right after creation and may drop the object from inside one of them.
// Closing a connection also ends its channels; after `close` no callback runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/core/json_util.h"

namespace lumavine {

struct IceCandidate {
    std::string candidate;              // "candidate:..." line, without "a="
    std::optional<std::string> sdpMid;  // media id, when the sender gave one
    std::optional<int> sdpMLineIndex;   // m-line index, when the sender gave one
    bool operator==(const IceCandidate&) const = default;
};

// One entry of a statistics report, with the value names of the WebRTC statistics
// ("selectedCandidatePairId", "localCandidateId", "remoteCandidateId", "state", "nominated",
// "candidateType").
struct PeerStats {
    std::string type;  // "transport", "candidate-pair", "local-candidate", "remote-candidate", ...
    std::string id;
    Json values = Json::object();
};

enum class SdpType { Offer, Answer };

class PeerDataChannel {
public:
    enum class State { Connecting, Open, Closing, Closed };

    virtual ~PeerDataChannel() = default;
    virtual std::string label() const = 0;
    virtual State state() const = 0;
    // Queues one text message; throws std::runtime_error when the channel cannot take it.
    virtual void send(const std::string& text) = 0;
    // Starts closing; completes once the close has been handed to the channel.
    virtual QCoro::Task<void> close() = 0;

    std::function<void(State)> onState;
    // A message: its bytes and whether it came as text (false: binary).
    std::function<void(const std::string& data, bool text)> onMessage;
};

class PeerConnection {
public:
    enum class State { New, Connecting, Connected, Disconnected, Failed, Closed };

    virtual ~PeerConnection() = default;
    // An ordered, reliable, not pre-negotiated channel with protocol "sctp".
    virtual std::shared_ptr<PeerDataChannel> createDataChannel(const std::string& label) = 0;
    virtual QCoro::Task<std::string> createOffer() = 0;
    virtual QCoro::Task<std::string> createAnswer() = 0;
    virtual QCoro::Task<void> setLocalDescription(SdpType type, std::string sdp) = 0;
    virtual QCoro::Task<void> setRemoteDescription(SdpType type, std::string sdp) = 0;
    virtual QCoro::Task<void> addIceCandidate(IceCandidate candidate) = 0;
    virtual QCoro::Task<std::vector<PeerStats>> stats() = 0;
    // Closes the connection and releases its ICE agent (and any TURN allocation).
    virtual QCoro::Task<void> close() = 0;

    std::function<void(const IceCandidate&)> onIceCandidate;
    std::function<void(State)> onState;
    std::function<void(std::shared_ptr<PeerDataChannel>)> onDataChannel;
};

class PeerTransport {
public:
    virtual ~PeerTransport() = default;
    // A new connection for the given ICE server list (the relay's `iceServers`: objects with
    // `urls` (text or list), and `username` and `credential` for TURN). Throws when it cannot.
    virtual std::shared_ptr<PeerConnection> createConnection(const Json& iceServers) = 0;
};

}  // namespace lumavine
