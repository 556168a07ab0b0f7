// libFuzzer target for the reader of peer data-channel frames (built by scripts/test-extra.sh).
// Every input must be refused with the reader's own failures or read consistently: the size rule
// matches the UTF-16 length, handshake frames carry their type, and a message frame's envelope
// written out again reads back to the same envelope. Anything else stops the run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/core/errors.h"
#include "app/core/text.h"
#include "app/peer/peer_frames.h"

using namespace lumavine;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool taken = isPeerFrameText(text, true);
    check(taken == (utf16Length(text) <= kMaxPeerFrameChars));
    check(!isPeerFrameText(text, false));
    if (!taken) return 0;
    PeerFrame frame;
    try {
        frame = readPeerFrame(text);
    } catch (const FormatException& e) {
        check(std::string(e.what()) == kPeerFrameInvalid);
        return 0;
    }
    check(frame.object.is_object());
    const std::string type = frame.object.value("type", Json()).is_string()
                                 ? frame.object["type"].get<std::string>()
                                 : std::string();
    if (frame.kind == PeerFrameKind::Handshake) check(type == "hello" || type == "proof");
    if (frame.kind != PeerFrameKind::Message) {
        try {
            peerFrameEnvelope(frame);
            check(false);
        } catch (const FormatException&) {
        }
        return 0;
    }
    check(type == "message" && frame.object.size() == 2);
    Envelope envelope;
    try {
        envelope = peerFrameEnvelope(frame);
    } catch (const FormatException&) {
        return 0;
    } catch (const Base64Exception&) {
        return 0;
    }
    const PeerFrame again = readPeerFrame(peerMessageFrame(envelope));
    check(again.kind == PeerFrameKind::Message);
    check(peerFrameEnvelope(again) == envelope);
    return 0;
}
