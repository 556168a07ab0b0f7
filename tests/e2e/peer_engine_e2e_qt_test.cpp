// Chat engines of one open group, each with its own store, against the in-process relay (real TLS)
// and real webrtcbin on loopback: two and three engines form a direct mesh, a message crosses the
// data channel before the relay's copy replaces it, envelopes a peer may not send are refused, and
// a device that goes away is noticed and connected to again when it comes back. Every wait is
// bounded by a deadline.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QUdpSocket>
#include <cmath>
#include <filesystem>
#include <numbers>

#include "app/async/shared_task.h"
#include "app/core/crypto_primitives.h"
#include "app/core/crypto_service.h"
#include "app/core/uuid.h"
#include "app/peer/peer_frames.h"
#include "app/voice/voice_wav.h"
#include "e2e/coturn_process.h"
#include "e2e/engine_device.h"
#include "e2e/relay_time_clock.h"
#include "relay/relay_harness.h"
#include "support/async_test_support.h"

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
    // `mediaBytes`: the room each group has for voice clips at the relay, when not the default.
    explicit PeerEngineTest(std::optional<std::int64_t> mediaBytes = std::nullopt)
        : relay([mediaBytes](relay::RelayConfig& c) {
              c.accessCodes = {kAccessCode};
              if (mediaBytes) c.media.groupBytes = *mediaBytes;
          }) {
        relay.start();
    }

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

    RelayHarness relay;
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
    // The owner rotates the key, so that epoch 1 is an old one; B fetches epoch 2. A's own session
    // waits for the rotation, so the new epoch's ticket never meets A before A holds that epoch.
    open(*a, group);
    run(a->engine->rekeyActiveGroup());
    ASSERT_EQ(a->listed(group.groupId)->keyEpoch, 2);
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

// The owner's rotation of another group's key (after B left it) leaves the open group's session as
// it was. (B's leaving resets B's own network, so the pair's channel is built again.)
TEST_F(PeerEngineTest, ARekeyOfAnotherGroupLeavesTheOpenGroupsSession) {
    auto a = device();
    auto b = device();
    const Group open = groupOf({a.get(), b.get()});
    const Group other = groupOf({a.get(), b.get()});
    PeerEngineTest::open(*a, open);
    PeerEngineTest::open(*b, open);
    ASSERT_TRUE(meshed({a.get(), b.get()}, 1)) << describe(*a) << " / " << describe(*b);
    const std::shared_ptr<RtcSession> session = a->engine->peerSession();
    const int network = a->engine->networkGeneration();

    run(b->engine->deleteGroupLocallyAndLeave(b->listed(other.groupId)->storageId()));
    // A's watch of that group sees it needs a new key; A, its owner, rotates it. The list shows
    // the new epoch before the rotation has ended: its last steps follow.
    ASSERT_TRUE(test::runEventLoopUntil(
        [&] {
            const Group* listed = a->listed(other.groupId);
            return listed && listed->keyEpoch == 2 && !listed->rekeyRequired &&
                   !a->engine->rekeying(listed->storageId());
        },
        30s));
    drainPostedEvents();
    EXPECT_EQ(a->engine->networkGeneration(), network);
    EXPECT_EQ(a->engine->peerSession(), session);
    EXPECT_TRUE(meshed({a.get(), b.get()}, 1)) << describe(*a) << " / " << describe(*b);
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
        // B's next message finds the channel closed (if A has not seen the close already) and
        // goes through the relay; the pair is rebuilt.
        run(b->engine->send("通道已断", group.storageId()));
        ASSERT_TRUE(test::runEventLoopUntil([&] { return a->shows("通道已断"); }, 20s));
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

// A group whose room for voice clips at the relay takes a clip of a few bytes, never a recorded
// one: a voice message waits in its sender's outbox until the relay takes its clip.
class SmallVoiceRoomTest : public PeerEngineTest {
protected:
    SmallVoiceRoomTest() : PeerEngineTest(4096) {}

    // A voice WAV of one second of a 220 Hz tone.
    static Bytes toneWav() {
        std::vector<float> samples(kVoiceSampleRate);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            samples[i] =
                0.5F * static_cast<float>(std::sin(2 * std::numbers::pi * 220.0 *
                                                   static_cast<double>(i) / kVoiceSampleRate));
        }
        return encodeVoiceWav(samples);
    }

    // What a member can do with a media id it has learned: store a clip of its own (17 bytes)
    // under it first, signed as `member`.
    void takeMediaId(const Device& member, const Group& group, const std::string& mediaId) {
        RouteSettings settings;
        settings.http = {QString::fromStdString(relay.folder.caCertificateFile().string()), 5s};
        ApiClientOptions options;
        options.registrationCode = kAccessCode;
        options.clock = &clock;
        options.transportSelector = [settings](QString origin, ProxyResolver resolver) {
            return selectServiceTransport(std::move(origin), std::move(resolver), settings);
        };
        ApiClient client(relay.server->origin(), *member.engine->identity(), CryptoService(),
                         std::move(options));
        const Bytes clip(17, 0x42);
        const Json body{{"v", 1}, {"ciphertext", b64(clip)}, {"sha256", b64(crypto::sha256(clip))}};
        run(client.request("PUT", ApiClient::groupPath(group.groupId, "/media/" + mediaId), body));
        client.close();
    }

    std::size_t pendingClips(const Device& d) const {
        const std::filesystem::path path = d.folder() / "voice-v1" / "pending";
        std::error_code error;
        std::size_t n = 0;
        for (const auto& item : std::filesystem::directory_iterator(path, error)) {
            n += item.is_regular_file() ? 1 : 0;
        }
        return n;
    }
};

