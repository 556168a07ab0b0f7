// How fast quillbay-relay tells a group's watchers of a new message, beside how long the post
// itself takes. 1,000 watch sockets (20 groups of 50 member devices) stay open on one in-process
// relay while each group's owner posts messages at a steady rate. For every post: its latency
// (request written until reply read) and its notice time (reply read until the last of the
// group's 50 watchers read its "watch_changed"; 0 when all of them read it before the reply).
// Watchers poll after a notice as the app does, at most every 3 s, so the relay also builds
// states while it notifies; a state read after the post was stored carries the change in place
// of a notice (the relay sends no notice for a change its next state holds), so for a watcher
// whose state already shows the post's sequence number, the time of that state counts. Posts of
// one group never overlap, so each notice belongs to one post.
// Prints both distributions and, as its last line, `relay watch notify p99 vs post p99: R`.
// Build with the release preset:
//   build/release/bench/relay_watch_bench [relay threads] [seconds] [posts per second per group]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/crypto_service.h"
#include "app/core/identity.h"
#include "app/core/json_util.h"
#include "app/core/request_signing.h"
#include "app/core/uuid.h"
#include "relay/data_folder.h"
#include "relay/group_store.h"
#include "relay/relay_server.h"
#include "relay_bench_support.h"

using namespace lumavine;
using namespace lumavine::relay;
using namespace lumavine::bench;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using WsStream = websocket::stream<TlsStream>;

namespace {

constexpr int kGroups = 20;
constexpr int kDevicesPerGroup = 50;
constexpr auto kPollSpacing = std::chrono::seconds(3);
constexpr auto kNoticeTimeout = std::chrono::seconds(5);
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

std::int64_t sinceStartNs(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

struct Watcher {
    DeviceKeys device;
    std::string groupId;
    // When it last read a "watch_changed", in steady-clock ns.
    std::atomic<std::int64_t> lastChangedNs{0};
    // The group's last sequence number in the latest state it read, and when it read it.
    std::atomic<std::int64_t> stateAtNs{0};
    std::atomic<std::int64_t> stateSeq{0};
};

struct GroupRun {
    std::string id;
    std::vector<Watcher*> watchers;
    std::vector<std::string> posts;  // raw signed HTTP requests, one per post
    std::vector<double> postMs;
    std::vector<double> noticeMs;
    int failures = 0;
    int missed = 0;
};

// The groups and their members written straight into the relay's database: every device a
// member holding key epoch 1, the first one the owner.
void createGroups(RelayServer& server, std::vector<GroupRun>& runs,
                  std::vector<std::unique_ptr<Watcher>>& watchers) {
    const std::int64_t now = systemWallClock();
    server.state().store.transaction([&](SqliteConnection& db) {
        for (int g = 0; g < kGroups; ++g) {
            GroupRun& run = runs[g];
            run.id = uuidV4();
            GroupRow group;
            group.groupId = run.id;
            group.name = "bench " + std::to_string(g);
            group.ownerId = watchers[g * kDevicesPerGroup]->device.deviceId;
            group.createdAt = now;
            group.keyEpoch = 1;
            group.protocolVersion = 2;
            group.privacyEpoch = 2;
            group.minClientBuild = 12;
            group.membershipRevision = 1;
            groups::insert(db, group);
            for (int d = 0; d < kDevicesPerGroup; ++d) {
                Watcher& w = *watchers[g * kDevicesPerGroup + d];
                w.groupId = run.id;
                run.watchers.push_back(&w);
                Member member{w.device.deviceId,
                              w.device.key,
                              "bench",
                              b64(crypto::randomBytes(32)),
                              12,
                              2,
                              2,
                              1};
                groups::insertMember(db, run.id, MemberRow{member, now, 0});
            }
        }
    });
}

// The owner's posts of one group, signed beforehand (the relay accepts a timestamp for 300 s).
std::vector<std::string> signedPosts(const std::string& groupId, const DeviceKeys& owner,
                                     int count) {
    CryptoService crypto;
    Identity identity = Identity::fromSeed(SecretBytes(owner.seed));
    Bytes key = crypto::randomBytes(32);
    const std::string target = "/v1/groups/" + groupId + "/messages";
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        std::string body = compactJson(
            crypto.encrypt(groupId, key, identity, 1, uuidV4(), std::nullopt, "临时·BENCH1", "你好")
                .toJson());
        http::request<http::string_body> request{http::verb::post, target, 11};
        request.set(http::field::host, "localhost");
        request.set(http::field::content_type, "application/json");
        sign(request, owner, "POST", target, body);
        request.body() = std::move(body);
        request.prepare_payload();
        std::ostringstream text;
        text << request;
        out.push_back(text.str());
    }
    return out;
}

// One watcher: opens its watch, reads its first state, then reads until the socket ends, noting
// each "watch_changed" and polling after it when its last poll is 3 s old.
asio::awaitable<void> watch(Watcher& w, ssl::context& tls, std::uint16_t port,
                            std::atomic<int>& opened, std::atomic<int>& failed) {
    WsStream ws(co_await asio::this_coro::executor, tls);
    auto [connectError] = co_await beast::get_lowest_layer(ws).async_connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), tuple);
    if (connectError) {
        ++failed;
        co_return;
    }
    auto [tlsError] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, tuple);
    if (tlsError) {
        ++failed;
        co_return;
    }
    const std::string target = "/v1/groups/" + w.groupId + "/watch";
    ws.set_option(websocket::stream_base::decorator(
        [&w, target](websocket::request_type& r) { sign(r, w.device, "GET", target, ""); }));
    auto [wsError] = co_await ws.async_handshake("localhost", target, tuple);
    beast::flat_buffer buffer;
    if (!wsError) std::tie(wsError, std::ignore) = co_await ws.async_read(buffer, tuple);
    if (wsError) {
        ++failed;
        co_return;
    }
    ++opened;
    auto lastPoll = Clock::now();
    std::int64_t requestId = 0;
    for (;;) {
        buffer.clear();
        auto [readError, n] = co_await ws.async_read(buffer, tuple);
        (void)n;
        if (readError) co_return;
        const auto now = Clock::now();
        const std::string text = beast::buffers_to_string(buffer.data());
        if (text.find("\"watch_state\"") != std::string::npos) {
            const Json state = parseJson(text);
            w.stateAtNs.store(sinceStartNs(now));
            w.stateSeq.store(state["group"]["lastSeq"].get<std::int64_t>());
            continue;
        }
        if (text.find("\"watch_changed\"") == std::string::npos) continue;
        w.lastChangedNs.store(sinceStartNs(now));
        if (now - lastPoll >= kPollSpacing) {
            lastPoll = now;
            std::string poll =
                compactJson(Json{{"type", "watch_poll"}, {"requestId", ++requestId}});
            auto [writeError, m] = co_await ws.async_write(asio::buffer(poll), tuple);
            (void)m;
            if (writeError) co_return;
        }
    }
}

