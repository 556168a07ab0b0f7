// The bookkeeping of group keys: one rotation per group that a second request joins, the rotating
// mark that ends with the rotation however it ends, one key fetch per network, group and epoch,
// which members may receive a key, a rotation's body wrapped for them, which stored bodies are
// outdated and which refusals drop them, and the held epochs.
#include "app/engine/key_rotation.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/async/completer.h"
#include "app/async/event_loop.h"
#include "app/core/build_constants.h"
#include "app/core/encryption_identity.h"
#include "app/core/errors.h"
#include "app/core/uuid.h"
#include "app/core/wrapped_group_key.h"

namespace lumavine {
namespace {

// The member that `device` builds has exactly the build this group asks for, so a test makes a
// member ineligible by lowering its build by one, or makes room below by lowering the group's
// minimum.
Group group(const std::string& id, std::int64_t keyEpoch = 3) {
    Group g;
    g.groupId = id;
    g.server = "https://relay.test";
    g.keyEpoch = keyEpoch;
    g.minClientBuild = currentClientBuild;
    return g;
}

// Runs `work` once per call, noting the call, and waits for `release`.
QCoro::Task<void> waitFor(int* calls, SharedTask<void> release) {
    // Counted before the wait, so the number shows how many runs were started, even while all of
    // them are still held at `release`.
    ++*calls;
    co_await release;
}

// A rotation that marks its group as rotating and waits for `release`.
QCoro::Task<void> rotate(KeyRotation* keys, std::string storageId, SharedTask<void> release) {
    // The mark is set here but deliberately not ended here: whatever clears it afterwards must be
    // `rekey`, which is what the test of the rotating mark relies on.
    keys->beginRotation(storageId);
    co_await release;
}

// Both sides of one device: the private keys, needed to wrap and open group keys, and the member
// record that others see of it.
struct Device {
    Identity identity;
    EncryptionIdentity encryption;
    Member member;
};

// The floor build is handed over as a callback rather than a value, so a test can change
// `floorBuild_` between two checks and the same `keys_` sees the new floor.
class KeyRotationTest : public ::testing::Test {
protected:
    KeyRotationTest() : keys_(crypto_, [this] { return floorBuild_; }) {}

    // A device of this build with its own signing and encryption keys.
    Device device(const std::string& name) const {
        // Fresh keys are drawn on each call, so two devices differ even under the same name. The
        // member record is then filled from those keys, which keeps its id and public keys
        // matching the private ones.
        Device d{crypto_.identity(), crypto_.encryptionIdentity(), {}};
        d.member.deviceId = d.identity.deviceId();
        d.member.publicKey = d.identity.publicKey();
        d.member.displayName = name;
        d.member.encryptionPublicKey = d.encryption.encryptionPublicKey();
        d.member.clientBuild = currentClientBuild;
        d.member.protocolVersion = currentProtocolVersion;
        d.member.privacyEpoch = currentPrivacyEpoch;
        return d;
    }

    // The key `wrapped` carries, opened by `recipient` as sent by `owner`.
    SecretBytes unwrap(const Device& recipient, const Device& owner, const Group& g,
                       const Json& wrapped) const {
        // The sender's id and public key go in along with the recipient's own keys, so a copy
        // opens only with the right pair of devices and the right group.
        return crypto_.unwrapGroupKey(recipient.encryption, owner.identity.deviceId(), g.groupId,
                                      owner.identity.publicKey(), recipient.identity,
                                      WrappedGroupKey::fromJson(wrapped));
    }