// The peers learn of a voice message only once the relay holds its clip, so that no member can
// take its media id first; and a member who takes it anyway holds back nothing but that message:
// the sender's texts behind it still reach the relay.
TEST_F(SmallVoiceRoomTest, AVoiceMessageWaitsForItsClipAndATakenMediaIdHoldsNothingBack) {
    auto a = device();
    auto b = device();
    const Group group = groupOf({a.get(), b.get()});
    open(*a, group);
    open(*b, group);
    ASSERT_TRUE(meshed({a.get(), b.get()}, 1)) << describe(*a) << " / " << describe(*b);

    // The relay has no room for A's clip: the voice message waits, the text behind it goes, over
    // the channel to B as well.
    run(a->engine->sendVoice(toneWav(), group.storageId()));
    run(a->engine->send("语音之后", group.storageId()));
    ASSERT_TRUE(test::runEventLoopUntil([&] { return b->shows("语音之后"); }, 20s));
    std::optional<ChatMessage> voice;
    for (const ChatMessage& m : a->engine->messages()) {
        if (m.voice) voice = m;
    }
    ASSERT_TRUE(voice.has_value());
    const std::string voiceId = voice->envelope.messageId;
    const auto voiceState = [&] { return a->stateOf(""); };  // a voice message shows no text
    EXPECT_EQ(voiceState(), "pending");
    // The channel is ordered: had the voice message been offered, B would hold it by now.
    EXPECT_FALSE(b->engine->store().messageRecord(group, voiceId).has_value());

    // B stores a clip of its own under the media id (however it learned it). A's next flush meets
    // the taken id: the voice message is retired and its clip deleted, and A's texts still go.
    takeMediaId(*b, group, voice->voice->mediaId);
    a->engine->onAppLifecycleChanged(AppLifecycleState::detached);
    a->engine->onAppLifecycleChanged(AppLifecycleState::resumed);
    ASSERT_TRUE(test::runEventLoopUntil([&] { return voiceState() == "retired"; }, 20s))
        << a->engine->error().value_or("");
    EXPECT_EQ(a->engine->error(), "语音编号已被另一段语音使用");
    EXPECT_EQ(pendingClips(*a), 0u);
    run(a->engine->send("后来的文字", group.storageId()));
    EXPECT_TRUE(test::runEventLoopUntil([&] { return a->stateOf("后来的文字") == "stored"; }, 20s))
        << a->stateOf("后来的文字") << " " << a->engine->error().value_or("");
    EXPECT_TRUE(test::runEventLoopUntil([&] { return b->shows("后来的文字"); }, 20s));
    EXPECT_EQ(voiceState(), "retired");
}

// ---- through TURN only ----

// Set in the copy of this program that runs inside its own network namespace.
constexpr const char* kInNamespace = "LUMAVINE_PEER_TURN_NAMESPACE";
// The two devices' host addresses there; routing refuses every packet between them.
constexpr const char* kHostA = "10.77.0.1";
constexpr const char* kHostB = "10.77.0.2";

// Runs `program` with `arguments` (at most `limit`): its exit code (-1 when it did not end) and
// its merged output.
std::pair<int, std::string> runProgram(
    const QString& program, const QStringList& arguments, std::chrono::milliseconds limit = 10s,
    const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(5000)) return {-1, "did not start: " + program.toStdString()};
    if (!process.waitForFinished(static_cast<int>(limit.count()))) {
        process.kill();
        process.waitForFinished(5000);
        return {-1, QString::fromUtf8(process.readAll()).toStdString() + "\n(time limit)"};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAll()).toStdString()};
}

// Inside the namespace: loopback up with both host addresses, and routing rules ahead of the
// local table that prohibit the two host addresses from reaching each other. Everything else
// (the relay and coturn on 127.0.0.1) stays reachable. Empty when it worked, else the failure.
std::string isolateHosts() {
    const std::vector<QStringList> steps = {
        {"link", "set", "lo", "up"},
        {"addr", "add", QString(kHostA) + "/32", "dev", "lo"},
        {"addr", "add", QString(kHostB) + "/32", "dev", "lo"},
        {"rule", "add", "pref", "10", "from", kHostA, "to", kHostB, "prohibit"},
        {"rule", "add", "pref", "11", "from", kHostB, "to", kHostA, "prohibit"},
        {"rule", "add", "pref", "100", "lookup", "local"},
        {"rule", "del", "pref", "0"},
    };
    for (const QStringList& step : steps) {
        const auto [code, output] = runProgram("ip", step);
        if (code != 0) return "ip " + step.join(' ').toStdString() + ": " + output;
    }
    return {};
}

