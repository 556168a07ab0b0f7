// What a verified device may do beyond a valid signature: a build below the signed policy's
// minimum is refused with 426 "client_upgrade_required" and the policy; a device whose daily
// write quota (UTC day) is used up, or whose address's, is refused with 503
// "storage_quota_exceeded" and the seconds until the next day; a write when the relay's storage
// ceiling is reached gets the same answer with an hour's wait.
#pragma once

#include <cstdint>

#include "relay/address_quota.h"
#include "relay/policy_signer.h"
#include "relay/relay_config.h"
#include "relay/request_verifier.h"
#include "relay/write_quota.h"

namespace lumavine::relay {

class ParticipationRules {
public:
    ParticipationRules(PolicySigner& policy, WriteQuota& quota, AddressQuota& addresses,
                       StorageCeiling& storage)
        : policy_(policy), quota_(quota), addresses_(addresses), storage_(storage) {}

    // Throws the 426 answer when the device's build is below the current policy's minimum.
    void admit(const VerifiedDevice& device, std::int64_t nowMs);

    // Counts a write of `bytes` from `address` (AddressQuota::keyOf); throws the 503 answer when
    // the storage ceiling is reached or the day's quota of the address or the device is used up.
    void chargeWrite(const VerifiedDevice& device, const std::string& address, std::int64_t bytes,
                     std::int64_t nowMs);
    // Counts the first registration of a device from `address`; throws the 503 answer when the
    // address's registrations of the day are used up.
    void chargeRegistration(const std::string& address, std::int64_t nowMs);

    // The `policy` member of a 426 answer: the policy fields, whose integers clients compare with
    // the next signed policy they fetch, followed by "payload" and "signature", the signed form.
    static Json upgradePolicy(const SignedDocument& policy);

private:
    PolicySigner& policy_;
    WriteQuota& quota_;
    AddressQuota& addresses_;
    StorageCeiling& storage_;
};

}  // namespace lumavine::relay