    // `keys_` is built from `crypto_` and a callback that reads `floorBuild_`, so it stays
    // declared last: members are constructed in this order and destroyed in reverse.
    CryptoService crypto_;
    std::int64_t floorBuild_ = 0;
    KeyRotation keys_;
};

// The counts are checked before any event is processed, so the first request must start its work
// within the call itself. The second request's work is never called; its task only ends together
// with the first one's.
TEST_F(KeyRotationTest, ASecondRekeyOfAGroupJoinsTheRunningOneAndNoneFollowsIt) {
    Completer<> release;
    int runs = 0;
    int otherRuns = 0;
    SharedTask<void> first = keys_.rekey("a", [&] { return waitFor(&runs, release.task()); });
    SharedTask<void> second = keys_.rekey("a", [&] { return waitFor(&runs, release.task()); });
    SharedTask<void> other = keys_.rekey("b", [&] { return waitFor(&otherRuns, release.task()); });
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(otherRuns, 1);
    EXPECT_TRUE(keys_.rekeying("a"));
    EXPECT_FALSE(second.isDone());

    release.complete();
    drainPostedEvents();
    EXPECT_TRUE(first.isDone() && second.isDone() && other.isDone());
    EXPECT_FALSE(keys_.rekeying("a"));
    EXPECT_EQ(runs, 1);

    // Once it has ended, the next request rotates again.
    SharedTask<void> next = keys_.rekey("a", [&] { return waitFor(&runs, release.task()); });
    // `release` is already completed, so this run doesn't stay waiting; the count of 2 shows that
    // the finished rotation isn't handed out again.
    drainPostedEvents();
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(next.isDone());
}

// Both endings run against the same `keys_`, so each pass has to leave no mark behind for the next
// one.
TEST_F(KeyRotationTest, TheRotatingMarkEndsWithTheRotationWhetherItSucceedsOrFails) {
    for (const bool succeeds : {true, false}) {
        SCOPED_TRACE(succeeds ? "succeeds" : "fails");
        Completer<> release;
        keys_.beginRotation("other");  // another group's mark is not this rotation's
        SharedTask<void> rotation =
            keys_.rekey("a", [&] { return rotate(&keys_, "a", release.task()); });
        EXPECT_TRUE(keys_.rotating("a"));

        if (succeeds) {
            release.complete();
        } else {
            // The exception surfaces at the `co_await` inside `rotate`, so the rotation ends there
            // without reaching any later statement, and the mark must still go.
            release.fail(ApiException("refused", "rekey_conflict", 409));
        }
        drainPostedEvents();
        ASSERT_TRUE(rotation.isDone());
        EXPECT_FALSE(keys_.rotating("a"));
        EXPECT_FALSE(keys_.rekeying("a"));
        EXPECT_TRUE(keys_.rotating("other"));
        keys_.endRotation("other");
        EXPECT_FALSE(keys_.rotating("other"));
    }
}

// Network, group id and epoch together identify a fetch; a request that matches a running one in
// all three shares its task.
TEST_F(KeyRotationTest, OneKeyFetchRunsPerNetworkGroupAndEpoch) {
    Completer<> release;
    int runs = 0;
    const auto fetch = [&](int network, const Group& g) {
        return keys_.fetch(network, g, [&] { return waitFor(&runs, release.task()); });
    };
    SharedTask<void> first = fetch(1, group("a"));
    SharedTask<void> joined = fetch(1, group("a"));
    EXPECT_EQ(runs, 1);
    // Each of these three differs from the first fetch in just one part: the network, the epoch (4
    // instead of 3) or the group. None may join it, so the count goes from 1 to 4.
    fetch(2, group("a"));
    fetch(1, group("a", 4));
    fetch(1, group("b"));
    EXPECT_EQ(runs, 4);
    EXPECT_TRUE(keys_.fetching(1, group("a")));

    release.complete();
    drainPostedEvents();
    EXPECT_TRUE(first.isDone() && joined.isDone());
    EXPECT_FALSE(keys_.fetching(1, group("a")));
    // The fetch asked for during the run was answered by it.
    EXPECT_EQ(runs, 4);
}

TEST_F(KeyRotationTest, WhoMayReceiveAKey) {
    floorBuild_ = currentClientBuild - 2;
    Group g = group("a");
    // One below the current build leaves room on both sides: a member at current - 1 just meets
    // the minimum, one at current - 2 misses it.
    g.minClientBuild = currentClientBuild - 1;
    const Member base = device("m").member;
    struct Case {
        const char* name;
        // The stricter of this floor and the group's minimum decides. With the floor at current +
        // 1, even a member of the current build is refused, although the group would accept it; 0
        // leaves the decision to the group.
        std::int64_t floor;
        void (*change)(Member&);
        bool eligible;
    };
    // The build is a lower bound, while the protocol version must match: both 1 and 3 are refused.
    const std::vector<Case> cases = {
        {"this build", 0, [](Member&) {}, true},
        {"the group's minimum build", 0, [](Member& m) { m.clientBuild = currentClientBuild - 1; },
         true},
        {"below the group's minimum", 0, [](Member& m) { m.clientBuild = currentClientBuild - 2; },
         false},
        {"below the floor above the group's minimum", currentClientBuild + 1, [](Member&) {},
         false},
        {"at the floor", currentClientBuild, [](Member&) {}, true},
        {"no encryption key", 0, [](Member& m) { m.encryptionPublicKey.reset(); }, false},
        {"an older protocol", 0, [](Member& m) { m.protocolVersion = 1; }, false},
        {"a newer protocol", 0, [](Member& m) { m.protocolVersion = 3; }, false},
        {"an older privacy epoch", 0, [](Member& m) { m.privacyEpoch = 1; }, false},
    };
    for (const Case& c : cases) {
        floorBuild_ = c.floor;
        // A fresh copy for each case, so that one case's change doesn't carry over into the next.
        Member member = base;
        c.change(member);
        EXPECT_EQ(keys_.eligible(g, member), c.eligible) << c.name;
    }

    // A grant goes to the eligible members that hold an older epoch than the group's.
    floorBuild_ = 0;
    // With the group at epoch 3, `granted` already has 3 and needs nothing, `behind` has 2 and is
    // due, and `unable` has 2 too but no encryption key to wrap for. Only the ids tell the three
    // apart, as they share the other fields of `base`.
    Member granted = base;
    granted.deviceId = "granted";
    granted.grantedKeyEpoch = g.keyEpoch;
    Member behind = base;
    behind.deviceId = "behind";
    behind.grantedKeyEpoch = g.keyEpoch - 1;
    Member unable = behind;
    unable.deviceId = "unable";
    unable.encryptionPublicKey.reset();
    const std::vector<Member> recipients = keys_.grantRecipients(g, {granted, behind, unable});
    ASSERT_EQ(recipients.size(), 1u);
    EXPECT_EQ(recipients[0].deviceId, "behind");
}

TEST_F(KeyRotationTest, ARotationWrapsOneNewKeyOfTheNextEpochForEachEligibleMember) {
    const Group g = group("a", 3);
    const Device owner = device("owner");
    const Device member = device("member");
    Device old = device("old");
    // One build below the group's minimum, so this member gets no copy of the new key.
    old.member.clientBuild = currentClientBuild - 1;

    // The ineligible member stands between the other two, so finding `member` at index 1 shows
    // that it is skipped and the order of the rest is kept.
    const Json body =
        keys_.newRotation(g, {owner.member, old.member, member.member}, owner.identity);
    EXPECT_TRUE(isUuidText(body.at("rotationId").get<std::string>(), 4, 4));
    // The body names the epoch being replaced, 3, while the wrapped keys carry the one that
    // follows, 4.
    EXPECT_EQ(body.at("expectedKeyEpoch"), 3);
    const Json& wrapped = body.at("wrappedKeys");
    ASSERT_EQ(wrapped.size(), 2u);
    EXPECT_EQ(wrapped[0].at("recipientId"), owner.member.deviceId);
    EXPECT_EQ(wrapped[1].at("recipientId"), member.member.deviceId);
    EXPECT_EQ(wrapped[0].at("keyEpoch"), 4);
    // The owner is sender and recipient at once here: it gets its own copy in the same way as the
    // other members.
    const SecretBytes ownCopy = unwrap(owner, owner, g, wrapped[0]);
    const SecretBytes memberCopy = unwrap(member, owner, g, wrapped[1]);
    EXPECT_EQ(ownCopy.size(), 32u);
    EXPECT_TRUE(ownCopy == memberCopy);

    // Each rotation has a key and an id of its own.
    const Json again = keys_.newRotation(g, {owner.member, member.member}, owner.identity);
    EXPECT_NE(again.at("rotationId"), body.at("rotationId"));
    EXPECT_FALSE(unwrap(owner, owner, g, again.at("wrappedKeys")[0]) == ownCopy);

    // The owner must be able to receive the key it rotates to.
    Device unenrolled = owner;
    unenrolled.member.encryptionPublicKey.reset();
    // Two ways to lack the owner's copy: the owner is listed but has no encryption key, or isn't
    // listed at all. An eligible other member doesn't make up for it.
    for (const std::vector<Member>& members :
         {std::vector<Member>{unenrolled.member, member.member}, std::vector<Member>{}}) {
        try {
            keys_.newRotation(g, members, owner.identity);
            // This records the failure without throwing, so the handler below doesn't catch it and
            // the second list is still tried.
            ADD_FAILURE() << "rotated without the owner's own copy";
        } catch (const ApiException& e) {
            EXPECT_STREQ(e.what(), KeyRotation::kOwnKeyMissing);
        }
    }
}

TEST_F(KeyRotationTest, StoredBodiesThatNoLongerRotateAndRefusalsThatDropThem) {
    struct Stored {
        Json body;
        bool outdated;
    };
    // Measured against a group at epoch 3: a body for 3 or 4 stays and one for 2 is outdated. A
    // body without a numeric epoch counts as outdated as well, even the text "3", and an array
    // doesn't throw.
    const std::vector<Stored> stored = {
        {Json{{"expectedKeyEpoch", 3}}, false},
        {Json{{"expectedKeyEpoch", 4}}, false},
        {Json{{"expectedKeyEpoch", 2}}, true},
        {Json{{"expectedKeyEpoch", "3"}}, true},
        {Json::object(), true},
        {Json::array(), true},
    };
    for (const Stored& s : stored) {
        EXPECT_EQ(KeyRotation::outdated(s.body, 3), s.outdated) << s.body.dump();
    }

    struct Refusal {
        ApiException error;
        bool drops;
    };
    // A refusal with 400 or 409 drops the stored body, and an unenrolled recipient does so even
    // without a status. Timeouts, a required upgrade, rate limits, server errors and errors with
    // neither code nor status keep it, so the same rotation can be sent again.
    const std::vector<Refusal> refusals = {
        {ApiException("x", "recipient_not_enrolled", 409), true},
        {ApiException("x", "recipient_key_mismatch", 409), true},
        {ApiException("x", "recipient_not_enrolled"), true},
        {ApiException("x", "rekey_conflict", 409), true},
        {ApiException("x", "invalid_request", 400), true},
        {ApiException("x", "timeout", 408), false},
        {ApiException("x", "client_upgrade_required", 426), false},
        {ApiException("x", "rate_limited", 429), false},
        {ApiException("x", "server_error", 503), false},
        {ApiException("x"), false},
    };
    for (const Refusal& r : refusals) {
        EXPECT_EQ(KeyRotation::dropsRotation(r.error), r.drops)
            << r.error.code() << " " << r.error.status().value_or(0);
    }
}

TEST_F(KeyRotationTest, HeldEpochsAreKeptPerGroupAndForgottenWithIt) {
    // Marking epoch 2 doesn't replace epoch 1: a group holds a set of epochs, not just its latest.
    // "s|ab" shares its beginning with "s|a" so that forgetting by a bare prefix would show up
    // below.
    keys_.markHeld("s|a", 1);
    keys_.markHeld("s|a", 2);
    keys_.markHeld("s|ab", 2);
    EXPECT_TRUE(keys_.holds("s|a", 1));
    EXPECT_TRUE(keys_.holds("s|a", 2));
    EXPECT_FALSE(keys_.holds("s|a", 3));
    EXPECT_FALSE(keys_.holds("s|b", 1));

    // A group whose id begins like the forgotten one's keeps its epochs.
    keys_.forgetGroup("s|a");
    EXPECT_FALSE(keys_.holds("s|a", 1));
    EXPECT_FALSE(keys_.holds("s|a", 2));
    EXPECT_TRUE(keys_.holds("s|ab", 2));
}

}  // namespace
}  // namespace lumavine
