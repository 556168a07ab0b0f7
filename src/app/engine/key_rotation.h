// KeyRotation: the bookkeeping of a group's keys on this device. It knows which key epochs this
// device holds, runs one key fetch per network generation, group and epoch and one rotation per
// group, marks the groups whose key this device is rotating (their peer session waits for the new
// key), tells which members may receive a key, and wraps a key for them: a newcomer's grant, or
// the next epoch's key of a new rotation. The engine makes the relay calls, checks after each that
// its client and network are still current, and stores keys and rotation rows; this class owns
// the state and the rules.
//
//     KeyRotation keys(crypto, [this] { return floorBuild(); });
//     co_await keys.fetch(network, group, [=] { return acquire(group); });   // one per epoch
//     co_await keys.rekey(storageId, [=] { return rotate(group); });         // one per group
//     keys.beginRotation(storageId);      // inside the rotation: the session pauses
//     Json body = keys.newRotation(group, members, identity);
//     keys.markHeld(storageId, epoch);    // a key saved or unwrapped
//     if (!keys.holds(storageId, epoch)) ...
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/async/shared_task.h"
#include "app/async/single_flight.h"
#include "app/core/bytes.h"
#include "app/core/crypto_service.h"
#include "app/core/group.h"
#include "app/core/identity.h"
#include "app/core/json_util.h"
#include "app/core/member.h"
#include "app/net/api_errors.h"

namespace lumavine {

class KeyRotation {
public:
    // The text when this device could not receive the key of its own rotation.
    static constexpr const char* kOwnKeyMissing = "本机加密公钥尚未登记，请重新连接后重试";

    using Work = std::function<QCoro::Task<void>()>;
    // The lowest client build the stored policy floor admits (0 when it names none).
    using FloorBuild = std::function<std::int64_t()>;

    // `crypto` makes and wraps the keys and must outlive this object.
    KeyRotation(const CryptoService& crypto, FloorBuild floorBuild);
    KeyRotation(const KeyRotation&) = delete;
    KeyRotation& operator=(const KeyRotation&) = delete;

    // ---- who may receive a key ----
    // A member with an encryption key, a build at least the group's and the floor's minimum, and
    // this build's protocol and privacy epoch.
    bool eligible(const Group& group, const Member& member) const;
    // The eligible members that were granted an older epoch than the group's current one.
    std::vector<Member> grantRecipients(const Group& group,
                                        const std::vector<Member>& members) const;
    // `key` of `keyEpoch` wrapped for each eligible member of `members` by `own`, in list order,
    // as wrapped-key maps.
    std::vector<Json> wrapForMembers(const Group& group, std::int64_t keyEpoch, ByteView key,
                                     const std::vector<Member>& members, const Identity& own) const;

    // ---- a rotation's request body ----
    // A new 32-byte key for the group's next epoch, wrapped for the eligible `members` (the
    // group's verified list, which must hold `own` as an eligible recipient, else ApiException
    // kOwnKeyMissing) and wiped at once: {"rotationId", "expectedKeyEpoch", "wrappedKeys"}.
    Json newRotation(const Group& group, const std::vector<Member>& members,
                     const Identity& own) const;
    // A stored body that no longer rotates the group at `keyEpoch`: the rotation already happened,
    // or the body cannot be read.
    static bool outdated(const Json& body, std::int64_t keyEpoch);
    // A refusal after which sending the same body again cannot succeed: a recipient the relay
    // does not know or knows with another key, or any other 4xx but the participation block (426),
    // throttling (408, 429). Time-outs and 5xx keep the body for the retry.
    static bool dropsRotation(const ApiException& refusal);

    // ---- which epochs this device holds ----
    void markHeld(const std::string& storageId, std::int64_t keyEpoch);
    bool holds(const std::string& storageId, std::int64_t keyEpoch) const;
    // The group is gone from this device: it holds none of its epochs.
    void forgetGroup(const std::string& storageId);

    // ---- fetches and rotations ----
    // The fetch of the group's current key in network generation `network`: `work` when none
    // runs, else the running one. A fetch asked for while one runs is answered by it alone.
    SharedTask<void> fetch(int network, const Group& group, Work work);
    bool fetching(int network, const Group& group) const;
    // The rotation of the group: `work` when none runs, else the running one; none follows it.
    // When it ends, successfully or not, the group is no longer marked as rotating.
    SharedTask<void> rekey(const std::string& storageId, Work work);
    bool rekeying(const std::string& storageId) const { return rekeys_.isRunning(storageId); }
    // Inside the group's rotation: from here its peer session waits for the new key, until
    // `endRotation` or the end of the rotation.
    void beginRotation(const std::string& storageId) { rotating_.insert(storageId); }
    void endRotation(const std::string& storageId) { rotating_.erase(storageId); }
    bool rotating(const std::string& storageId) const { return rotating_.contains(storageId); }

private:
    const CryptoService& crypto_;
    FloorBuild floorBuild_;
    // Held epochs by storage id.
    std::map<std::string, std::set<std::int64_t>> held_;
    // Fetches by "<network generation>:<storage id>:<key epoch>"; rotations by storage id.
    SingleFlight<std::string> fetches_;
    SingleFlight<std::string> rekeys_;
    std::set<std::string> rotating_;
    // Gone with this object: a rotation that ends later leaves it alone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace lumavine
