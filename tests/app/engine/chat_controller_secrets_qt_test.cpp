// Where the engine's secrets come from and how long its plaintext stays: new group keys, rotated
// keys and invite secrets are drawn from the crypto service's random source, and the decrypted
// messages kept for the open group are let go when it is closed, left or deleted and at shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>

#include "app/core/voice_attachment.h"
#include "app/core/wrapped_group_key.h"
#include "chat_controller_messages_fixture.h"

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

// The owner of a group wraps its key for the members the relay lists as not yet granted the
// current epoch (2), and posts nothing for the others.
TEST_F(ChatControllerTest, TheOwnerWrapsTheKeyOnlyForMembersNotYetGrantedItsEpoch) {
    struct Case {
        std::int64_t granted;
        bool wrapped;
    };
    const std::vector<Case> cases = {{0, true}, {1, true}, {2, false}, {3, false}};
    relay.groups = {groupRecord("g", 1000, "owner-device", 2)};
    startOnline();
    relay.groups = {groupRecord("g", 1000, engine->identity()->deviceId(), 2)};
    Json own = ownMember();
    own["grantedKeyEpoch"] = 2;
    relay.members = Json::array({own});
    const Group listed = engine->groups().at(0);
    ASSERT_NO_THROW(finish(engine->store().saveKey(listed, SecretBytes(Bytes(32, 0x32)))).result());
    finish(engine->openGroup(listed));
    ASSERT_TRUE(waitFor([&] { return sessionGroup() == "g" && quiet(); }));
    const std::string route = "POST /v1/groups/g/keys";
    ASSERT_EQ(relay.count(route), 0);

    const CryptoService crypto;
    const Identity peer = crypto.identity();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.granted);
        Json member{{"deviceId", peer.deviceId()},
                    {"publicKey", peer.publicKey()},
                    {"displayName", "peer"},
                    {"encryptionPublicKey", crypto.encryptionIdentity().encryptionPublicKey()},
                    {"clientBuild", 12},
                    {"protocolVersion", 2},
                    {"privacyEpoch", 2},
                    {"grantedKeyEpoch", c.granted}};
        relay.members = Json::array({own, member});
        const int posts = relay.count(route);
        ASSERT_NO_THROW(finish(engine->grantPendingKeys()).result());
        ASSERT_EQ(relay.count(route), posts + (c.wrapped ? 1 : 0));
        if (!c.wrapped) continue;
        Json body;
        for (const FakeRelay::Request& r : relay.http.requests()) {
            if (r.method == "POST" && r.target == "/v1/groups/g/keys") {
                body = parseJson(r.body.toStdString());
            }
        }
        EXPECT_EQ(body.at("keyEpoch"), 2);
        ASSERT_EQ(body.at("wrappedKeys").size(), 1u);
        EXPECT_EQ(body["wrappedKeys"][0].at("recipientId"), peer.deviceId());
    }
}

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's allocator hooks (declared in its allocator_interface.h, which GCC does
// not ship).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(  // NOLINT(bugprone-reserved-identifier)
    void (*mallocHook)(const volatile void*, std::size_t), void (*freeHook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(  // NOLINT(bugprone-reserved-identifier)
    const volatile void* block);
}
#endif

// Whether a heap block freed while watching held `kMarker`: the hook reads each block just before
// the allocator takes it back.
class FreedBlocks {
public:
    static constexpr const char* kMarker =
        "plaintext-only-the-opened-copy-holds-0123456789abcdefghijklmnopq";

    static bool available() {
#if defined(__SANITIZE_ADDRESS__)
        // The runtime takes both hooks or neither.
        static const bool installed =
            __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree) != 0;
        return installed;
#else
        return false;
#endif
    }
    void watch() {
        found_ = false;
        watching_ = true;
    }
    bool stop() {
        watching_ = false;
        return found_;
    }

