/*
 * Parses a text frame from the relay's session socket into a typed value and writes the signal
 * frame sent back. The reader leaves at the first check that fails with a default value, so a
 * caller gets either a completely filled frame or an `Ignored` one.
 */
#include "app/peer/session_frame.h"

namespace lumavine {

SessionFrame readSessionFrame(std::string_view text, std::size_t chars) {
    SessionFrame out;
    // Tested before parsing, so an oversized frame costs no JSON work: 65,536 units pass, 65,537
    // do not.
    if (chars > kMaxSessionFrameChars) return out;
    Json frame;
    try {
        frame = parseJson(std::string(text));
    } catch (...) {
        return out;
    }
    if (!frame.is_object()) return out;
    const std::optional<std::string> type = jsonText(frame, "type");
    if (!type) return out;
    // Filled separately from `out`, so a "signal" frame without `from` returns no half-read type
    // or fields.
    SessionFrame read;
    read.type = *type;
    if (*type == "peers") {
        const Json* peers = jsonField(frame, "peers");
        if (!peers || !peers->is_array()) return out;
        for (const Json& id : *peers) {
            // Items that are not text are skipped, and the set merges duplicates: ["a", 5, "a"]
            // gives one peer.
            if (id.is_string()) read.peers.insert(id.get<std::string>());
        }
        read.kind = SessionFrame::Kind::Peers;
    } else if (*type == "members_changed") {
        read.kind = SessionFrame::Kind::MembersChanged;
    } else if (*type == "signal") {
        const std::optional<std::string> from = jsonText(frame, "from");
        const Json* signal = jsonField(frame, "signal");
        if (!from || !signal || !signal->is_object()) return out;
        read.from = *from;
        read.signal = *signal;
        read.kind = SessionFrame::Kind::Signal;
    } else if (*type == "message_available") {
        read.kind = SessionFrame::Kind::MessageAvailable;
    } else if (*type == "keys_changed" || *type == "participation_expired" ||
               *type == "group_left" || *type == "group_client_upgrade_required") {
        read.kind = SessionFrame::Kind::Reconnect;
    } else if (*type == "client_upgrade_required") {
        read.kind = SessionFrame::Kind::UpgradeRequired;
    } else {
        return out;
    }
    return read;
}

std::string signalFrame(const std::string& to, const Json& signal) {
    return compactJson(Json{{"type", "signal"}, {"to", to}, {"signal", signal}});
}

}  // namespace lumavine
