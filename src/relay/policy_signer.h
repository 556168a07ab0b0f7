// Signs the client policy and participation tickets in their wire form: {"payload", "signature"},
// the payload being b64 of the compact JSON object and the signature the Ed25519 signature of
// label + "\n" + payload text with the policy key.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/json_util.h"
#include "app/core/participation_ticket.h"
#include "relay/policy_key.h"
#include "relay/relay_config.h"

namespace lumavine::relay {

struct SignedDocument {
    std::string payload;
    std::string signature;
    Json fields;  // the signed object

    // {"payload", "signature"}: what clients verify.
    Json wire() const { return Json{{"payload", payload}, {"signature", signature}}; }
};

class PolicySigner {
public:
    PolicySigner(PolicyKey key, PolicySettings settings);

    PolicySettings settings() const;
    const PolicyKey& key() const { return key_; }

    // The policy in force at `nowMs`, valid from its signing for `validitySeconds`. It is signed
    // anew once a third of its window has passed (so a client always receives at least two thirds
    // of a window), and when the clock went back before its start.
    SignedDocument currentPolicy(std::int64_t nowMs);

    // Puts `settings` in force and signs the policy anew at `nowMs` when its fields differ from the
    // ones in force (the validity window alone counts too); returns whether they did.
    bool update(const PolicySettings& settings, std::int64_t nowMs);

    // A participation ticket for `claims`, whose policy is replaced by the current policy and its
    // window.
    SignedDocument participationTicket(TicketClaims claims, std::int64_t nowMs);

private:
    PolicyKey key_;
    mutable std::mutex mutex_;
    PolicySettings settings_;  // guarded by mutex_
    std::optional<SignedDocument> policy_;
    std::int64_t issuedAt_ = 0;
};

}  // namespace lumavine::relay
