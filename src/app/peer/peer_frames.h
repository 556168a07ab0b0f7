// The frames of a peer data channel: text messages of at most 16,384 characters (UTF-16 code
// units), each a JSON object whose `type` is "hello" or "proof" (the peer handshake) or "message"
// (one envelope: {"type": "message", "envelope": {...}} and no other key). Binary and oversize
// messages are not frames at all and are ignored; everything else that is not one of these frames
// is refused by the mesh.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "app/core/envelope.h"
#include "app/core/json_util.h"

namespace lumavine {

inline constexpr std::string_view kPeerChannelLabel = "amber-harbor-v2";
inline constexpr std::size_t kMaxPeerFrameChars = 16384;

// The failure texts of frame reading (internal; the screen shows a status instead).
inline constexpr const char* kPeerFrameInvalid = "点对点数据无效";
inline constexpr const char* kPeerFrameRefused = "未认证或旧协议消息已拒绝";

enum class PeerFrameKind { Handshake, Message, Other };

struct PeerFrame {
    PeerFrameKind kind = PeerFrameKind::Other;
    Json object;  // the whole frame
};

// Whether a channel message is a frame at all: text of at most kMaxPeerFrameChars characters.
bool isPeerFrameText(std::string_view data, bool text);

// Reads one frame's text. Throws FormatException kPeerFrameInvalid unless it is a JSON object.
// "hello" and "proof" are handshake frames; "message" with exactly `type` and an object
// `envelope` is a message frame; everything else is Other.
PeerFrame readPeerFrame(std::string_view text);

// The envelope of a message frame (Envelope::fromJson; throws its FormatException or
// Base64Exception when the envelope is malformed).
Envelope peerFrameEnvelope(const PeerFrame& frame);

// The text of the message frame that carries `envelope`.
std::string peerMessageFrame(const Envelope& envelope);

}  // namespace lumavine
