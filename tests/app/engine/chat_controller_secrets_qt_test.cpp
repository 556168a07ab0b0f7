// Where the engine's secrets come from: new group keys, rotated keys and invite secrets are drawn
// from the crypto service's random source.
#include <gtest/gtest.h>

#include <random>

#include "app/core/wrapped_group_key.h"
#include "chat_controller_fixture.h"

namespace lumavine::test {
namespace {

// A seeded random source that keeps every draw it gives.
struct RecordingRandom {
    std::shared_ptr<std::mt19937_64> generator = std::make_shared<std::mt19937_64>(29);
    std::shared_ptr<std::vector<Bytes>> draws = std::make_shared<std::vector<Bytes>>();

    CryptoService::RandomSource source() const {
        return [generator = generator, draws = draws](std::size_t count) {
            Bytes bytes(count);
            for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>((*generator)());
            draws->push_back(bytes);
            return bytes;
        };
    }
    bool gave(ByteView bytes) const {
        const Bytes wanted(bytes.begin(), bytes.end());
        return std::find(draws->begin(), draws->end(), wanted) != draws->end();
    }
};

TEST_F(ChatControllerTest, NewKeysAndInviteSecretsComeFromTheCryptoServicesRandomSource) {
    const RecordingRandom random;
    engineCrypto.emplace(random.source(), clock);
    relay.groups = {groupRecord("g", 1000, "owner-device")};
    startOnline();
    relay.members = Json::array({ownMember()});

    // A new group's first key, stored before the relay hears of the group.
    const std::string createRoute = "POST /v1/groups";
    relay.hold.insert(createRoute);
    SharedTask<Group> creation(engine->createGroup("Family"));
    ASSERT_TRUE(waitFor([&] { return relay.heldCount(createRoute) == 1; }));
    const std::string created =
        parseJson(relay.held.front().request.body.toStdString()).at("groupId").get<std::string>();
    const std::optional<SecretBytes> firstKey =
        finish(engine->store().groupKey(localGroup(created))).result();
    ASSERT_TRUE(firstKey);
    EXPECT_TRUE(random.gave(firstKey->view()));
    relay.release(createRoute, 503, "{}");
    ASSERT_TRUE(waitFor([&] { return creation.isDone(); }));

    // An invite's secret.
    Group listed;
    for (const Group& g : engine->groups()) {
        if (g.groupId == "g") listed = g;
    }
    ASSERT_EQ(listed.groupId, "g");
    EXPECT_NO_THROW(finish(engine->store().saveKey(listed, SecretBytes(Bytes(32, 0x31)))).result());
    finish(engine->openGroup(listed));
    const Invite invite = finish(engine->createInvite(listed)).result();
    EXPECT_TRUE(random.gave(unb64(invite.secret)));

    // The next key of a group this device owns, as wrapped for this device in the rotation.
    Json own = groupRecord("g-own", 1000, engine->identity()->deviceId());
    own["rekeyRequired"] = true;
    relay.groups.push_back(own);
    const std::string rekeyRoute = "POST /v1/groups/g-own/rekey";
    relay.hold.insert(rekeyRoute);
    SharedTask<void> retry(engine->retryConnection());
    ASSERT_TRUE(waitFor([&] { return relay.heldCount(rekeyRoute) == 1; }));
    Json rotation;
    for (const FakeRelay::Held& h : relay.held) {
        if (h.route == rekeyRoute) rotation = parseJson(h.request.body.toStdString());
    }
    const Identity& self = *engine->identity();
    ASSERT_TRUE(engine->encryptionIdentity());
    std::optional<SecretBytes> nextKey;
    for (const Json& wrapped : rotation.at("wrappedKeys")) {
        if (wrapped.value("recipientId", "") != self.deviceId()) continue;
        nextKey = CryptoService().unwrapGroupKey(*engine->encryptionIdentity(), self.deviceId(),
                                                 "g-own", self.publicKey(), self,
                                                 WrappedGroupKey::fromJson(wrapped));
    }
    ASSERT_TRUE(nextKey);
    EXPECT_TRUE(random.gave(nextKey->view()));
    relay.release(rekeyRoute, 503, "{}");
    ASSERT_TRUE(waitFor([&] { return retry.isDone() && !engine->reconnecting(); }));
}

}  // namespace
}  // namespace lumavine::test
