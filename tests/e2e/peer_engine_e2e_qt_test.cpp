// Chat engines of one open group, each with its own store, against the in-process relay (real TLS)
// and real webrtcbin on loopback: two and three engines form a direct mesh, a message crosses the
// data channel before the relay's copy replaces it, envelopes a peer may not send are refused, and
// a device that goes away is noticed and connected to again when it comes back. Every wait is
// bounded by a deadline.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/async/shared_task.h"
#include "app/core/crypto_primitives.h"
#include "app/core/crypto_service.h"
#include "app/core/uuid.h"
#include "app/peer/peer_frames.h"
#include "e2e/engine_device.h"
#include "e2e/relay_time_clock.h"
#include "relay/relay_harness.h"
#include "support/async_test_support.h"

// GStreamer keeps process-wide allocations (its registry, thread pools) until exit; they are
// suppressed for this program alone.
extern "C" const char* __lsan_default_suppressions() {  // NOLINT(bugprone-reserved-identifier)
    return "leak:libglib-2.0\nleak:libgstreamer-1.0\nleak:libnice\n";
}

namespace lumavine {
namespace {

using namespace std::chrono_literals;
using relay::test::RelayHarness;

constexpr const char* kAccessCode = "Access-Code-0123456789ab";
constexpr auto kMeshTime = 40s;

template <typename T>
T run(QCoro::Task<T> task) {
    return test::runToEnd(std::move(task));
}

void run(const SharedTask<void>& task) {
    test::runToEnd(task);
}

// One engine whose peer sessions gather host candidates on loopback.
struct Device : test::EngineDevice {
    Device(const RelayHarness& relay, Clock& clock,
           std::optional<std::filesystem::path> folder = std::nullopt)
        : test::EngineDevice(test::RelayEndpoint::of(relay, kAccessCode), clock, 5s,
                             std::move(folder), {.localAddresses = {"127.0.0.1"}}) {}

    const ConnectionReport& report() const { return engine->connectionReport(); }
    // The state of the open group's message with this text ("" when it is not shown).
    std::string stateOf(const std::string& text) const {
        for (const ChatMessage& m : engine->messages()) {
            if (m.text == text) return m.state;
        }
        return "";
    }
    bool shows(const std::string& text) const { return !stateOf(text).empty(); }
};

class PeerEngineTest : public ::testing::Test {
protected:
    PeerEngineTest() { relay.start(); }

    std::unique_ptr<Device> device(std::optional<std::filesystem::path> folder = std::nullopt) {
        auto d = std::make_unique<Device>(relay, clock, std::move(folder));
        EXPECT_TRUE(d->start()) << d->engine->error().value_or("");
        return d;
    }
    // A makes the group; every other device joins it by an invite.
    Group groupOf(const std::vector<Device*>& devices) {
        Device& owner = *devices.front();
        Group group = run(owner.engine->createGroup("直连"));
        for (std::size_t i = 1; i < devices.size(); ++i) {
            run(devices[i]->engine->join(
                run(owner.engine->createInvite(*owner.listed(group.groupId)))));
        }
        return group;
    }
    static void open(Device& d, const Group& group) {
        ASSERT_NE(d.listed(group.groupId), nullptr);
        run(d.engine->openGroup(*d.listed(group.groupId)));
    }
    // Whether every device reaches `peers` authenticated direct peers (and nothing pending) with
    // its relay socket open.
    static bool meshed(const std::vector<Device*>& devices, int peers) {
        return test::runEventLoopUntil(
            [&] {
                return std::all_of(devices.begin(), devices.end(), [&](const Device* d) {
                    const ConnectionReport& r = d->report();
                    return r.signaling && r.direct == peers && r.relay == 0 && r.pending == 0;
                });
            },
            kMeshTime);
    }
    static std::string describe(const Device& d) {
        const ConnectionReport& r = d.report();
        return "signaling " + std::to_string(r.signaling) + " direct " + std::to_string(r.direct) +
               " relay " + std::to_string(r.relay) + " pending " + std::to_string(r.pending) +
               " status " + r.status;
    }

