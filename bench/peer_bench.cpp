// A message's round trip between two chat engines over their peer data channel, beside the round
// trip of the same envelopes through quillbay-relay. Each engine runs in a process of its own, as
// on two devices: this process runs the in-process relay (real TLS) and engine A, and starts
// itself again as the answering side with engine B. Both join one open group on loopback and wait
// until their peer sessions have an authenticated channel. Each round, A's envelope goes out and
// B answers with its own the moment A's arrives; the round trip is from A's sending until B's
// answer has reached A:
//   peer:  the envelope as a message frame on A's channel; arrival is the frame at the other
//          side's channel (A's engine then takes it as usual, B's once its answer is out);
//   relay: A's signed POST of the envelope to ".../messages"; arrival is the "watch_changed" on
//          the other side's watch socket of the group (each watcher polls again between rounds,
//          as the relay notifies once per state read).
// The relay's two halves are timed across the processes on the machine's monotonic clock, which
// both share. As two devices would, the processes run on separate halves of the machine's
// processors, and each main thread sleeps until an event comes, as the app's does. The two paths
// take turns for `rounds` rounds; prints both medians and, as its last line, the median peer round
// trip over the median relay round trip. Build with the release preset:
// build/release/bench/peer_bench [rounds]
#include <sched.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>
#include <QWebSocket>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/async/detached.h"
#include "app/core/crypto_primitives.h"
#include "app/core/crypto_service.h"
#include "app/core/normalize_server.h"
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
constexpr const char* kAnswerer = "--answerer";

void require(bool condition, const std::string& what) {
    if (!condition) throw std::runtime_error(what);
}

template <typename T>
T run(QCoro::Task<T> task) {
    return test::runToEnd(std::move(task));
}

// Runs the event loop until `done` (at most `limit`), sleeping while no event comes, as the app's
// main thread does; a test's loop that keeps polling would make every hand-over to this thread
// free and keep a processor busy that the engine's own threads are woken on.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    QTimer tick;  // also wakes the loop for conditions that no event of its own changes
    tick.start(5ms);
    const auto until = Steady::now() + limit;
    while (!done() && Steady::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return done();
}

