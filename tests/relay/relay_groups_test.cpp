// End-to-end tests of the relay's group routes over TLS: groups and members, invites and joins,
// group keys and rekeys, short invite codes; each refusal with its status and code.
#include <gtest/gtest.h>

#include "app/core/group.h"
#include "app/core/member.h"
#include "relay_harness.h"

using namespace lumavine;
using namespace lumavine::relay;
using namespace lumavine::relay::test;

namespace {

// A relay with helpers that send signed JSON requests on one kept-alive connection per call.
struct GroupRelay : RelayHarness {
    GroupRelay() { start(); }

    Answer call(const Device& device, http::verb method, const std::string& target,
                const Json& body = nullptr, const Signing& s = {}) {
        std::string text = body.is_null() ? std::string() : compactJson(body);
        return send(signedRequest(device, method, target, text, s));
    }

    // Registers the device with a fresh encryption key (or `encryptionKey`); returns the key.
    std::string enroll(const Device& device, std::string encryptionKey = "",
                       const Signing& s = {}) {
        if (encryptionKey.empty()) encryptionKey = b64(crypto::randomBytes(32));
        Answer a = call(device, http::verb::post, "/v1/devices",
                        Json{{"displayName", "设备"}, {"encryptionPublicKey", encryptionKey}}, s);
        EXPECT_EQ(a.status, 200) << a.body;
        return encryptionKey;
    }

    Answer create(const Device& owner, const std::string& groupId,
                  const std::string& name = "周末") {
        return call(owner, http::verb::post, "/v1/groups",
                    Json{{"groupId", groupId}, {"name", name}});
    }

    // A registered owner's new group; returns its id.
    std::string newGroup(const Device& owner) {
        std::string id = uuidV4();
        Answer a = create(owner, id);
        EXPECT_EQ(a.status, 200) << a.body;
        return id;
    }

    Json group(const Device& device, const std::string& groupId) {
        Answer a = call(device, http::verb::get, "/v1/groups/" + groupId);
        EXPECT_EQ(a.status, 200) << a.body;
        return a.json();
    }
};

std::string error(const Answer& a) {
    return a.code();
}

}  // namespace

TEST(RelayGroups, CreatedGroupIsListedWithPresenceAndReadByTheClientParsers) {
    GroupRelay relay;
    Device owner;
    std::string encryptionKey = relay.enroll(owner);
    std::string id = uuidV4();
    Answer created = relay.create(owner, id, "  周末爬山  ");
    ASSERT_EQ(created.status, 200) << created.body;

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
    EXPECT_EQ(summaries[0]["onlineCount"], 1);
    EXPECT_EQ(summaries[0]["presenceTtlMs"], 60000);
    EXPECT_EQ(summaries[0]["presenceObservedAt"], relay.now());
    EXPECT_EQ(list.json()["watchVersion"], 0);

    Json record = relay.group(owner, id);
    EXPECT_EQ(Group::fromJson(record, "https://relay"), group);
    ASSERT_EQ(record["members"].size(), 1u);
    Member member = Member::fromJson(record["members"][0]);
    EXPECT_EQ(member.deviceId, b64(crypto::sha256(unb64(member.publicKey))));
    EXPECT_EQ(member.publicKey, owner.key);
    EXPECT_EQ(member.encryptionPublicKey, encryptionKey);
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
    for (int i = 0; i < 60; ++i) sixty += "群";
    EXPECT_EQ(relay.create(owner, uuidV4(), sixty).status, 200);
    Answer again = relay.create(owner, taken);
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.json()["groupId"], taken);
    EXPECT_EQ(relay.call(owner, http::verb::get, "/v1/groups").json()["groups"].size(), 2u);
}

TEST(RelayGroups, NonMembersCannotReadAGroupOrSeeItListed) {
    GroupRelay relay;
    Device owner, stranger;
    relay.enroll(owner);
    relay.enroll(stranger);
    std::string id = relay.newGroup(owner);
    for (const std::string& target : {"/v1/groups/" + id, "/v1/groups/" + uuidV4()}) {
        Answer a = relay.call(stranger, http::verb::get, target);
        EXPECT_EQ(a.status, 404) << target;
        EXPECT_EQ(error(a), "group_not_found") << target;
    }
    Answer list = relay.call(stranger, http::verb::get, "/v1/groups");
    EXPECT_EQ(list.json()["groups"], Json::array());
}

TEST(RelayGroups, DeviceRegistrationUpdatesItsMemberRecords) {
    GroupRelay relay;
    Device owner;
    relay.enroll(owner);
    std::string id = relay.newGroup(owner);

    // The same registration again changes nothing.
    Json before = relay.group(owner, id);
    relay.enroll(owner, before["members"][0]["encryptionPublicKey"].get<std::string>());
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
    EXPECT_EQ(member.grantedKeyEpoch, 0);
    EXPECT_EQ(after["membershipRevision"], before["membershipRevision"].get<int>() + 1);
}