    RelayHarness relay{[](relay::RelayConfig& c) { c.accessCodes = {kAccessCode}; }};
    test::RelayTimeClock clock{relay};
};

TEST_F(PeerEngineTest, TwoThenThreeEnginesFormADirectMesh) {
    auto a = device();
    auto b = device();
    auto c = device();
    const Group group = groupOf({a.get(), b.get(), c.get()});
    open(*a, group);
    open(*b, group);
    ASSERT_TRUE(meshed({a.get(), b.get()}, 1)) << describe(*a) << " / " << describe(*b);
    for (Device* d : {a.get(), b.get()}) {
        EXPECT_TRUE(d->report().lastConnectMs.has_value());
        EXPECT_EQ(d->engine->peerMesh()->peerIds().size(), 1u);
    }

    open(*c, group);
    ASSERT_TRUE(meshed({a.get(), b.get(), c.get()}, 2))
        << describe(*a) << " / " << describe(*b) << " / " << describe(*c);
    for (Device* d : {a.get(), b.get(), c.get()}) {
        for (Device* other : {a.get(), b.get(), c.get()}) {
            if (other == d) continue;
            EXPECT_EQ(d->engine->peerMesh()->route(other->deviceId()), PeerMesh::Route::Direct);
        }
    }
}

TEST_F(PeerEngineTest, AMessageCrossesTheChannelFirstAndTheRelayCopyMakesItStored) {
    auto a = device();
    auto b = device();
    const Group group = groupOf({a.get(), b.get()});
    open(*a, group);
    open(*b, group);
    ASSERT_TRUE(meshed({a.get(), b.get()}, 1)) << describe(*a) << " / " << describe(*b);

    // B's sync waits a quarter second after the relay's notice; the channel is there long before.
    run(a->engine->send("直达", group.storageId()));
    ASSERT_TRUE(test::runEventLoopUntil([&] { return b->shows("直达"); }, 20s));
    EXPECT_EQ(b->stateOf("直达"), "p2p");
    ASSERT_TRUE(test::runEventLoopUntil([&] { return b->stateOf("直达") == "stored"; }, 20s))
        << b->stateOf("直达");
    ASSERT_TRUE(test::runEventLoopUntil([&] { return a->stateOf("直达") == "stored"; }, 20s))
        << a->stateOf("直达");
    EXPECT_EQ(b->engine->messages().size(), 1u);
}

// An envelope of the group sealed with the key of `epoch` and signed by `signer`.
Envelope sealed(Device& keyHolder, const Group& group, std::int64_t epoch, const Identity& signer,
                const std::string& text, const Clock& clock) {
    const auto key = run(keyHolder.engine->store().groupKey(group, epoch));
    EXPECT_TRUE(key.has_value());
    const CryptoService crypto([](std::size_t n) { return crypto::randomBytes(n); }, clock);
    const Json payload{{"text", text}, {"createdAt", clock.nowMs()}, {"senderName", "B"}};
    return crypto.encryptPayload(group.groupId, key->view(), signer, epoch, uuidV4(), payload);
}

TEST_F(PeerEngineTest, EnvelopesAPeerMayNotSendAreRefusedAndNeverShown) {
    auto a = device();
    auto b = device();
    Group group = groupOf({a.get(), b.get()});
    // The owner rotates the key, so that epoch 1 is an old one; B fetches epoch 2.
    open(*a, group);
    // The relay's "keys_changed" on A's own session resets A's network while its rekey still
    // runs, so the rekey can end as "transport changed" after the relay took it; the next pass
    // settles the new epoch on A as well.
    try {
        run(a->engine->rekeyActiveGroup());
    } catch (const std::exception& e) {
        EXPECT_TRUE(ChatController::isSilent(std::current_exception())) << e.what();
    }
    ASSERT_TRUE(test::runEventLoopUntil(
        [&] {
            try {
                run(a->engine->reconnect());
            } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): tried again
            }
            return a->listed(group.groupId)->keyEpoch == 2;
        },
        20s));
    // (A pass that the key change overtakes ends as "transport changed"; the next one counts.)
    ASSERT_TRUE(test::runEventLoopUntil(
        [&] {
            try {
                run(b->engine->reconnect());
            } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): tried again
            }
            return b->listed(group.groupId)->keyEpoch == 2;
        },
        20s));
    group = *b->listed(group.groupId);
    open(*b, group);
    ASSERT_TRUE(meshed({a.get(), b.get()}, 1)) << describe(*a) << " / " << describe(*b);

    const CryptoService crypto;
    const Identity stranger = crypto.identity();
    const Identity& own = *b->engine->identity();
    struct Case {
        const char* name;
        const Identity* signer;
        std::int64_t epoch;
        bool shown;
    };
    const std::vector<Case> cases = {
        {"B's own envelope of the current epoch", &own, 2, true},
        {"an envelope of a device that is no member", &stranger, 2, false},
        {"B's envelope of the old epoch", &own, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(meshed({a.get(), b.get()}, 1)) << describe(*a) << " / " << describe(*b);
        const std::string text = std::string("raw ") + c.name;
        const Envelope envelope = sealed(*b, group, c.epoch, *c.signer, text, clock);
        const auto channel = b->engine->peerMesh()->channel(a->deviceId());
        ASSERT_NE(channel, nullptr);
        channel->send(peerMessageFrame(envelope));
        if (c.shown) {
            ASSERT_TRUE(test::runEventLoopUntil([&] { return a->shows(text); }, 20s));
            EXPECT_EQ(a->stateOf(text), "p2p");
            continue;
        }
        // A drops the channel that carried it, and the envelope goes nowhere.
        ASSERT_TRUE(test::runEventLoopUntil(
            [&] { return a->report().status == PeerMesh::kPeerRefused; }, 20s))
            << describe(*a);
        EXPECT_FALSE(a->shows(text));
        EXPECT_FALSE(a->engine->store().messageRecord(group, envelope.messageId).has_value());
        // B comes back with a new session, and the pair connects again for the next case.
        run(b->engine->openGroup(*b->listed(group.groupId)));
    }
}