TEST(PeerEngineTurnTest, WhereHostCandidatesCannotMeetThePairConnectsThroughTurn) {
    if (qEnvironmentVariableIsEmpty(kInNamespace)) {
        // This process: make a network namespace and run this test again inside it.
        const auto [probe, why] = runProgram("unshare", {"-n", "true"});
        if (probe != 0) GTEST_SKIP() << "cannot make a network namespace (unshare -n): " << why;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(kInNamespace, "1");
        const QString self = QCoreApplication::applicationFilePath();
        const auto [code, output] =
            runProgram("unshare",
                       {"-n", "--", self,
                        "--gtest_filter=PeerEngineTurnTest."
                        "WhereHostCandidatesCannotMeetThePairConnectsThroughTurn"},
                       120s, environment);
        EXPECT_EQ(code, 0) << output;
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
        EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
        return;
    }

    const std::string isolated = isolateHosts();
    ASSERT_EQ(isolated, "");
    // The two host addresses cannot reach each other (checked with a datagram each way).
    for (const auto& [from, to] : {std::pair(kHostA, kHostB), std::pair(kHostB, kHostA)}) {
        QUdpSocket sender;
        QUdpSocket receiver;
        ASSERT_TRUE(receiver.bind(QHostAddress(QString(to)), 0));
        ASSERT_TRUE(sender.bind(QHostAddress(QString(from)), 0));
        sender.writeDatagram(QByteArray("probe"), QHostAddress(QString(to)), receiver.localPort());
        EXPECT_FALSE(receiver.waitForReadyRead(300)) << from << " reached " << to;
    }

    test::TempDir turnDir;
    const std::string secret = "turn-secret-for-tests";
    test::Coturn turn(turnDir.path(), secret);
    RelayHarness relay([&](relay::RelayConfig& c) {
        c.accessCodes = {kAccessCode};
        c.ice.turnUrls = {turn.url()};
        c.ice.turnSecret = secret;
    });
    relay.start();
    test::RelayTimeClock clock{relay};
    auto stateOf = [](const test::EngineDevice& d, const std::string& text) -> std::string {
        for (const ChatMessage& m : d.engine->messages()) {
            if (m.text == text) return m.state;
        }
        return "";
    };
    // With every candidate allowed, the only working pairs join one side's host candidate to the
    // other's TURN allocation; with the relay policy both sides use their allocations.
    struct Case {
        const char* name;
        bool relayOnly;
    };
    for (const Case& c : {Case{"every candidate", false}, Case{"relay candidates only", true}}) {
        SCOPED_TRACE(c.name);
        auto device = [&](const char* host) {
            auto d = std::make_unique<test::EngineDevice>(
                test::RelayEndpoint::of(relay, kAccessCode), clock, 5s, std::nullopt,
                WebRtcTransportOptions{.localAddresses = {host}, .relayOnly = c.relayOnly});
            EXPECT_TRUE(d->start()) << d->engine->error().value_or("");
            return d;
        };
        auto a = device(kHostA);
        auto b = device(kHostB);
        const Group group = run(a->engine->createGroup("中继"));
        run(b->engine->join(run(a->engine->createInvite(*a->listed(group.groupId)))));
        for (auto* d : {a.get(), b.get()}) run(d->engine->openGroup(*d->listed(group.groupId)));

        auto connected = [&](const test::EngineDevice& d) {
            const ConnectionReport& r = d.engine->connectionReport();
            return r.signaling && r.direct + r.relay == 1 && r.pending == 0;
        };
        ASSERT_TRUE(
            test::runEventLoopUntil([&] { return connected(*a) && connected(*b); }, kMeshTime))
            << a->engine->connectionReport().status << " / "
            << b->engine->connectionReport().status;
        if (c.relayOnly) {
            for (auto* d : {a.get(), b.get()}) {
                EXPECT_EQ(d->engine->connectionReport().relay, 1);
                const std::string other = d == a.get() ? b->deviceId() : a->deviceId();
                EXPECT_EQ(d->engine->peerMesh()->route(other), PeerMesh::Route::Relay);
            }
        }
        // The hosts cannot reach each other, so the channel that carries this runs through
        // coturn.
        const std::string text = std::string("经中继 ") + c.name;
        run(a->engine->send(text, group.storageId()));
        ASSERT_TRUE(test::runEventLoopUntil([&] { return !stateOf(*b, text).empty(); }, 20s));
        EXPECT_EQ(stateOf(*b, text), "p2p");
    }
}

}  // namespace
}  // namespace lumavine
