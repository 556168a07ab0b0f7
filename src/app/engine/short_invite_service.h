// Short invite codes over the relay: `create` seals an invite at the relay under a fresh code and
// returns the code; `resolve` turns a typed code back into the invite. Relay failures with one of
// the short-code error codes become the texts the screens show; every other failure passes through
// unchanged.
//
//     std::string code = co_await ShortInviteService::create(invite, api);
//     Invite joined = co_await ShortInviteService::resolve(pasted, api);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "app/core/invite.h"
#include "app/core/short_invite_code.h"

namespace lumavine {

class ApiClient;

// `api` is used only before the first wait: a client closed or destroyed meanwhile ends the request
// with the relay client's TransportChangedException.
class ShortInviteService {
public:
    // Which request failed: the store (POST) or the fetch (GET).
    enum class Step { store, fetch };

    // True when `text` (white space removed) is a canonical 22-character code.
    static bool isCode(std::string_view text) { return ShortInviteCode::isCode(text); }

    // Stores the sealed invite under a new code at the relay of `api`, which must be the invite's
    // server. Fails with FormatException (kShortInviteWrongServer before any request,
    // kShortInviteUnconfirmed when the relay's answer does not confirm the invite's expiry, or a
    // mapped relay error) or with the relay client's own failure. `api` must outlive the task.
    static QCoro::Task<std::string> create(Invite invite, ApiClient& api);

    // Fetches and opens the invite of a typed code. Fails with FormatException
    // (kShortInviteNotACode before any request, a mapped relay error, or kShortInviteUnreadable
    // for any fault of the answer) or with the relay client's own failure. `api` must outlive
    // the task.
    static QCoro::Task<Invite> resolve(std::string text, ApiClient& api);

    // The text a relay error code reads as in `step`, or nothing when it passes through.
    static std::optional<std::string> errorText(std::string_view code, Step step);
};

}  // namespace lumavine