// Keeps this process to one half of the machine's processors, the other process to the other
// half (called on the main thread before any other thread starts, which inherits it). Sharing them,
// the answering engine's own handling of a message (about a millisecond on its main thread) ran on
// the processor where the measuring side's receiving threads were woken, and they waited behind it,
// as no two devices do.
void keepToHalf(bool upper) {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    if (count < 2) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (long cpu = upper ? count / 2 : 0; cpu < (upper ? count : count / 2); ++cpu) {
        CPU_SET(static_cast<int>(cpu), &set);
    }
    if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("peer_bench: sched_setaffinity");
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Steady time as a number another process can compare: on Linux the steady clock is the
// machine's monotonic clock.
std::int64_t stamp(Steady::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

double millisecondsBetween(std::int64_t from, std::int64_t to) {
    return static_cast<double>(to - from) / 1e6;
}

// The answering process's clock: the relay's frozen wall time as it was when this process was
// started, with the system's monotonic time and timers.
class FrozenClock final : public Clock {
public:
    explicit FrozenClock(std::int64_t nowMs) : nowMs_(nowMs) {}
    std::int64_t nowMs() const override { return nowMs_; }
    std::int64_t monotonicMs() const override { return Clock::system().monotonicMs(); }
    TimerHandle startTimer(std::chrono::milliseconds delay, std::function<void()> callback,
                           TimerKind kind) override {
        return Clock::system().startTimer(delay, std::move(callback), kind);
    }

private:
    std::int64_t nowMs_;
};

// One side of the pair: its engine, a relay client of its own under the engine's identity, and
// that client's watch socket of the group.
struct Side {
    Side(const test::RelayEndpoint& relay, Clock& clock)
        : endpoint(relay),
          clock(clock),
          device(relay, clock, 5s, std::nullopt, {.localAddresses = {"127.0.0.1"}}) {}

    test::RelayEndpoint endpoint;
    Clock& clock;
    test::EngineDevice device;
    CryptoService crypto;
    std::shared_ptr<ApiClient> api;
    WebSocketPtr watch;
    std::function<void()> onNotice;  // a "watch_changed" arrived
    bool stateAnswered = false;

    void openWatch(const Group& group) {
        RouteSettings settings;
        settings.http = {QString::fromStdString(endpoint.caFile.string()), 5000ms};
        ApiClientOptions options;
        options.clock = &clock;
        options.registrationCode = endpoint.accessCode;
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
        require(waitUntil([&] { return stateAnswered; }, 10s), "no watch state");
    }

    // Waits until the engine's session has an open channel to `peerId` and returns it.
    std::shared_ptr<PeerDataChannel> connectedTo(const std::string& peerId) {
        std::shared_ptr<PeerDataChannel> channel;
        const bool connected = waitUntil(
            [&] {
                const auto mesh = device.engine->peerMesh();
                channel = mesh ? mesh->channel(peerId) : nullptr;
                return channel && device.engine->connectionReport().direct == 1;
            },
            60s);
        require(connected, "the peers did not connect");
        return channel;
    }

    // POSTs the envelope to the group's messages without waiting for the answer.
    void post(const Group& group, const Envelope& envelope) {
        auto posting = [](std::shared_ptr<ApiClient> api, Group g,
                          Envelope e) -> QCoro::Task<void> {
            const Json body = e.toJson();
            co_await api->request("POST", ApiClient::groupPath(g.groupId, "/messages"), body);
        };
        startDetached(posting(api, group, envelope), "bench post");
    }

    // `count` text envelopes of the group signed by this side's device.
    std::vector<Envelope> envelopes(const Group& group, int count) {
        const auto key = run(device.engine->store().groupKey(group, group.keyEpoch));
        require(key.has_value(), "no group key");
        std::vector<Envelope> out;
        for (int i = 0; i < count; ++i) {
            const Json payload{{"text", "往返 " + std::to_string(i)},
                               {"createdAt", clock.nowMs()},
                               {"senderName", "临时ID-1"}};
            out.push_back(crypto.encryptPayload(group.groupId, key->view(),
                                                *device.engine->identity(), group.keyEpoch,
                                                uuidV4(), payload));
        }
        return out;
    }
};

// Calls `arrived` with each frame at the channel, ahead of the mesh's own handling, which takes
// the frame `handOnAfter` later (in order).
void tap(const std::shared_ptr<PeerDataChannel>& channel,
         std::function<void(const std::string&)> arrived,
         std::chrono::milliseconds handOnAfter = 0ms) {
    auto inner = channel->onMessage;
    channel->onMessage = [inner, arrived = std::move(arrived), handOnAfter](const std::string& data,
                                                                            bool text) {
        arrived(data);
        if (!inner) return;
        if (handOnAfter == 0ms) {
            inner(data, text);
        } else {
            QTimer::singleShot(handOnAfter, [inner, data, text] { inner(data, text); });
        }
    };
}

// Index of the first of `ids` that `frame` names, or -1.
int namedIn(const std::string& frame, const std::vector<std::string>& ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (frame.find(ids[i]) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
}

std::string joined(const std::vector<Envelope>& envelopes) {
    std::string out;
    for (const Envelope& e : envelopes) out += (out.empty() ? "" : ",") + e.messageId;
    return out;
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');) out.push_back(part);
    return out;
}

// Writes one line for the starting process and makes sure it leaves at once.
void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The answering process. Arguments after the flag: the relay's origin, its CA file, the policy
// key, the invite, the relay's wall time, A's device id and A's message ids. Says "joined <its
// device id>" once it is a member, "ready <its message ids>" once its channel to A is open and
// its watch socket listens, "notice <stamp>" for each "watch_changed" and "posted <stamp>" for
// each "post <index>" it is told; "quit" or the end of its input ends it.
int answer(QCoreApplication& app, const QStringList& args) {
    keepToHalf(true);
    require(args.size() == 9, "the answering process takes seven arguments");
    auto arg = [&](int i) { return args[i].toStdString(); };
    FrozenClock clock(std::stoll(arg(6)));
    Side b(test::RelayEndpoint{arg(2), arg(3), arg(4), kAccessCode}, clock);
    require(b.device.start(), "engine B is not online");
    const Invite invite = Invite::parse(arg(5), normalizeServer, clock.nowMs());
    run(b.device.engine->join(invite));
    const Group* listed = b.device.listed(invite.groupId);
    require(listed != nullptr, "engine B did not list the group");
    const Group group = *listed;
    say("joined " + b.device.deviceId());
    run(b.device.engine->openGroup(group));

    const std::vector<std::string> fromA = split(arg(8));
    const std::vector<Envelope> mine = b.envelopes(group, static_cast<int>(fromA.size()));
    const auto channel = b.connectedTo(arg(7));
    b.openWatch(group);
    // Only the peer rounds' envelopes (even indexes) are answered on the channel. The engine
    // takes A's frame once the answer is on its way: a device answers a message long after it
    // took it, and taking it at once (its signature check, store and list reload, about a
    // millisecond) held up the answer's own sending threads on the same processor. In the relay
    // rounds the engine's sync of A's copy is over, too, before B posts.
    std::vector<std::string> answers;
    for (const Envelope& envelope : mine) answers.push_back(peerMessageFrame(envelope));
    tap(
        channel,
        [&answers, &fromA, raw = channel.get()](const std::string& data) {
            const int at = namedIn(data, fromA);
            if (at >= 0 && at % 2 == 0) raw->send(answers[static_cast<std::size_t>(at)]);
        },
        50ms);
    b.onNotice = [] { say("notice " + std::to_string(stamp(Steady::now()))); };
    say("ready " + joined(mine));

    QSocketNotifier commands(STDIN_FILENO, QSocketNotifier::Read);
    std::string input;
    QObject::connect(&commands, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            commands.setEnabled(false);
            app.quit();
            return;
        }
        input.append(buffer, static_cast<std::size_t>(n));
        for (auto end = input.find('\n'); end != std::string::npos; end = input.find('\n')) {
            const std::string line = input.substr(0, end);
            input.erase(0, end + 1);
            if (line.rfind("post ", 0) == 0) {
                const auto index = static_cast<std::size_t>(std::stoul(line.substr(5)));
                require(index < mine.size(), "no envelope " + line.substr(5));
                const auto start = Steady::now();
                b.post(group, mine[index]);
                say("posted " + std::to_string(stamp(start)));
            } else if (line == "quit") {
                app.quit();
            }
        }
    });
    QCoreApplication::exec();
    return 0;
}

// The answering process as the measuring side sees it: its lines, and what it is told.
class Answerer {
public:
    explicit Answerer(const QStringList& arguments) {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
            while (process_.canReadLine()) {
                lines_.push_back(process_.readLine().trimmed().toStdString());
            }
        });
        process_.start(QCoreApplication::applicationFilePath(), arguments);
        require(process_.waitForStarted(10000), "the answering process did not start");
    }
    ~Answerer() {
        if (process_.state() == QProcess::NotRunning) return;
        tell("quit");
        if (!process_.waitForFinished(20000)) process_.kill();
        process_.waitForFinished(5000);
    }
    Answerer(const Answerer&) = delete;
    Answerer& operator=(const Answerer&) = delete;

    void tell(const std::string& line) { process_.write((line + "\n").c_str()); }
    // Drops what it said so far.
    void forget() { lines_.clear(); }
    // The rest of the next line that starts with `word`; lines before it are dropped.
    std::string next(const std::string& word, std::chrono::milliseconds limit = 60s) {
        std::optional<std::string> found;
        waitUntil(
            [&] {
                while (!found && !lines_.empty()) {
                    const std::string line = std::move(lines_.front());
                    lines_.pop_front();
                    if (line.rfind(word + " ", 0) == 0) found = line.substr(word.size() + 1);
                }
                return found || process_.state() == QProcess::NotRunning;
            },
            limit);
        require(found.has_value(), "the answering process did not say \"" + word + "\"");
        return *found;
    }