asio::awaitable<void> waitUntil(Clock::time_point t) {
    asio::steady_timer timer(co_await asio::this_coro::executor, t);
    co_await timer.async_wait(tuple);
}

// The owner's posts at the given period; after each, waits until every watcher of the group has
// read a notice written after the post was sent.
asio::awaitable<void> post(GroupRun& run, ssl::context& tls, std::uint16_t port,
                           Clock::time_point start, Clock::duration period) {
    TlsStream stream(co_await asio::this_coro::executor, tls);
    auto [connectError] = co_await beast::get_lowest_layer(stream).async_connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), tuple);
    auto [tlsError] = co_await stream.async_handshake(ssl::stream_base::client, tuple);
    if (connectError || tlsError) {
        run.failures = static_cast<int>(run.posts.size());
        co_return;
    }
    beast::flat_buffer buffer;
    for (std::size_t i = 0; i < run.posts.size(); ++i) {
        co_await waitUntil(start + period * static_cast<int>(i));
        const auto sent = Clock::now();
        auto [writeError, w] =
            co_await asio::async_write(stream, asio::buffer(run.posts[i]), tuple);
        (void)w;
        http::response<http::string_body> response;
        auto [readError, r] = co_await http::async_read(stream, buffer, response, tuple);
        (void)r;
        const auto replied = Clock::now();
        if (writeError || readError) {
            run.failures += static_cast<int>(run.posts.size() - i);
            co_return;
        }
        if (response.result_int() != 200) {
            ++run.failures;
            continue;
        }
        run.postMs.push_back(std::chrono::duration<double, std::milli>(replied - sent).count());
        const std::int64_t sentNs = sinceStartNs(sent);
        const std::int64_t seq = parseJson(response.body())["seq"].get<std::int64_t>();
        std::int64_t latest = 0;
        for (;;) {
            bool all = true;
            latest = 0;
            for (const Watcher* w : run.watchers) {
                std::int64_t at = w->lastChangedNs.load();
                if (at < sentNs && w->stateSeq.load() >= seq) at = w->stateAtNs.load();
                all = all && at >= sentNs;
                latest = std::max(latest, at);
            }
            if (all) break;
            if (Clock::now() - replied > kNoticeTimeout) {
                ++run.missed;
                break;
            }
            co_await waitUntil(Clock::now() + std::chrono::microseconds(200));
        }
        run.noticeMs.push_back(
            std::max(0.0, static_cast<double>(latest - sinceStartNs(replied)) / 1e6));
    }
}

