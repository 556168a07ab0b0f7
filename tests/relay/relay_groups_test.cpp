// End-to-end tests of the relay's group routes over TLS: groups and members, invites and joins,
// group keys and rekeys, short invite codes; each refusal with its status and code.
#include <gtest/gtest.h>

#include <thread>

#include "app/core/group.h"
#include "app/core/member.h"
#include "relay_group_fixtures.h"

using namespace lumavine;
using namespace lumavine::relay;
using namespace lumavine::relay::test;

namespace {

// Answer::code parses the body and reads error.code as a string, so a success body, which has no
// such member, throws instead of comparing unequal. The tests check the status first, so a wrong
// status and its body are reported before the throw ends the test.
std::string error(const Answer& a) {
    return a.code();
}

}  // namespace

TEST(RelayGroups, CreatedGroupIsListedWithPresenceAndReadByTheClientParsers) {
    GroupRelay relay;
    Device owner;
    std::string encryptionKey = relay.enroll(owner);
    std::string id = uuidV4();
    // The name is sent with two spaces on either side and expected back without them, so the relay
    // has to trim it before it stores and answers it.
    Answer created = relay.create(owner, id, "  周末爬山  ");
    ASSERT_EQ(created.status, 200) << created.body;

    // Each parse in this test gets the same second argument, so the whole-group comparisons below
    // can differ only through what the relay sent.
    Group group = Group::fromJson(created.json(), "https://relay");
    EXPECT_EQ(group.groupId, id);
    EXPECT_EQ(group.name, "周末爬山");
    EXPECT_EQ(group.ownerId, owner.deviceId);
    EXPECT_EQ(group.createdAt, relay.now());
    EXPECT_EQ(group.keyEpoch, 1);
    EXPECT_EQ(group.protocolVersion, 2);
    EXPECT_EQ(group.privacyEpoch, 2);
    EXPECT_EQ(group.minClientBuild, 12);
    EXPECT_FALSE(group.rekeyRequired);
    EXPECT_EQ(group.membershipRevision, 1);

    Answer list = relay.call(owner, http::verb::get, "/v1/groups");
    ASSERT_EQ(list.status, 200) << list.body;
    Json summaries = list.json()["groups"];
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(Group::fromJson(summaries[0], "https://relay"), group);
    // The owner counts as online through its own requests. The 60000 ms window stated here is the
    // one that JoinWithTheSecretMakesAMemberAndCountsPresence later lets run out.
    EXPECT_EQ(summaries[0]["onlineCount"], 1);
    EXPECT_EQ(summaries[0]["presenceTtlMs"], 60000);
    // Equality to the millisecond holds because the relay runs on the test's clock, which stands
    // still until advance is called.
    EXPECT_EQ(summaries[0]["presenceObservedAt"], relay.now());
    EXPECT_EQ(summaries[0]["grantedKeyEpoch"], 1);
    EXPECT_EQ(list.json()["watchVersion"], 1);

    Json record = relay.group(owner, id);
    EXPECT_EQ(Group::fromJson(record, "https://relay"), group);
    ASSERT_EQ(record["members"].size(), 1u);
    Member member = Member::fromJson(record["members"][0]);
    // The id must be the hash of the key in the same record. With the next line, which ties that
    // key to the owner, this proves that the entry is the owner's without comparing ids directly.
    EXPECT_EQ(member.deviceId, b64(crypto::sha256(unb64(member.publicKey))));
    EXPECT_EQ(member.publicKey, owner.key);
    EXPECT_EQ(member.encryptionPublicKey, encryptionKey);
    // The build and the two versions are not in the creation request's body: they come from the
    // headers that Signing fills in by default, "12", "2" and "2", and are expected back as
    // numbers.
    EXPECT_EQ(member.clientBuild, 12);
    EXPECT_EQ(member.protocolVersion, 2);
    EXPECT_EQ(member.privacyEpoch, 2);
    EXPECT_EQ(member.grantedKeyEpoch, 1);
}

