// quillbay-relay as its own process under hostile load on loopback, with an honest device working
// beside the attack: one device opening many watch sockets, connections from a few addresses that
// never start TLS or trickle their request head, a session socket that reads nothing while signals
// pour in for it, and a sender flooding a reading receiver with signals. Each test checks what the
// honest device got and the relay's memory, read from /proc.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "e2e/child_process.h"
#include "relay/device_sockets.h"
#include "relay_group_fixtures.h"
#include "relay_harness.h"

using namespace lumavine;
using namespace lumavine::relay;
using namespace lumavine::relay::test;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// A plain TCP connection to the relay from `source` (any address of 127/8); -1 when refused.
int tcpFrom(const std::string& source, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits at most `limit` for the peer to close or reset `fd`, reading nothing of it.
bool peerClosed(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0 &&
           (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

class RelayUnderLoad {
public:
    explicit RelayUnderLoad(const std::function<void(RelayConfig&)>& adjust)
        : folder_(dir_.path() / "relay") {
        folder_.initialize();
        RelayConfig config = RelayConfig::load(folder_.configFile());
        adjust(config);
        std::ofstream(folder_.configFile(), std::ios::trunc) << compactJson(config.toJson());
        // Under the address sanitizer freed memory is held back for a while; the relay's memory
        // is measured without that.
        const char* asan = std::getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS",
               (std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0").c_str(), 1);
        process_ = std::make_unique<lumavine::test::ChildProcess>(std::vector<std::string>{
            QUILLBAY_RELAY_PROGRAM, "serve", "--data", folder_.root().string(), "--listen",
            "127.0.0.1:0", "--threads", "2"});
        auto origin = process_->readUntil("quillbay-relay listening on ", 20s);
        if (!origin) throw std::runtime_error("the relay did not start");
        port = static_cast<std::uint16_t>(std::stoi(origin->substr(origin->rfind(':') + 1)));
    }

    // The relay's resident memory in MiB.
    double rssMiB() const {
        std::ifstream status("/proc/" + std::to_string(process_->pid()) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
        }
        return 0;
    }

    Connection connect() { return Connection(port, folder_.caCertificateFile()); }
    // The time the relay's requests are signed at: the relay runs on the wall clock.
    static std::int64_t now() { return systemWallClock(); }

    Request signedRequest(const Device& device, http::verb method, const std::string& target,
                          const std::string& body = "") const {
        Request request{method, target, 11};
        device.sign(request, http::to_string(method), target, body, systemWallClock());
        request.body() = body;
        return request;
    }

    // One request on a fresh connection, as a device sends after a pause; status 0 when the
    // connection failed.
    Answer call(const Device& device, http::verb method, const std::string& target,
                const Json& body = nullptr) {
        try {
            const std::string text = body.is_null() ? std::string() : compactJson(body);
            return connect().send(signedRequest(device, method, target, text));
        } catch (const std::exception& error) {
            return Answer{0, error.what(), {}};
        }
    }

    // A registered owner's new group; its id.
    std::string newGroup(const Device& owner) {
        register_(owner);
        std::string id = uuidV4();
        Answer a =
            call(owner, http::verb::post, "/v1/groups", Json{{"groupId", id}, {"name", "组"}});
        EXPECT_EQ(a.status, 200) << a.body;
        return id;
    }

    // A registered device joined to `groupId` with a fresh invite of `owner`.
    void join(const Device& owner, const std::string& groupId, const Device& device) {
        register_(device);
        Bytes secret = crypto::randomBytes(32);
        std::string inviteId = uuidV4();
        Answer invite = call(owner, http::verb::post, "/v1/groups/" + groupId + "/invites",
                             Json{{"inviteId", inviteId},
                                  {"secretHash", b64(crypto::sha256(secret))},
                                  {"expiresAt", systemWallClock() + 86400000},
                                  {"maxUses", 49},
                                  {"keyEpoch", 1}});
        EXPECT_EQ(invite.status, 200) << invite.body;
        Answer a = call(device, http::verb::post, "/v1/groups/" + groupId + "/join",
                        Json{{"inviteId", inviteId}, {"secret", b64(secret)}, {"keyEpoch", 1}});
        EXPECT_EQ(a.status, 200) << a.body;
    }

    // `count` reads of the group by an honest member; the median time of those answered 200
    // and how many were not.
    struct Honest {
        std::chrono::microseconds median{0};
        int failed = 0;
    };
    Honest honestReads(const Device& device, const std::string& groupId, int count) {
        std::vector<std::chrono::microseconds> times;
        Honest result;
        for (int i = 0; i < count; ++i) {
            auto start = Clock::now();
            Answer a = call(device, http::verb::get, "/v1/groups/" + groupId);
            if (a.status != 200) {
                ++result.failed;
                continue;
            }
            times.push_back(
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start));
        }
        if (!times.empty()) {
            std::sort(times.begin(), times.end());
            result.median = times[times.size() / 2];
        }
        return result;
    }

    std::uint16_t port = 0;

private:
    void register_(const Device& device) {
        Answer a = call(
            device, http::verb::post, "/v1/devices",
            Json{{"displayName", "设备"}, {"encryptionPublicKey", b64(crypto::randomBytes(32))}});
        EXPECT_EQ(a.status, 200) << a.body;
    }

    lumavine::test::TempDir dir_;
    DataFolder folder_;
    std::unique_ptr<lumavine::test::ChildProcess> process_;
};

// An honest device's reads under attack against the same reads before it: every one answered,
// the median within ten times the quiet one (and 50 ms, for a quiet median of a millisecond).
void expectServed(const RelayUnderLoad::Honest& quiet, const RelayUnderLoad::Honest& loaded) {
    EXPECT_EQ(quiet.failed, 0);
    EXPECT_EQ(loaded.failed, 0) << "honest requests failed under attack";
    EXPECT_LE(loaded.median, 10 * quiet.median + 50ms)
        << "quiet median " << quiet.median.count() << " us";
}

std::string signalTo(const Device& to, std::size_t padding = 0) {
    return compactJson(Json{{"type", "signal"},
                            {"to", to.deviceId},
                            {"signal", {{"candidate", std::string(padding, 'c')}}}});
}

TEST(RelayLoadLimits, OneDeviceOpeningManyWatchSocketsKeepsOnlyItsNewest) {
    RelayUnderLoad relay([](RelayConfig& c) {
        c.maxConnections = 48;
        c.connectionsPerAddress = 1000;
    });
    Device attacker, honest;
    const std::string attacked = relay.newGroup(attacker);
    const std::string honestGroup = relay.newGroup(honest);
    const auto quiet = relay.honestReads(honest, honestGroup, 10);
    const double before = relay.rssMiB();

    // More sockets than the relay has connections: each one past the device's two closes the
    // oldest (read here, so that its connection ends), and the device never holds more than two.
    std::vector<std::unique_ptr<GroupSocket>> sockets;
    int replaced = 0;
    for (std::size_t i = 0; i < 60; ++i) {
        sockets.push_back(std::make_unique<GroupSocket>(relay, attacker, attacked, "/watch"));
        if (i < 2) continue;
        auto reason = sockets[i - 2]->ended(4);
        if (reason && reason->code == websocket::close_code::policy_error) ++replaced;
    }
    EXPECT_EQ(replaced, 58);
    EXPECT_EQ(sockets.back()->next()["type"], "watch_state") << "the newest socket was closed";

    expectServed(quiet, relay.honestReads(honest, honestGroup, 10));
    EXPECT_LT(relay.rssMiB() - before, 64);
}

TEST(RelayLoadLimits, ConnectionsThatNeverSendARequestDoNotKeepHonestDevicesOut) {
    RelayUnderLoad relay([](RelayConfig& c) {
        c.maxConnections = 64;
        c.connectionsPerAddress = 16;
        c.handshakeSeconds = 2;
    });
    Device honest;
    const std::string group = relay.newGroup(honest);
    const auto quiet = relay.honestReads(honest, group, 10);
    const double before = relay.rssMiB();

    // With room to spare, one address keeps 16 connections and has its 17th closed at once; a
    // connection that sends nothing is closed after the handshake time, not the header deadline.
    {
        std::vector<int> own;
        for (int i = 0; i < 16; ++i) own.push_back(tcpFrom("127.0.0.20", relay.port));
        const int extra = tcpFrom("127.0.0.20", relay.port);
        EXPECT_TRUE(peerClosed(extra, 5s)) << "an address held more than its cap";
        EXPECT_EQ(std::count_if(own.begin(), own.end(), [](int fd) { return peerClosed(fd, 0ms); }),
                  0);
        EXPECT_TRUE(peerClosed(own.front(), 6s)) << "an unused connection outlived its handshake";
        for (int fd : own) ::close(fd);
        ::close(extra);
    }

    // Eight addresses hold what they may of connections that never start TLS, together more
    // than the relay's cap, and open new ones as the relay closes them.
    std::vector<std::vector<int>> held(8);
    auto renew = [&] {
        for (std::size_t a = 0; a < held.size(); ++a) {
            std::erase_if(held[a], [](int fd) {
                if (!peerClosed(fd, 0ms)) return false;
                ::close(fd);
                return true;
            });
            // One more than the address may hold.
            while (held[a].size() < 17) {
                int fd = tcpFrom("127.0.0." + std::to_string(a + 2), relay.port);
                if (fd < 0) break;
                if (peerClosed(fd, 20ms)) {
                    ::close(fd);
                    break;
                }
                held[a].push_back(fd);
            }
        }
    };
    renew();
    std::atomic<bool> stop{false};
    std::thread attack([&] {
        for (int round = 0; round < 10000 && !stop; ++round) renew();
    });

    // A TLS connection that trickles its head is closed before it is done.
    {
        Connection slow = relay.connect();
        slow.writeRaw("GET /v1/health HTTP/1.1\r\nHost: localhost\r\n");
        bool cut = false;
        for (int i = 0; i < 200 && !cut; ++i) {
            try {
                slow.writeRaw("X-Slow: a\r\n");
            } catch (const std::exception&) {
                cut = true;
                break;
            }
            cut =
                peerClosed(beast::get_lowest_layer(slow.stream()).socket().native_handle(), 100ms);
        }
        EXPECT_TRUE(cut) << "a trickled head held its connection";
    }

    const auto loaded = relay.honestReads(honest, group, 10);
    const double during = relay.rssMiB();
    stop = true;
    attack.join();
    for (auto& fds : held) {
        for (int fd : fds) ::close(fd);
    }
    expectServed(quiet, loaded);
    EXPECT_LT(during - before, 64);
}

TEST(RelayLoadLimits, ASessionSocketThatReadsNothingIsClosedAndItsFramesFreed) {
    RelayUnderLoad relay([](RelayConfig&) {});
    Device owner, victim, honest;
    const std::string group = relay.newGroup(owner);
    relay.join(owner, group, victim);
    std::vector<Device> senders(4);
    for (const Device& sender : senders) relay.join(owner, group, sender);
    const std::string honestGroup = relay.newGroup(honest);
    const auto quiet = relay.honestReads(honest, honestGroup, 10);

    // The victim's device holds many session sockets that read nothing after their first frame,
    // each with a small receive buffer that what it leaves unread fills soon.
    std::vector<std::unique_ptr<GroupSocket>> stalled;
    for (int i = 0; i < 40; ++i) {
        stalled.push_back(std::make_unique<GroupSocket>(relay, victim, group, "/socket"));
        ASSERT_EQ(stalled.back()->status, 101);
        const int receiveBuffer = 4096;
        setsockopt(stalled.back()->fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer,
                   sizeof receiveBuffer);
        ASSERT_EQ(stalled.back()->next()["type"], "peers");
    }
    const double before = relay.rssMiB();
    std::vector<std::unique_ptr<GroupSocket>> sending;
    for (const Device& device : senders) {
        sending.push_back(std::make_unique<GroupSocket>(relay, device, group, "/socket"));
        ASSERT_EQ(sending.back()->status, 101);
        for (int i = 0; i < 100; ++i) {
            if (!sending.back()->trySend(signalTo(victim, 16000))) break;
        }
    }
    // Every stalled socket is closed (the newest two once their queue stayed full), unread.
    int closedUnread = 0;
    const auto deadline = Clock::now() + 20s;
    for (auto& socket : stalled) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        closedUnread += peerClosed(socket->fd(), std::max(left, 0ms)) ? 1 : 0;
    }
    EXPECT_EQ(closedUnread, 40);
    const double during = relay.rssMiB();
    expectServed(quiet, relay.honestReads(honest, honestGroup, 10));
    EXPECT_LT(during - before, 64);
}

TEST(RelayLoadLimits, ASignalFloodClosesTheSenderAndNotItsReadingReceiver) {
    RelayUnderLoad relay([](RelayConfig&) {});
    Device flooder, victim, friendly;
    const std::string group = relay.newGroup(flooder);
    relay.join(flooder, group, victim);
    relay.join(flooder, group, friendly);

    GroupSocket receiver(relay, victim, group, "/socket");
    ASSERT_EQ(receiver.status, 101);
    // The receiver reads everything until the friendly device's signal arrives.
    std::atomic<bool> friendlyArrived{false};
    std::atomic<int> flooded{0};
    std::optional<websocket::close_reason> receiverClosed;
    std::thread reading([&] {
        for (int i = 0; i < 1000000; ++i) {
            Json frame = receiver.next();
            if (frame.is_null()) {
                receiverClosed = receiver.ended(1);
                return;
            }
            if (frame["type"] != "signal") continue;
            if (frame["signal"]["candidate"] == "friendly") {
                friendlyArrived = true;
                return;
            }
            ++flooded;
        }
    });

    // The flooder is closed, and opening again gives it no new allowance.
    const std::string flood = signalTo(victim);
    const auto started = Clock::now();
    for (int round = 0; round < 3; ++round) {
        GroupSocket sender(relay, flooder, group, "/socket");
        ASSERT_EQ(sender.status, 101);
        int sent = 0;
        while (sent < 100000 && sender.trySend(flood)) ++sent;
        // Closed with 1008, or cut when it did not take the close frame while it kept sending.
        auto senderClosed = sender.ended(100000);
        EXPECT_TRUE(senderClosed) << "the flooding sender was not closed";
        if (senderClosed && senderClosed->code != 0) {
            EXPECT_EQ(senderClosed->code, websocket::close_code::policy_error);
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    GroupSocket other(relay, friendly, group, "/socket");
    EXPECT_EQ(other.status, 101);
    EXPECT_TRUE(other.trySend(compactJson(Json{
        {"type", "signal"}, {"to", victim.deviceId}, {"signal", {{"candidate", "friendly"}}}})));
    reading.join();
    EXPECT_TRUE(friendlyArrived) << "the receiver was closed: "
                                 << (receiverClosed ? receiverClosed->reason : "");
    // The bucket and its refill over the flood, with room for signals relayed as it ended.
    EXPECT_LE(flooded,
              DeviceSockets::kSignalBurst + DeviceSockets::kSignalsPerSecond * seconds + 50)
        << "over " << seconds << " s";
}

}  // namespace
