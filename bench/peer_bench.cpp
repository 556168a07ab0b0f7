// A message's round trip between two chat engines over their peer data channel, beside the round
// trip of the same envelopes through quillbay-relay. Two engines of one open group run on loopback
// against the in-process relay (real TLS) until their peer sessions have an authenticated channel.
// Each round, A's envelope goes out and B answers with its own the moment A's arrives; the round
// trip is from A's sending until B's answer has reached A:
//   peer:  the envelope as a message frame on A's channel; arrival is the frame at the other
//          side's channel (the engine then takes it as usual);
//   relay: A's signed POST of the envelope to ".../messages"; arrival is the "watch_changed" on
//          the other side's watch socket of the group (each watcher polls again between rounds,
//          as the relay notifies once per state read).
// The two paths take turns for `rounds` rounds; prints both medians and, as its last line, the
// median peer round trip over the median relay round trip.
// Build with the release preset: build/release/bench/peer_bench [rounds]
#include <QCoreApplication>
#include <QWebSocket>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/async/detached.h"
#include "app/core/crypto_primitives.h"
#include "app/core/crypto_service.h"
#include "app/core/uuid.h"
#include "app/net/select_service_transport.h"
#include "app/peer/peer_frames.h"
#include "e2e/engine_device.h"
#include "e2e/relay_time_clock.h"
#include "relay/relay_harness.h"
#include "support/async_test_support.h"

using namespace lumavine;
using namespace std::chrono_literals;
using relay::test::RelayHarness;
using Steady = std::chrono::steady_clock;

namespace {

constexpr const char* kAccessCode = "Access-Code-0123456789ab";

void require(bool condition, const std::string& what) {
    if (!condition) throw std::runtime_error(what);
}

template <typename T>
T run(QCoro::Task<T> task) {
    return test::runToEnd(std::move(task));
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One side of the pair: its engine, a relay client of its own under the engine's identity, and
// that client's watch socket of the group.
struct Side {
    Side(RelayHarness& relay, Clock& clock)
        : device(test::RelayEndpoint::of(relay, kAccessCode), clock, 5s, std::nullopt,
                 {.localAddresses = {"127.0.0.1"}}) {}

    test::EngineDevice device;
    std::shared_ptr<ApiClient> api;
    WebSocketPtr watch;
    std::function<void()> onNotice;  // a "watch_changed" arrived
    bool stateAnswered = false;

    void openWatch(const RelayHarness& relay, const Group& group, Clock& clock) {
        RouteSettings settings;
        settings.http = {QString::fromStdString(relay.folder.caCertificateFile().string()), 5000ms};
        ApiClientOptions options;
        options.clock = &clock;
        options.registrationCode = kAccessCode;
        options.transportSelector = [settings](QString origin, ProxyResolver resolver) {
            return selectServiceTransport(std::move(origin), std::move(resolver), settings);
        };
        api = std::make_shared<ApiClient>(group.server, *device.engine->identity(), crypto,
                                          std::move(options));
        auto prepare = [this](QWebSocket& socket) {
            QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& t) {
                const Json frame = Json::parse(t.toStdString(), nullptr, false);
                if (!frame.is_object()) return;
                const std::string type = frame.value("type", "");
                if (type == "watch_changed" && onNotice) onNotice();
                if (type == "watch_state") stateAnswered = true;
            });
        };
        watch = run(api->watchSocket(group.groupId, prepare));
        require(test::runEventLoopUntil([&] { return stateAnswered; }, 10s), "no watch state");
    }
    std::shared_ptr<PeerDataChannel> channelTo(const Side& other) const {
        const auto mesh = device.engine->peerMesh();
        return mesh ? mesh->channel(other.device.deviceId()) : nullptr;
    }

    CryptoService crypto;
};

// `count` text envelopes of the group signed by `side`'s device.
std::vector<Envelope> envelopes(Side& side, const Group& group, int count, const Clock& clock) {
    const auto key = run(side.device.engine->store().groupKey(group, group.keyEpoch));
    require(key.has_value(), "no group key");
    std::vector<Envelope> out;
    for (int i = 0; i < count; ++i) {
        const Json payload{{"text", "往返 " + std::to_string(i)},
                           {"createdAt", clock.nowMs()},
                           {"senderName", "临时ID-1"}};
        out.push_back(side.crypto.encryptPayload(group.groupId, key->view(),
                                                 *side.device.engine->identity(), group.keyEpoch,
                                                 uuidV4(), payload));
    }
    return out;
}