TEST(RelayGroups, CreationRefusals) {
    GroupRelay relay;
    Device owner, other, unregistered;
    relay.enroll(owner);
    relay.enroll(other);
    std::string taken = relay.newGroup(owner);
    struct Case {
        const char* what;
        const Device* device;
        Json body;
        int status;
        const char* code;
    };
    // Each row breaks one thing and leaves the rest valid, so the expected code can have one
    // cause. The last two rows both reuse a taken id: another device's request and the owner's own
    // with a different name are conflicts alike.
    const Case cases[] = {
        {"id not a UUID v4", &owner, Json{{"groupId", "abc"}, {"name", "群"}}, 400,
         "invalid_request"},
        {"UUID v1", &owner,
         Json{{"groupId", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"}, {"name", "群"}}, 400,
         "invalid_request"},
        {"blank name", &owner, Json{{"groupId", uuidV4()}, {"name", " \t "}}, 400,
         "invalid_request"},
        {"name of 61 units", &owner, Json{{"groupId", uuidV4()}, {"name", std::string(61, 'a')}},
         400, "invalid_request"},
        {"name not text", &owner, Json{{"groupId", uuidV4()}, {"name", 5}}, 400, "invalid_request"},
        {"unregistered device", &unregistered, Json{{"groupId", uuidV4()}, {"name", "群"}}, 403,
         "device_not_registered"},
        {"id of another device's group", &other, Json{{"groupId", taken}, {"name", "周末"}}, 409,
         "group_exists"},
        {"id taken with another name", &owner, Json{{"groupId", taken}, {"name", "别的"}}, 409,
         "group_exists"},
    };
    for (const Case& c : cases) {
        Answer a = relay.call(*c.device, http::verb::post, "/v1/groups", c.body);
        EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
        EXPECT_EQ(error(a), c.code) << c.what;
        EXPECT_FALSE(a.json()["error"]["message"].get<std::string>().empty()) << c.what;
    }
    // Sixty CJK characters are sixty units; a repeated creation answers the stored record.
    std::string sixty;
    // The character takes three bytes in UTF-8, so the name is 180 bytes long and must still pass,
    // while 61 ASCII letters were refused above. A limit counted in bytes would fail here.
    for (int i = 0; i < 60; ++i) sixty += "群";
    EXPECT_EQ(relay.create(owner, uuidV4(), sixty).status, 200);
    // The owner sends the taken id again, this time leaving the name to the helper's default. This
    // must count as a retry, unlike the table's last row, where the same owner and id came with
    // another name.
    Answer again = relay.create(owner, taken);
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.json()["groupId"], taken);
    // Two groups are the one made at the start and the one with the sixty-character name. Neither
    // the refused requests nor the repeated creation may have added another.
    EXPECT_EQ(relay.call(owner, http::verb::get, "/v1/groups").json()["groups"].size(), 2u);
}

TEST(RelayGroups, NonMembersCannotReadAGroupOrSeeItListed) {
    GroupRelay relay;
    Device owner, stranger;
    relay.enroll(owner);
    relay.enroll(stranger);
    std::string id = relay.newGroup(owner);
    // One target exists and the other is a fresh random id. Both must give the same status and
    // code, so that an outsider cannot tell from the answer whether a group exists.
    for (const std::string& target : {"/v1/groups/" + id, "/v1/groups/" + uuidV4()}) {
        Answer a = relay.call(stranger, http::verb::get, target);
        EXPECT_EQ(a.status, 404) << target;
        EXPECT_EQ(error(a), "group_not_found") << target;
    }
    Answer list = relay.call(stranger, http::verb::get, "/v1/groups");
    // A device without groups gets an empty array, not null or a missing member, so a client can
    // loop over it without a special case.
    EXPECT_EQ(list.json()["groups"], Json::array());
}

TEST(RelayGroups, DeviceRegistrationUpdatesItsMemberRecords) {
    GroupRelay relay;
    Device owner;
    relay.enroll(owner);
    std::string id = relay.newGroup(owner);

    // The same registration again changes nothing.
    Json before = relay.group(owner, id);
    // The encryption key is read back from the member record, so this registration carries the
    // same key as the first one.
    relay.enroll(owner, before["members"][0]["encryptionPublicKey"].get<std::string>());
    // The whole record is compared, so a needless step of membershipRevision would show. The clock
    // has not moved in between, so times in the record cannot hide or cause a difference.
    EXPECT_EQ(relay.group(owner, id), before);

    // A new key and the versions of newer headers reach the member record; the grant made for
    // the old key is void and the revision moves on.
    Signing newer;
    newer.clientBuild = "14";
    relay.advance(5);
    std::string newKey = relay.enroll(owner, "", newer);
    Json after = relay.group(owner, id);
    Member member = Member::fromJson(after["members"][0]);
    EXPECT_EQ(member.encryptionPublicKey, newKey);
    EXPECT_EQ(member.clientBuild, 14);
    // Epochs start at 1, so 0 stands for a member that holds no grant. The owner had 1 from
    // creating the group and loses it with its old key.
    EXPECT_EQ(member.grantedKeyEpoch, 0);
    EXPECT_EQ(after["membershipRevision"], before["membershipRevision"].get<int>() + 1);
}

TEST(RelayInvites, JoinWithTheSecretMakesAMemberAndCountsPresence) {
    GroupRelay relay;
    Device owner, joiner;
    relay.enroll(owner);
    std::string joinerKey = relay.enroll(joiner);
    std::string id = relay.newGroup(owner);
    Bytes secret = crypto::randomBytes(32);
    std::string inviteId = uuidV4();
    ASSERT_EQ(relay.invite(owner, id, inviteId, secret).status, 200);

    Answer joined = relay.join(joiner, id, inviteId, secret);
    ASSERT_EQ(joined.status, 200) << joined.body;
    Group group = Group::fromJson(joined.json(), "https://relay");
    EXPECT_EQ(group.ownerId, owner.deviceId);
    EXPECT_EQ(group.keyEpoch, 1);
    // Creation sets the revision to 1 and this join moves it to 2, while keyEpoch stays at 1:
    // letting a member in does not by itself change the group key.
    EXPECT_EQ(group.membershipRevision, 2);
    EXPECT_EQ(group.joinedAt, relay.now());
    // A new member's history reaches back 86400000 ms, one day, before the moment it joined.
    EXPECT_EQ(group.historySince, relay.now() - 86400000);

    Json record = relay.group(joiner, id);
    ASSERT_EQ(record["members"].size(), 2u);
    // The order of the members is not part of what is checked, so the joiner's entry is looked up
    // by device id. The size assertion above makes both indexes valid.
    Json entry = record["members"][0]["deviceId"] == joiner.deviceId ? record["members"][0]
                                                                     : record["members"][1];
    Member member = Member::fromJson(entry);
    EXPECT_EQ(member.deviceId, joiner.deviceId);
    EXPECT_EQ(member.encryptionPublicKey, joinerKey);
    EXPECT_EQ(member.grantedKeyEpoch, 0);
    EXPECT_EQ(relay.call(owner, http::verb::get, "/v1/groups").json()["groups"][0]["onlineCount"],
              2);

    // Joining again changes nothing and uses nothing up.
    Answer again = relay.join(joiner, id, inviteId, secret);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.json()["membershipRevision"], 2);

    // A member not seen for the presence window no longer counts as online.
    relay.advance(60000);
    EXPECT_EQ(relay.call(owner, http::verb::get, "/v1/groups").json()["groups"][0]["onlineCount"],
              1);
}

