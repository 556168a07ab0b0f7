// The handshake that runs over one peer data channel before any envelope may cross it: both sides
// show a fresh participation ticket for the group and key epoch and prove they hold the signing
// key it names. Liveness ends with the earlier policy expiry (measured on a stopwatch, so moving
// the wall clock back does not extend it), with either ticket going stale, or with any failure.
//
// The policy observer may run code that drops this authenticator; the handshake state lives in a
// shared block that `receive` keeps alive, and dropping the authenticator invalidates it, so the
// live checks after the observer end the call safely. The clock must outlive the authenticator.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/client_policy.h"
#include "app/core/core_clock.h"
#include "app/core/crypto_service.h"
#include "app/core/group.h"
#include "app/core/identity.h"
#include "app/core/json_util.h"
#include "app/core/participation_ticket.h"
#include "app/core/signed_wire.h"

namespace lumavine {

inline constexpr std::string_view kPeerProofLabel = "amber-harbor-peer-proof-v2\n";

class PeerAuthenticator {
public:
    using PolicyObserver = std::function<void(const ClientPolicy&)>;

    // Throws FormatException "本机群参与凭证不可用" when the own ticket does not fit this device,
    // group and build, or is not fresh.
    PeerAuthenticator(const CryptoService& crypto, const Group& group, const Identity& ownIdentity,
                      PolicyObserver policyObserver, const ParticipationTicket& ownTicket,
                      const std::string& peerDeviceId, const std::string& peerPublicKey,
                      const CoreClock& clock = CoreClock::system(),
                      std::string policyKey = SignedWire::builtInPolicyKey());
    ~PeerAuthenticator();
    PeerAuthenticator(const PeerAuthenticator&) = delete;
    PeerAuthenticator& operator=(const PeerAuthenticator&) = delete;

    // {"type": "hello", "ticket": own ticket wire form, "nonce": own nonce}.
    Json hello();
    // Handles a "hello" or "proof" frame; returns the proof frame to send after a hello. Any
    // failure invalidates the authenticator and is thrown on.
    std::optional<Json> receive(const Json& frame);
    // The session sent the proof frame.
    void markProofSent();

    bool isLive() const;
    bool authenticated() const;
    void invalidate();

    // The text both sides sign; FormatException "握手不完整" before the peer's hello was accepted.
    std::string transcript() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace lumavine