double millisecondsBetween(Steady::time_point from, Steady::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::stoi(argv[1])) : 50;
    try {
        RelayHarness relay([](relay::RelayConfig& c) {
            c.accessCodes = {kAccessCode};
            c.writeQuota = {0, 0};
        });
        relay.start();
        test::RelayTimeClock clock{relay};
        Side a(relay, clock);
        Side b(relay, clock);
        require(a.device.start() && b.device.start(), "engines not online");
        const Group group = run(a.device.engine->createGroup("往返"));
        run(b.device.engine->join(
            run(a.device.engine->createInvite(*a.device.listed(group.groupId)))));
        for (Side* s : {&a, &b}) {
            run(s->device.engine->openGroup(*s->device.listed(group.groupId)));
        }
        const bool meshed = test::runEventLoopUntil(
            [&] {
                return a.device.engine->connectionReport().direct == 1 &&
                       b.device.engine->connectionReport().direct == 1 && a.channelTo(b) &&
                       b.channelTo(a);
            },
            60s);
        require(meshed, "the peers did not connect");
        for (Side* s : {&a, &b}) s->openWatch(relay, group, clock);

        const std::vector<Envelope> fromA = envelopes(a, group, 2 * rounds, clock);
        const std::vector<Envelope> fromB = envelopes(b, group, 2 * rounds, clock);
        const auto channelA = a.channelTo(b);
        const auto channelB = b.channelTo(a);

        // The frames' arrival at either side, ahead of the mesh's own handling.
        std::function<void(const std::string&)> arrivedAtA;
        std::function<void(const std::string&)> arrivedAtB;
        auto tap = [](const std::shared_ptr<PeerDataChannel>& channel,
                      std::function<void(const std::string&)>* arrived) {
            auto inner = channel->onMessage;
            channel->onMessage = [inner, arrived](const std::string& data, bool text) {
                if (*arrived) (*arrived)(data);
                if (inner) inner(data, text);
            };
        };
        tap(channelA, &arrivedAtA);
        tap(channelB, &arrivedAtB);

        auto post = [&](Side& side, const Envelope& envelope) {
            auto posting = [](std::shared_ptr<ApiClient> api, Group g,
                              Envelope e) -> QCoro::Task<void> {
                const Json body = e.toJson();
                co_await api->request("POST", ApiClient::groupPath(g.groupId, "/messages"), body);
            };
            startDetached(posting(side.api, group, envelope), "bench post");
        };

        // One way through the relay. Afterwards the sender's own notice (and the engines' syncs
        // of the copy) settle before the next step; a stray notice can only shorten the relay's
        // time.
        auto relayHalf = [&](Side& from, Side& to, const Envelope& envelope) {
            bool arrived = false;
            Steady::time_point end;
            to.onNotice = [&] {
                if (arrived) return;
                end = Steady::now();
                arrived = true;
            };
            const auto start = Steady::now();
            post(from, envelope);
            require(test::runEventLoopUntil([&] { return arrived; }, 10s), "no relay notice");
            to.onNotice = nullptr;
            test::runEventLoopUntil([] { return false; }, 300ms);
            return millisecondsBetween(start, end);
        };

        std::vector<double> peerMs;
        std::vector<double> relayMs;
        for (int i = 0; i < rounds; ++i) {
            const auto at = static_cast<std::size_t>(i) * 2;
            // Peer: A's frame out, B's answer back.
            {
                const Envelope& mine = fromA[at];
                const std::string answer = peerMessageFrame(fromB[at]);
                bool back = false;
                Steady::time_point end;
                arrivedAtB = [&](const std::string& data) {
                    if (data.find(mine.messageId) != std::string::npos) channelB->send(answer);
                };
                arrivedAtA = [&](const std::string& data) {
                    if (!back && data.find(fromB[at].messageId) != std::string::npos) {
                        end = Steady::now();
                        back = true;
                    }
                };
                const auto start = Steady::now();
                channelA->send(peerMessageFrame(mine));
                require(test::runEventLoopUntil([&] { return back; }, 10s), "no peer answer");
                peerMs.push_back(millisecondsBetween(start, end));
                arrivedAtA = nullptr;
                arrivedAtB = nullptr;
                test::runEventLoopUntil([] { return false; }, 300ms);
            }
            // Relay: A's POST until B's notice, then B's POST until A's notice.
            relayMs.push_back(relayHalf(a, b, fromA[at + 1]) + relayHalf(b, a, fromB[at + 1]));
        }
        const double peer = median(peerMs);
        const double viaRelay = median(relayMs);
        std::printf("%d rounds: peer round trip median %.2f ms, relay round trip median %.2f ms\n",
                    rounds, peer, viaRelay);
        std::printf("peer message latency vs relay message latency: %.2f\n", peer / viaRelay);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "peer_bench failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