TEST(RelayInvites, JoinRefusals) {
    GroupRelay relay;
    Device owner, joiner, unregistered;
    relay.enroll(owner);
    relay.enroll(joiner);
    std::string id = relay.newGroup(owner);
    Bytes secret = crypto::randomBytes(32);
    // All three invites share one secret, so in the revoked and expired rows the secret is right
    // and the state of the invite alone decides the answer.
    std::string usable = uuidV4(), revoked = uuidV4(), expiring = uuidV4();
    ASSERT_EQ(relay.invite(owner, id, usable, secret).status, 200);
    ASSERT_EQ(relay.invite(owner, id, revoked, secret).status, 200);
    // One millisecond ahead is the shortest life the relay accepts, since an expiresAt equal to
    // now is refused at registration. After advance(1) the clock equals expiresAt, and that
    // already counts as expired.
    ASSERT_EQ(relay.invite(owner, id, expiring, secret, {{"expiresAt", relay.now() + 1}}).status,
              200);
    ASSERT_EQ(
        relay.call(owner, http::verb::delete_, "/v1/groups/" + id + "/invites/" + revoked).status,
        200);
    relay.advance(1);
    struct Case {
        const char* what;
        const Device* device;
        std::string groupId;
        std::string inviteId;
        Bytes secret;
        std::int64_t keyEpoch;
        int status;
        const char* code;
    };
    // A wrong secret and an unknown invite share one answer, so a caller without the secret does
    // not learn which invite ids exist. A secret of 31 bytes is refused earlier as malformed, with
    // 400. The key epoch must equal the group's 1: both 0 and 2 are refused.
    const Case cases[] = {
        {"wrong secret", &joiner, id, usable, crypto::randomBytes(32), 1, 403, "invite_invalid"},
        {"unknown invite", &joiner, id, uuidV4(), secret, 1, 403, "invite_invalid"},
        {"unknown group", &joiner, uuidV4(), usable, secret, 1, 404, "group_not_found"},
        {"secret of 31 bytes", &joiner, id, usable, crypto::randomBytes(31), 1, 400,
         "invalid_request"},
        {"revoked invite", &joiner, id, revoked, secret, 1, 410, "invite_revoked"},
        {"expired invite", &joiner, id, expiring, secret, 1, 410, "invite_expired"},
        {"stale key epoch", &joiner, id, usable, secret, 0, 409, "key_epoch_mismatch"},
        {"future key epoch", &joiner, id, usable, secret, 2, 409, "key_epoch_mismatch"},
        {"unregistered device", &unregistered, id, usable, secret, 1, 403, "device_not_registered"},
    };
    for (const Case& c : cases) {
        Answer a = relay.join(*c.device, c.groupId, c.inviteId, c.secret, c.keyEpoch);
        EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
        EXPECT_EQ(error(a), c.code) << c.what;
        EXPECT_FALSE(a.json()["error"]["message"].get<std::string>().empty()) << c.what;
    }
    // The owner is still the sole member and the revision still stands at 1, so a refused join
    // leaves no trace in the record.
    Json record = relay.group(owner, id);
    EXPECT_EQ(record["members"].size(), 1u);
    EXPECT_EQ(record["membershipRevision"], 1);
    // The same device and invite that were refused in several rows still work with the right
    // values, so failed attempts neither spend the invite nor bar the device.
    EXPECT_EQ(relay.join(joiner, id, usable, secret).status, 200);
}