TEST_F(PeerEngineTest, ADeviceThatGoesAwayIsNoticedAndTheMeshReformsWhenItReturns) {
    test::TempDir kept;  // B's data outlive its first engine
    auto a = device();
    auto b = device(kept.path());
    const Group group = groupOf({a.get(), b.get()});
    open(*a, group);
    open(*b, group);
    ASSERT_TRUE(meshed({a.get(), b.get()}, 1)) << describe(*a) << " / " << describe(*b);
    const std::string bId = b->deviceId();

    // B's channel to A closes while both sessions stay: the pair notices, connects again and
    // carries messages over the channel.
    {
        const auto closing = b->engine->peerMesh()->channel(a->deviceId());
        ASSERT_NE(closing, nullptr);
        run(closing->close());
        ASSERT_TRUE(test::runEventLoopUntil(
            [&] { return b->report().direct == 0 && b->report().pending == 1; }, kMeshTime))
            << describe(*b);
        ASSERT_TRUE(test::runEventLoopUntil(
            [&] { return b->engine->peerMesh()->channel(a->deviceId()) != closing; }, kMeshTime));
        ASSERT_TRUE(meshed({a.get(), b.get()}, 1)) << describe(*a) << " / " << describe(*b);
        run(a->engine->send("通道重建", group.storageId()));
        ASSERT_TRUE(test::runEventLoopUntil([&] { return b->shows("通道重建"); }, 20s));
        EXPECT_EQ(b->stateOf("通道重建"), "p2p");
    }

    // B's engine goes: A drops the peer and keeps its relay socket.
    b.reset();
    ASSERT_TRUE(test::runEventLoopUntil(
        [&] {
            const ConnectionReport& r = a->report();
            return r.signaling && r.direct == 0 && r.pending == 0;
        },
        kMeshTime))
        << describe(*a);
    EXPECT_TRUE(a->engine->peerMesh()->peerIds().empty());

    // B starts again on its data and opens the group: the pair connects and carries messages.
    b = device(kept.path());
    ASSERT_EQ(b->deviceId(), bId);
    open(*b, group);
    ASSERT_TRUE(meshed({a.get(), b.get()}, 1)) << describe(*a) << " / " << describe(*b);
    run(a->engine->send("又见面了", group.storageId()));
    ASSERT_TRUE(test::runEventLoopUntil([&] { return b->shows("又见面了"); }, 20s));
    EXPECT_EQ(b->stateOf("又见面了"), "p2p");
}

}  // namespace
}  // namespace lumavine