private:
    static void onMalloc(const volatile void* /*block*/, std::size_t /*size*/) {}
    static void onFree(const volatile void* block) {
#if defined(__SANITIZE_ADDRESS__)
        if (!watching_ || block == nullptr) return;
        const std::size_t size = __sanitizer_get_allocated_size(block);
        const std::size_t length = std::strlen(kMarker);
        const auto* bytes = const_cast<const char*>(static_cast<const volatile char*>(block));
        if (size >= length && memmem(bytes, size, kMarker, length) != nullptr) found_ = true;
#else
        (void)block;
#endif
    }

    static inline std::atomic<bool> watching_{false};
    static inline std::atomic<bool> found_{false};
};

// How the open group is let go. `reopens`: the group stays open and its rows are read again, so
// blocks freed meanwhile include the parser's own buffers.
struct Departure {
    const char* name;
    std::function<void(ChatController&, const Group&)> run;
    bool reopens = false;
};

void PrintTo(const Departure& departure, std::ostream* out) {
    *out << departure.name;
}

class OpenedMessagesTest : public MessageTest, public ::testing::WithParamInterface<Departure> {};

TEST_P(OpenedMessagesTest, AreLetGo) {
    openGroup();
    VoiceAttachment clip;
    clip.mediaId = uuidV4();
    clip.key = b64(Bytes(32, 0x5a));
    clip.nonce = b64(Bytes(12, 0x01));
    clip.sha256 = b64(Bytes(32, 0x02));
    clip.byteLength = 1000;
    clip.durationMs = 1000;
    const Envelope voice = sealed(
        peer, Json{{"type", "voice"}, {"senderName", "alias-voice"}, {"voice", clip.toJson()}});
    // A field that only the decrypted payload holds (the message list takes the text alone).
    const Envelope marked = sealed(
        peer, Json{{"text", "marked"}, {"senderName", "alias-m"}, {"note", FreedBlocks::kMarker}});
    storeTexts(peer, 2);
    relay.stored[kGroupId].push_back(entry(voice, 3));
    relay.stored[kGroupId].push_back(entry(marked, 4));
    ASSERT_EQ(sync(), std::nullopt);
    ASSERT_EQ(shownIds().size(), 4u);
    EXPECT_EQ(engine->openedMessagesKept(), 4u);

    const Departure& departure = GetParam();
    FreedBlocks freed;
    const bool checkFreed = !departure.reopens && FreedBlocks::available();
    if (checkFreed) freed.watch();
    departure.run(*engine, group);
    const bool plaintextFreed = freed.stop();
    EXPECT_EQ(engine->openedMessagesKept(), 0u);
    // What was let go was zero-filled first.
    if (checkFreed) {
        EXPECT_FALSE(plaintextFreed);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Departures, OpenedMessagesTest,
    ::testing::Values(
        Departure{"Closing",
                  [](ChatController& engine, const Group&) { finish(engine.closeGroup()); }},
        Departure{"Leaving",
                  [](ChatController& engine, const Group& group) {
                      EXPECT_NO_THROW(finish(engine.leaveActiveGroup(group.storageId())).result());
                      // Still open and readable.
                      EXPECT_EQ(engine.messages().size(), 4u);
                  },
                  true},
        Departure{"Deleting",
                  [](ChatController& engine, const Group& group) {
                      EXPECT_NO_THROW(
                          finish(engine.deleteGroupLocallyAndLeave(group.storageId())).result());
                  }},
        Departure{"Disposing", [](ChatController& engine, const Group&) { engine.dispose(); }}),
    [](const ::testing::TestParamInfo<Departure>& info) { return std::string(info.param.name); });

// Reopening a closed group opens every message again: nothing of the first opening was kept.
TEST_F(MessageTest, AReopenedGroupIsOpenedAgain) {
    openGroup();
    storeTexts(peer, 3);
    ASSERT_EQ(sync(), std::nullopt);
    ASSERT_EQ(engine->messageOpenings(), 3u);
    finish(engine->closeGroup());
    finish(engine->openGroup(group));
    EXPECT_EQ(shownIds().size(), 3u);
    EXPECT_EQ(engine->messageOpenings(), 6u);
}

}  // namespace
}  // namespace lumavine::test
