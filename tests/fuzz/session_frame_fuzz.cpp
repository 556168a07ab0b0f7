// libFuzzer target for the frames of the relay's session socket as the peer session reads them
// (readSessionFrame; built by scripts/test-extra.sh with clang). The input is one frame's text.
// Reading never throws; a frame over the limit, one that is not a JSON object or has no text
// "type" reads as ignored; what a frame reads as agrees with its JSON (type, peers, sender,
// signal); and the signal frame the app writes for a signal it read, once the relay has put the
// sender in place of the receiver, reads back as the same signal. Anything else stops the run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/core/json_util.h"
#include "app/peer/session_frame.h"

using namespace lumavine;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::optional<Json> parsed(std::string_view text) {
    try {
        return parseJson(std::string(text));
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The length in UTF-16 code units is at most the byte count; both ends of the range count.
    for (std::size_t chars : {size, kMaxSessionFrameChars + 1}) {
        const SessionFrame frame = readSessionFrame(text, chars);
        if (chars > kMaxSessionFrameChars) {
            check(frame.kind == SessionFrame::Kind::Ignored);
            continue;
        }
        if (frame.kind == SessionFrame::Kind::Ignored) continue;
        const std::optional<Json> json = parsed(text);
        check(json && json->is_object());
        check(jsonText(*json, "type") == frame.type);
        switch (frame.kind) {
            case SessionFrame::Kind::Peers: {
                const Json& list = json->at("peers");
                check(list.is_array() && frame.peers.size() <= list.size());
                for (const std::string& id : frame.peers) {
                    bool listed = false;
                    for (const Json& item : list)
                        listed = listed || (item.is_string() && item == id);
                    check(listed);
                }
                break;
            }
            case SessionFrame::Kind::Signal: {
                check(frame.signal.is_object() && jsonText(*json, "from") == frame.from);
                check(json->at("signal") == frame.signal);
                // What the app sends, as the relay passes it on: "to" replaced by "from".
                Json relayed = parseJson(signalFrame("receiver", frame.signal));
                check(relayed.size() == 3 && relayed["to"] == "receiver");
                relayed.erase("to");
                relayed["from"] = frame.from;
                const std::string again = compactJson(relayed);
                if (again.size() <= kMaxSessionFrameChars) {
                    const SessionFrame back = readSessionFrame(again, again.size());
                    check(back.kind == SessionFrame::Kind::Signal && back.from == frame.from &&
                          back.signal == frame.signal);
                }
                break;
            }
            case SessionFrame::Kind::MembersChanged:
                check(frame.type == "members_changed");
                break;
            case SessionFrame::Kind::MessageAvailable:
                check(frame.type == "message_available");
                break;
            case SessionFrame::Kind::Reconnect:
                check(frame.type == "keys_changed" || frame.type == "participation_expired" ||
                      frame.type == "group_left" || frame.type == "group_client_upgrade_required");
                break;
            case SessionFrame::Kind::UpgradeRequired:
                check(frame.type == "client_upgrade_required");
                break;
            case SessionFrame::Kind::Ignored:
                break;
        }
    }
    return 0;
}