void runLoops(std::vector<std::unique_ptr<asio::io_context>>& loops,
              std::vector<std::thread>& threads) {
    for (auto& loop : loops) threads.emplace_back([io = loop.get()] { io->run(); });
}

}  // namespace

int main(int argc, char** argv) {
    const int cores = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    const int threads = argc > 1 ? std::stoi(argv[1]) : std::max(1, cores / 2);
    const int seconds = argc > 2 ? std::stoi(argv[2]) : 10;
    const double rate = argc > 3 ? std::stod(argv[3]) : 10.0;
    const int postsPerGroup = std::max(1, static_cast<int>(seconds * rate));

    ScratchDir dir("relay-watch-bench");
    DataFolder folder(dir.path() / "relay");
    folder.initialize();
    RelayConfig config = RelayConfig::load(folder.configFile());
    config.listen = ListenAddress::parse("127.0.0.1:0");
    config.threads = threads;
    config.writeQuota = {0, 0};
    RelayServer server(config, folder);
    server.start();

    std::vector<std::unique_ptr<Watcher>> watchers;
    for (int i = 0; i < kGroups * kDevicesPerGroup; ++i) {
        watchers.push_back(std::make_unique<Watcher>());
    }
    std::vector<GroupRun> runs(kGroups);
    createGroups(server, runs, watchers);
    for (int g = 0; g < kGroups; ++g) {
        runs[g].posts = signedPosts(runs[g].id, runs[g].watchers.front()->device, postsPerGroup);
    }

    // The watchers, on two loops of their own.
    ssl::context tls(ssl::context::tls_client);
    tls.set_verify_mode(ssl::verify_none);
    std::atomic<int> opened{0}, failed{0};
    std::vector<std::unique_ptr<asio::io_context>> watchLoops;
    for (int i = 0; i < 2; ++i) watchLoops.push_back(std::make_unique<asio::io_context>(1));
    for (std::size_t i = 0; i < watchers.size(); ++i) {
        asio::co_spawn(*watchLoops[i % watchLoops.size()],
                       watch(*watchers[i], tls, server.port(), opened, failed), asio::detached);
    }
    std::vector<std::thread> watchThreads;
    runLoops(watchLoops, watchThreads);
    const auto openDeadline = Clock::now() + std::chrono::seconds(60);
    while (opened + failed < static_cast<int>(watchers.size()) && Clock::now() < openDeadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("watch sockets open: %d of %zu (%d groups x %d devices), relay threads %d\n",
                opened.load(), watchers.size(), kGroups, kDevicesPerGroup, threads);

    // The posters, on one loop; each group starts at its own offset within the period.
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    asio::io_context postLoop(1);
    const auto start = Clock::now() + std::chrono::milliseconds(200);
    for (int g = 0; g < kGroups; ++g) {
        asio::co_spawn(postLoop,
                       post(runs[g], tls, server.port(), start + period * g / kGroups, period),
                       asio::detached);
    }
    postLoop.run();

    server.stop();
    for (auto& t : watchThreads) t.join();

    std::vector<double> postMs, noticeMs;
    int failures = 0, missed = 0;
    for (const GroupRun& run : runs) {
        postMs.insert(postMs.end(), run.postMs.begin(), run.postMs.end());
        noticeMs.insert(noticeMs.end(), run.noticeMs.begin(), run.noticeMs.end());
        failures += run.failures;
        missed += run.missed;
    }
    std::printf("posts: %zu at %.1f per s per group, %d failed; notices missed: %d\n",
                postMs.size(), rate, failures, missed);
    std::printf("post latency: p50 %.2f ms, p99 %.2f ms\n", percentile(postMs, 50),
                percentile(postMs, 99));
    std::printf(
        "notice after the reply, last of 50 watchers: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
        percentile(noticeMs, 50), percentile(noticeMs, 99), percentile(noticeMs, 100));
    const double postP99 = percentile(postMs, 99);
    std::printf("relay watch notify p99 vs post p99: %.2f\n",
                postP99 > 0 ? percentile(noticeMs, 99) / postP99 : 0.0);
    return failures == 0 && missed == 0 && opened == static_cast<int>(watchers.size()) ? 0 : 1;
}
