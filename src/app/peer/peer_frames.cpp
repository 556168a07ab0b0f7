/*
 * Sorts the text of a peer channel into handshake, message and other frames, and converts
 * envelopes to and from message frames. Received data should pass the size check first, then be
 * read, and only then have its envelope taken out.
 */
#include "app/peer/peer_frames.h"

#include "app/core/errors.h"
#include "app/core/text.h"

namespace lumavine {

// The limit counts UTF-16 units, not bytes: 6,000 Chinese characters of three bytes each make
// 18,000 bytes, yet still pass.
bool isPeerFrameText(std::string_view data, bool text) {
    // A UTF-8 text never has fewer bytes than UTF-16 code units, so short data needs no count.
    return text && (data.size() <= kMaxPeerFrameChars || utf16Length(data) <= kMaxPeerFrameChars);
}

PeerFrame readPeerFrame(std::string_view text) {
    Json object;
    try {
        object = parseJson(text);
    } catch (const Json::exception&) {
        throw FormatException(kPeerFrameInvalid);
    }
    if (!object.is_object()) throw FormatException(kPeerFrameInvalid);
    PeerFrame frame;
    const auto type = object.find("type");
    if (type != object.end() && type->is_string()) {
        const auto& name = type->get_ref<const std::string&>();
        if (name == "hello" || name == "proof") {
            frame.kind = PeerFrameKind::Handshake;
        } else if (name == "message" && hasExactKeys(object, {"type", "envelope"}) &&
                   object["envelope"].is_object()) {
            frame.kind = PeerFrameKind::Message;
        }
    }
    // Moved last, because `type` and `name` point into the object.
    frame.object = std::move(object);
    return frame;
}

Envelope peerFrameEnvelope(const PeerFrame& frame) {
    // This check guarantees that the "envelope" key read below exists in a frame made by
    // `readPeerFrame`.
    if (frame.kind != PeerFrameKind::Message) throw FormatException(kPeerFrameRefused);
    return Envelope::fromJson(frame.object.at("envelope"));
}

std::string peerMessageFrame(const Envelope& envelope) {
    Json frame = Json::object();
    frame["type"] = "message";
    frame["envelope"] = envelope.toJson();
    return compactJson(frame);
}

}  // namespace lumavine