TEST(RelayInvites, AnInviteAdmitsFortyNineDevicesAndRefusesTheFiftieth) {
    GroupRelay relay;
    Device owner;
    relay.enroll(owner);
    std::string id = relay.newGroup(owner);
    Bytes secret = crypto::randomBytes(32);
    std::string inviteId = uuidV4();
    ASSERT_EQ(relay.invite(owner, id, inviteId, secret).status, 200);
    // Each round uses a new identity, because a repeated join by one device would use nothing up.
    // With the owner, 49 joins make 50 members, and the revision goes from 1 to 1 + 49 = 50.
    for (int i = 0; i < 49; ++i) {
        Device device;
        relay.enroll(device);
        ASSERT_EQ(relay.join(device, id, inviteId, secret).status, 200) << i;
    }
    Device fiftieth;
    relay.enroll(fiftieth);
    Answer a = relay.join(fiftieth, id, inviteId, secret);
    EXPECT_EQ(a.status, 410) << a.body;
    EXPECT_EQ(error(a), "invite_used_up");
    Json record = relay.group(owner, id);
    EXPECT_EQ(record["members"].size(), 50u);
    EXPECT_EQ(record["membershipRevision"], 50);
}

TEST(RelayInvites, OnlyTheOwnerRegistersAndRevokesInvites) {
    GroupRelay relay;
    Device owner, stranger;
    relay.enroll(owner);
    relay.enroll(stranger);
    std::string id = relay.newGroup(owner);
    Device member = relay.member(owner, id);
    Bytes secret = crypto::randomBytes(32);
    std::string inviteId = uuidV4();
    ASSERT_EQ(relay.invite(owner, id, inviteId, secret).status, 200);
    struct Case {
        const char* what;
        const Device* device;
        std::string inviteId;
        Json overrides;
        int status;
        const char* code;
    };
    // The time is read once for the whole table. The clock stands still, so "expired already" is
    // exactly the relay's current time, and the next row is one millisecond past seven days,
    // 604800001 ms ahead.
    const std::int64_t now = relay.now();
    const Case cases[] = {
        {"stranger", &stranger, uuidV4(), Json::object(), 404, "group_not_found"},
        {"member", &member, uuidV4(), Json::object(), 403, "owner_required"},
        {"50 uses", &owner, uuidV4(), {{"maxUses", 50}}, 400, "invalid_request"},
        {"no use", &owner, uuidV4(), {{"maxUses", 0}}, 400, "invalid_request"},
        {"expired already", &owner, uuidV4(), {{"expiresAt", now}}, 400, "invalid_request"},
        {"longer than a week",
         &owner,
         uuidV4(),
         {{"expiresAt", now + 7 * 86400000LL + 1}},
         400,
         "invalid_request"},
        {"hash not canonical", &owner, uuidV4(), {{"secretHash", "abc"}}, 400, "invalid_request"},
        {"id not a UUID", &owner, "invite-1", Json::object(), 400, "invalid_request"},
        {"other key epoch", &owner, uuidV4(), {{"keyEpoch", 2}}, 409, "key_epoch_mismatch"},
        {"id in use", &owner, inviteId, Json::object(), 409, "invite_exists"},
    };
    for (const Case& c : cases) {
        // Every row gets a fresh secret. For "id in use" that is the point: the id is the
        // registered one but the secret differs, hence the conflict, while the call after the loop
        // repeats id and secret and succeeds.
        Answer a = relay.invite(*c.device, id, c.inviteId, crypto::randomBytes(32), c.overrides);
        EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
        EXPECT_EQ(error(a), c.code) << c.what;
    }
    // The same registration again is answered alike.
    EXPECT_EQ(relay.invite(owner, id, inviteId, secret).status, 200);
    for (const Device* device : {&member, &stranger}) {
        Answer a =
            relay.call(*device, http::verb::delete_, "/v1/groups/" + id + "/invites/" + inviteId);
        // A member may know that the group exists and is told that it lacks the right. For a
        // stranger the group must look absent.
        EXPECT_EQ(a.status, device == &member ? 403 : 404) << a.body;
    }
    Device late;
    relay.enroll(late);
    // The join proves that the two refused deletions did not revoke the invite.
    EXPECT_EQ(relay.join(late, id, inviteId, secret).status, 200);
}

namespace {

// A group of an owner and one joined member whose encryption identities are real, so that wrapped
// keys can be opened again. The member starts without a grant: the relay gets no wrapped key until
// a test sends one.
struct KeyedGroup {
    GroupRelay relay;
    KeyedDevice owner, member;
    std::string id;
    Bytes key = crypto::randomBytes(32);

