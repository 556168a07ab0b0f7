// The frames of the relay's session socket as the app reads and writes them, without Qt, so that
// the reader can be fuzzed on its own (tests/fuzz/session_frame_fuzz.cpp).
//
//     SessionFrame f = readSessionFrame(text, text.size());   // the length in UTF-16 code units
//     if (f.kind == SessionFrame::Kind::Signal) mesh.signal(f.from, f.signal);
//
// A frame longer than kMaxSessionFrameChars, one that is not a JSON object, one without a text
// "type", and a "peers" or "signal" frame whose fields have the wrong types read as `Ignored`;
// an unknown type reads as `Ignored` too. Reading never throws.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "app/core/json_util.h"

namespace lumavine {

inline constexpr std::size_t kMaxSessionFrameChars = 65'536;

struct SessionFrame {
    enum class Kind {
        Ignored,
        Peers,  // `peers`: the text items of the list
        MembersChanged,
        Signal,  // `from` and `signal` (an object)
        MessageAvailable,
        Reconnect,        // keys_changed, participation_expired, group_left,
                          // group_client_upgrade_required: drop the ticket and reconnect
        UpgradeRequired,  // client_upgrade_required: stop for good
    };
    Kind kind = Kind::Ignored;
    std::string type;
    std::set<std::string> peers;
    std::string from;
    Json signal;
};

// `text` is the frame as UTF-8; `chars` its length in UTF-16 code units, which the limit counts.
SessionFrame readSessionFrame(std::string_view text, std::size_t chars);

// {"type":"signal","to","signal"}, compact.
std::string signalFrame(const std::string& to, const Json& signal);

}  // namespace lumavine