private:
    QProcess process_;
    std::deque<std::string> lines_;
};

int measure(int rounds) {
    keepToHalf(false);
    RelayHarness relay([](relay::RelayConfig& c) {
        c.accessCodes = {kAccessCode};
        c.writeQuota = {0, 0};
    });
    relay.start();
    test::RelayTimeClock clock{relay};
    const auto endpoint = test::RelayEndpoint::of(relay, kAccessCode);
    Side a(endpoint, clock);
    require(a.device.start(), "engine A is not online");
    const Group created = run(a.device.engine->createGroup("往返"));
    const Invite invite = run(a.device.engine->createInvite(*a.device.listed(created.groupId)));
    const std::vector<Envelope> fromA = a.envelopes(created, 2 * rounds);

    Answerer b({kAnswerer, QString::fromStdString(endpoint.origin),
                QString::fromStdString(endpoint.caFile.string()),
                QString::fromStdString(endpoint.policyKey), QString::fromStdString(invite.encode()),
                QString::number(clock.nowMs()), QString::fromStdString(a.device.deviceId()),
                QString::fromStdString(joined(fromA))});
    const std::string idOfB = b.next("joined");
    const Group* listed = a.device.listed(created.groupId);
    require(listed != nullptr, "engine A no longer lists the group");
    const Group group = *listed;
    run(a.device.engine->openGroup(group));
    const auto channel = a.connectedTo(idOfB);
    a.openWatch(group);
    const std::vector<std::string> fromB = split(b.next("ready"));
    require(fromB.size() == fromA.size(), "the answering process has other envelopes");

    // The frames' arrival at A, ahead of the mesh's own handling.
    std::function<void(const std::string&)> arrived;
    tap(channel, [&arrived](const std::string& data) {
        if (arrived) arrived(data);
    });
    auto settle = [] { waitUntil([] { return false; }, 300ms); };

    std::vector<double> peerMs;
    std::vector<double> relayMs;
    for (int i = 0; i < rounds; ++i) {
        const auto at = static_cast<std::size_t>(i) * 2;
        // Peer: A's frame out, B's answer back.
        {
            std::optional<Steady::time_point> end;
            arrived = [&](const std::string& data) {
                if (!end && data.find(fromB[at]) != std::string::npos) end = Steady::now();
            };
            const auto start = Steady::now();
            channel->send(peerMessageFrame(fromA[at]));
            require(waitUntil([&] { return end.has_value(); }, 10s), "no peer answer");
            arrived = nullptr;
            peerMs.push_back(millisecondsBetween(stamp(start), stamp(*end)));
            settle();
        }
        // Relay: A's POST until B's notice, then B's POST until A's notice. Afterwards the
        // sender's own notice (and the engines' syncs of the copy) settle before the next step;
        // a stray notice can only shorten the relay's time.
        b.forget();
        const auto start = Steady::now();
        a.post(group, fromA[at + 1]);
        const double there = millisecondsBetween(stamp(start), std::stoll(b.next("notice", 10s)));
        settle();
        std::optional<Steady::time_point> end;
        a.onNotice = [&] {
            if (!end) end = Steady::now();
        };
        b.forget();
        b.tell("post " + std::to_string(at + 1));
        const std::int64_t posted = std::stoll(b.next("posted", 10s));
        require(waitUntil([&] { return end.has_value(); }, 10s), "no relay notice");
        a.onNotice = nullptr;
        relayMs.push_back(there + millisecondsBetween(posted, stamp(*end)));
        settle();
    }
    const double peer = median(peerMs);
    const double viaRelay = median(relayMs);
    std::printf("%d rounds: peer round trip median %.2f ms, relay round trip median %.2f ms\n",
                rounds, peer, viaRelay);
    std::printf("peer message latency vs relay message latency: %.2f\n", peer / viaRelay);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    try {
        if (args.size() > 1 && args[1] == kAnswerer) return answer(app, args);
        return measure(args.size() > 1 ? std::max(1, args[1].toInt()) : 50);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "peer_bench failed: %s\n", e.what());
        return 1;
    }
}