    // Registration has to come before creating or joining a group, and id has to be set before the
    // helpers below build their paths. EXPECT is used because the ASSERT macros return from the
    // function, which a constructor does not allow.
    KeyedGroup() {
        relay.enroll(owner.device, owner.encryption.encryptionPublicKey());
        id = relay.newGroup(owner.device);
        relay.enroll(member.device, member.encryption.encryptionPublicKey());
        Bytes secret = crypto::randomBytes(32);
        std::string inviteId = uuidV4();
        EXPECT_EQ(relay.invite(owner.device, id, inviteId, secret).status, 200);
        EXPECT_EQ(relay.join(member.device, id, inviteId, secret).status, 200);
    }

    Answer grant(const KeyedDevice& from, const Json& body) {
        return relay.call(from.device, http::verb::post, "/v1/groups/" + id + "/keys", body);
    }
    // The relay moves the epoch only if it still equals expected, so two rotations from one epoch
    // cannot both win. The rotationId lets it recognise a retry of a rotation already done.
    Answer rekey(const KeyedDevice& from, const std::string& rotationId, std::int64_t expected,
                 const Json& wrappedKeys) {
        return relay.call(from.device, http::verb::post, "/v1/groups/" + id + "/rekey",
                          Json{{"rotationId", rotationId},
                               {"expectedKeyEpoch", expected},
                               {"wrappedKeys", wrappedKeys}});
    }
    Json keys(const KeyedDevice& device) {
        Answer a = relay.call(device.device, http::verb::get, "/v1/groups/" + id + "/keys");
        EXPECT_EQ(a.status, 200) << a.body;
        return a.json();
    }
    // The member's key of the group's epoch, unwrapped from what the relay hands out.
    Bytes unwrapped(const KeyedDevice& device) {
        // For a member without a grant the reply holds keyEpoch alone, and at("wrappedKey")
        // throws. Call this after a grant or a rekey that covers the device.
        Json reply = keys(device);
        // The owner's device id and public key are passed whichever device opens the record, the
        // owner's own included, because the grants and rekeys that succeed in these tests are
        // wrapped by the owner.
        SecretBytes key = device.crypto.unwrapGroupKey(
            device.encryption, owner.device.deviceId, id, owner.device.key, device.identity,
            WrappedGroupKey::fromJson(reply.at("wrappedKey")));
        return Bytes(key.view().begin(), key.view().end());
    }
};

}  // namespace

TEST(RelayKeys, TheOwnerGrantsTheKeyAndTheMemberFetchesIt) {
    KeyedGroup g;
    // Before the grant the reply names the epoch and nothing else. The exact comparison would also
    // catch a null or empty wrappedKey.
    EXPECT_EQ(g.keys(g.member), Json({{"keyEpoch", 1}}));
    Answer granted = g.grant(
        g.owner,
        Json{{"keyEpoch", 1}, {"wrappedKeys", {g.owner.wrapFor(g.id, g.key, 1, g.member)}}});
    ASSERT_EQ(granted.status, 200) << granted.body;
    EXPECT_EQ(g.unwrapped(g.member), g.key);
    Json record = g.relay.group(g.owner.device, g.id);
    // The owner has had epoch 1 since creating the group, and the grant brings the member level
    // with it.
    for (const Json& entry : record["members"]) {
        EXPECT_EQ(entry["grantedKeyEpoch"], 1) << entry;
    }
}

TEST(RelayKeys, ANewEncryptionKeyDropsTheKeyWrappedForTheOldOne) {
    KeyedGroup g;
    ASSERT_EQ(g.grant(g.owner, Json{{"keyEpoch", 1},
                                    {"wrappedKeys", {g.owner.wrapFor(g.id, g.key, 1, g.member)}}})
                  .status,
              200);
    // This shows that the relay did hand the key out before, so its absence after the new
    // registration is a real change.
    ASSERT_EQ(g.unwrapped(g.member), g.key);

    // The member's device registers again with a new encryption key: what was wrapped for the
    // old key is no longer handed out, and the member awaits a grant.
    g.member.encryption = g.member.crypto.encryptionIdentity();
    g.relay.enroll(g.member.device, g.member.encryption.encryptionPublicKey());
    EXPECT_EQ(g.keys(g.member), Json({{"keyEpoch", 1}}));
    const Json record = g.relay.group(g.owner.device, g.id);
    for (const Json& entry : record["members"]) {
        Member m = Member::fromJson(entry);
        EXPECT_EQ(m.grantedKeyEpoch, m.deviceId == g.owner.device.deviceId ? 1 : 0) << entry;
    }

    // The owner's grant for the new key reaches the member, which opens it with that key.
    Answer regranted = g.grant(
        g.owner,
        Json{{"keyEpoch", 1}, {"wrappedKeys", {g.owner.wrapFor(g.id, g.key, 1, g.member)}}});
    ASSERT_EQ(regranted.status, 200) << regranted.body;
    EXPECT_EQ(g.unwrapped(g.member), g.key);
}

TEST(RelayKeys, KeyGrantRefusals) {
    KeyedGroup g;
    KeyedDevice stranger;
    g.relay.enroll(stranger.device, stranger.encryption.encryptionPublicKey());
    KeyedDevice renamed =
        g.member;  // the member's device with an encryption key it never registered
    // The copy keeps the member's device id and signing key, and only its encryption key is
    // replaced. As it is not enrolled, the relay still knows the old key and must notice the
    // mismatch.
    renamed.encryption = renamed.crypto.encryptionIdentity();
    // A fully valid record, so that in the member and stranger rows the sender alone is wrong.
    Json forMember = g.owner.wrapFor(g.id, g.key, 1, g.member);
    struct Case {
        const char* what;
        const KeyedDevice* from;
        Json body;
        int status;
        const char* code;
    };
    // Compare the two epoch rows. Body and record both saying 2 is a consistent request for an
    // epoch the group has not reached, a 409; a body saying 1 around a record saying 2 contradicts
    // itself, a 400.
    const Case cases[] = {
        {"member", &g.member, Json{{"keyEpoch", 1}, {"wrappedKeys", {forMember}}}, 403,
         "owner_required"},
        {"stranger", &stranger, Json{{"keyEpoch", 1}, {"wrappedKeys", {forMember}}}, 404,
         "group_not_found"},
        {"next epoch", &g.owner,
         Json{{"keyEpoch", 2}, {"wrappedKeys", {g.owner.wrapFor(g.id, g.key, 2, g.member)}}}, 409,
         "key_epoch_mismatch"},
        {"record of another epoch", &g.owner,
         Json{{"keyEpoch", 1}, {"wrappedKeys", {g.owner.wrapFor(g.id, g.key, 2, g.member)}}}, 400,
         "invalid_request"},
        {"signed by the member", &g.owner,
         Json{{"keyEpoch", 1}, {"wrappedKeys", {g.member.wrapFor(g.id, g.key, 1, g.member)}}}, 400,
         "invalid_request"},
        {"for another group", &g.owner,
         Json{{"keyEpoch", 1}, {"wrappedKeys", {g.owner.wrapFor(uuidV4(), g.key, 1, g.member)}}},
         400, "invalid_request"},
        {"twice for one member", &g.owner,
         Json{{"keyEpoch", 1}, {"wrappedKeys", {forMember, forMember}}}, 400, "invalid_request"},
        {"no record", &g.owner, Json{{"keyEpoch", 1}, {"wrappedKeys", Json::array()}}, 400,
         "invalid_request"},
        {"for a non-member", &g.owner,
         Json{{"keyEpoch", 1}, {"wrappedKeys", {g.owner.wrapFor(g.id, g.key, 1, stranger)}}}, 409,
         "recipient_not_enrolled"},
        {"for an unregistered key", &g.owner,
         Json{{"keyEpoch", 1}, {"wrappedKeys", {g.owner.wrapFor(g.id, g.key, 1, renamed)}}}, 409,
         "recipient_key_mismatch"},
    };
    for (const Case& c : cases) {
        Answer a = g.grant(*c.from, c.body);
        EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
        EXPECT_EQ(error(a), c.code) << c.what;
    }
    // After all the refusals the member still has no key, so no refused grant was stored even in
    // part.
    EXPECT_EQ(g.keys(g.member), Json({{"keyEpoch", 1}}));
}

TEST(RelayKeys, RekeyMovesTheEpochOnceFromTheExpectedOne) {
    KeyedGroup g;
    Bytes secret = crypto::randomBytes(32);
    std::string oldInvite = uuidV4();
    ASSERT_EQ(g.relay.invite(g.owner.device, g.id, oldInvite, secret).status, 200);
    Bytes next = crypto::randomBytes(32);
    Json wrapped = {g.owner.wrapFor(g.id, next, 2, g.owner),
                    g.owner.wrapFor(g.id, next, 2, g.member)};
    // The refused attempts below use the same id as the rotation that later succeeds. A relay that
    // remembered an id before accepting its rotation would answer the real one wrongly.
    std::string rotation = uuidV4();

    Answer refused = g.rekey(g.member, rotation, 1, wrapped);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(error(refused), "owner_required");
    Answer stale = g.rekey(g.owner, rotation, 0, wrapped);
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(error(stale), "key_epoch_mismatch");
    // A record wrapped for the current epoch is no key of the next one.
    Answer wrongEpoch = g.rekey(g.owner, rotation, 1, {g.owner.wrapFor(g.id, next, 1, g.member)});
    EXPECT_EQ(wrongEpoch.status, 400);
    // Three refusals, for the sender, the expected epoch and the record, have left the epoch where
    // it was.
    EXPECT_EQ(g.keys(g.owner)["keyEpoch"], 1);

    Answer rotated = g.rekey(g.owner, rotation, 1, wrapped);
    ASSERT_EQ(rotated.status, 200) << rotated.body;
    EXPECT_EQ(rotated.json(), Json({{"keyEpoch", 2}}));
    // The same rotation again (a lost reply) gets the same answer and moves nothing.
    Answer repeated = g.rekey(g.owner, rotation, 1, wrapped);
    EXPECT_EQ(repeated.status, 200);
    EXPECT_EQ(repeated.json(), rotated.json());
    // Another rotation from the old epoch is stale.
    Answer second = g.rekey(g.owner, uuidV4(), 1, wrapped);
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(error(second), "key_epoch_mismatch");

    Json record = g.relay.group(g.member.device, g.id);
    EXPECT_EQ(record["keyEpoch"], 2);
    EXPECT_FALSE(record["rekeyRequired"].get<bool>());
    EXPECT_EQ(g.unwrapped(g.member), next);
    EXPECT_EQ(g.unwrapped(g.owner), next);

    // Invites of the old epoch admit nobody any more.
    Device late;
    g.relay.enroll(late);
    // Epoch 1 no longer matches the group, and epoch 2 matches the group but not the invite, which
    // was registered under 1. Neither choice may let the device in.
    for (std::int64_t epoch : {1, 2}) {
        Answer a = g.relay.join(late, g.id, oldInvite, secret, epoch);
        EXPECT_EQ(a.status, 409) << epoch;
        EXPECT_EQ(error(a), "key_epoch_mismatch") << epoch;
    }
}

TEST(RelayKeys, ConcurrentRotationsFromOneEpochMoveItOnce) {
    KeyedGroup g;
    Bytes next = crypto::randomBytes(32);
    // The member gets no record in this rotation, and one of the requests must still succeed: a
    // rekey need not cover every member.
    Json wrapped = {g.owner.wrapFor(g.id, next, 2, g.owner)};
    constexpr int kRotations = 6;
    // The vector has its full size before the threads start, and each thread writes its own
    // element, so no lock is needed.
    std::vector<int> statuses(kRotations);
    {
        std::vector<std::jthread> threads;
        // Each thread sends its own rotation id, so none can pass as a retry of another. The
        // jthreads join when the inner block ends, and only then are the statuses read: one 200
        // and five 409.
        for (int i = 0; i < kRotations; ++i) {
            threads.emplace_back(
                [&, i] { statuses[i] = g.rekey(g.owner, uuidV4(), 1, wrapped).status; });
        }
    }
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), kRotations - 1);
    EXPECT_EQ(g.keys(g.owner)["keyEpoch"], 2);
}

namespace {

// Writes two lower-case digits per byte, high half first, so the byte 175 becomes "af" and 32
// bytes give 64 characters. The case matters, as the relay refuses an upper-case lookupHash.
std::string hexOf(const Bytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// A sealed invite record as a sharing device sends it (the relay sees only its sizes).
Json sealedCode(std::size_t ciphertextBytes = 200) {
    // Each call makes a new random lookupHash, so two codes do not collide unless a test copies
    // the hash over.
    return Json{{"v", 1},
                {"lookupHash", hexOf(crypto::randomBytes(32))},
                {"nonce", b64(crypto::randomBytes(12))},
                {"ciphertext", b64(crypto::randomBytes(ciphertextBytes))}};
}

struct InvitedGroup {
    GroupRelay relay;
    Device owner;
    std::string id;
    Bytes secret = crypto::randomBytes(32);
    std::string inviteId = uuidV4();
    std::int64_t expiresAt = 0;

    InvitedGroup() {
        relay.enroll(owner);
        id = relay.newGroup(owner);
        // The invite call below is not given this value, so it has to match the expiry the helper
        // sets by default, one day ahead. The short-code test compares the relay's expiresAt with
        // it.
        expiresAt = relay.now() + 86400000;
        EXPECT_EQ(relay.invite(owner, id, inviteId, secret).status, 200);
    }

    Answer store(const Device& device, const Json& code, const std::string& invite = "") {
        return relay.call(
            device, http::verb::post,
            "/v1/groups/" + id + "/invites/" + (invite.empty() ? inviteId : invite) + "/short",
            code);
    }
    // The path holds the lookup hash and no group id, so a device can fetch a code before it knows
    // which group it belongs to.
    Answer fetch(const Device& device, const Json& code) {
        return relay.call(device, http::verb::get,
                          "/v1/invite-codes/" + code["lookupHash"].get<std::string>());
    }
};

}  // namespace

TEST(RelayShortCodes, AStoredCodeIsFetchedWhileItsInviteCanAdmit) {
    InvitedGroup g;
    Json code = sealedCode();
    Answer stored = g.store(g.owner, code);
    ASSERT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(stored.json(), Json({{"v", 1}, {"expiresAt", g.expiresAt}}));
    // Storing the identical code again is a retry and gets the same answer. The same hash with
    // other contents is a conflict, as the refusal test shows.
    EXPECT_EQ(g.store(g.owner, code).json(), stored.json());

    Device joiner;  // not a member, not even registered
    Answer fetched = g.fetch(joiner, code);
    ASSERT_EQ(fetched.status, 200) << fetched.body;
    // The exact comparison also shows what is left out: the reply names neither the group nor the
    // invite.
    EXPECT_EQ(fetched.json(), Json({{"v", 1},
                                    {"nonce", code["nonce"]},
                                    {"ciphertext", code["ciphertext"]},
                                    {"expiresAt", g.expiresAt}}));
    Answer unknown = g.fetch(joiner, sealedCode());
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(error(unknown), "not_found");

    // Each way an invite stops admitting makes its code "invite_unavailable".
    std::string single = uuidV4(), expiring = uuidV4();
    ASSERT_EQ(g.relay.invite(g.owner, g.id, single, g.secret, {{"maxUses", 1}}).status, 200);
    ASSERT_EQ(g.relay.invite(g.owner, g.id, expiring, g.secret, {{"expiresAt", g.relay.now() + 10}})
                  .status,
              200);
    Json singleCode = sealedCode(), expiringCode = sealedCode();
    // The codes have to be stored while their invites can still admit, because the relay refuses
    // to store one for an invite that cannot. The join, the deletion and the clock step therefore
    // come afterwards.
    ASSERT_EQ(g.store(g.owner, singleCode, single).status, 200);
    ASSERT_EQ(g.store(g.owner, expiringCode, expiring).status, 200);
    Device member;
    g.relay.enroll(member);
    // This join spends the single use of its invite, which makes singleCode unavailable.
    ASSERT_EQ(g.relay.join(member, g.id, single, g.secret).status, 200);
    ASSERT_EQ(
        g.relay.call(g.owner, http::verb::delete_, "/v1/groups/" + g.id + "/invites/" + g.inviteId)
            .status,
        200);
    // The clock now equals the expiring invite's expiresAt. The group's first invite has a day
    // left, so its code is unavailable because of the deletion and not the time.
    g.relay.advance(10);
    for (const Json* c : {&code, &singleCode, &expiringCode}) {
        Answer a = g.fetch(joiner, *c);
        EXPECT_EQ(a.status, 410) << a.body;
        EXPECT_EQ(error(a), "invite_unavailable");
    }
}

TEST(RelayShortCodes, StoreRefusalsNeverSayNotFound) {
    InvitedGroup g;
    Device stranger;
    g.relay.enroll(stranger);
    Device member = g.relay.member(g.owner, g.id);
    std::string revoked = uuidV4();
    ASSERT_EQ(g.relay.invite(g.owner, g.id, revoked, g.secret).status, 200);
    ASSERT_EQ(
        g.relay.call(g.owner, http::verb::delete_, "/v1/groups/" + g.id + "/invites/" + revoked)
            .status,
        200);
    Json taken = sealedCode();
    ASSERT_EQ(g.store(g.owner, taken).status, 200);
    Json conflicting = sealedCode();
    // The hash is the taken one while nonce and ciphertext are new, so this is another code under
    // a used hash and not a retry.
    conflicting["lookupHash"] = taken["lookupHash"];
    // Builds a valid code with one field replaced, so that a row fails for that field alone.
    auto with = [](const char* key, Json value) {
        Json code = sealedCode();
        code[key] = std::move(value);
        return code;
    };
    struct Case {
        const char* what;
        const Device* device;
        Json code;
        std::string inviteId;
        int status;
        const char* code_;
    };
    // An unknown and a revoked invite get the same 410. The upper-case hash has the right 64
    // characters, so its case alone is at fault.
    const Case cases[] = {
        {"stranger", &stranger, sealedCode(), g.inviteId, 404, "group_not_found"},
        {"member", &member, sealedCode(), g.inviteId, 403, "owner_required"},
        {"unknown invite", &g.owner, sealedCode(), uuidV4(), 410, "invite_unavailable"},
        {"revoked invite", &g.owner, sealedCode(), revoked, 410, "invite_unavailable"},
        {"hash in use", &g.owner, conflicting, g.inviteId, 409, "invite_code_conflict"},
        {"version 2", &g.owner, with("v", 2), g.inviteId, 400, "invalid_request"},
        {"upper-case hash", &g.owner, with("lookupHash", std::string(64, 'A')), g.inviteId, 400,
         "invalid_request"},
        {"nonce of 11 bytes", &g.owner, with("nonce", b64(crypto::randomBytes(11))), g.inviteId,
         400, "invalid_request"},
        {"ciphertext of 16 bytes", &g.owner, sealedCode(16), g.inviteId, 400, "invalid_request"},
        {"ciphertext of 6145 bytes", &g.owner, sealedCode(6145), g.inviteId, 400,
         "invalid_request"},
    };
    for (const Case& c : cases) {
        Answer a = g.store(*c.device, c.code, c.inviteId);
        EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
        EXPECT_EQ(error(a), c.code_) << c.what;
    }
    // 6144 bytes pass and 6145 were refused above, so the upper limit is inclusive. It also shows
    // that an invite can carry a second code, as taken is already stored for it.
    EXPECT_EQ(g.store(g.owner, sealedCode(6144)).status, 200);
}
