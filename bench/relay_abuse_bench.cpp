// quillbay-relay under hostile load: how an honest device fares while one device or one address
// misbehaves, and how much memory the relay takes for it. The relay program runs with its default
// settings in a process of its own (its RSS is read from /proc/<pid>/status every 100 ms). An
// honest device of its own group sends signed requests one after another, each on a new
// connection (as after an idle pause), alternating GET "/v1/groups" and a post to its group; a
// request that fails or is refused counts as the 10 s timeout. Its 99th-percentile latency is
// measured quiet (300 requests), then during each of these attacks, run one after another:
//   1a. one registered device opens 4,096 watch sockets on its own group and polls every 15 s;
//   1b. 4,100 TCP connections that never start TLS, each opened again 1 s after the relay closes
//       it;
//   1c. 4,096 TLS connections that trickle a request head, one header line every 5 s (also opened
//       again when closed);
//   2.  400 session sockets of one device that never read, each sending a small frame every 15 s,
//       while another member sends that device 200 signals of 64 KB;
//   3.  1,000 connections each sending the signed head of the largest voice upload and all of its
//       body but one byte;
//   4.  one sender floods signals at 30,000 per second to a member that reads them (which opens
//       its socket again whenever it is closed);
//   5.  one device creates up to 9,000 groups (as many as the relay lets it), then lists them from
//       16 connections while 16 of its watch sockets poll as fast as they are answered.
// Each attack meets a freshly started relay on the same data folder. Every attack comes from a
// loopback address of its own (127.0.0.3 and up; the honest device uses 127.0.0.2), so that limits
// per address tell them apart. Refused or closed attack sockets are counted, never fatal. One line
// per attack, then, last:
//   honest p99 under attack vs quiet p99: R     (the worst attack)
//   relay RSS growth MiB: N                     (the largest peak over the RSS before an attack)
// Build with the release preset:
//   build/release/bench/relay_abuse_bench [seconds held per attack] [attacks, e.g. 1a,3]
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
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
#include "app/core/uuid.h"
#include "e2e/child_process.h"
#include "relay/relay_state.h"
#include "relay_bench_support.h"

using namespace lumavine;
using namespace lumavine::bench;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using WsStream = websocket::stream<TlsStream>;
using namespace std::chrono_literals;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kHonestTimeout = 10s;
constexpr auto kHonestSpacing = 50ms;
constexpr int kQuietRequests = 300;
constexpr auto kOpenLimit = 20s;
constexpr int kAttackThreads = 4;
// The largest voice upload the relay takes: the base64url text of 1 MiB and 1 KiB in its JSON.
constexpr std::size_t kLargestUpload = 1'399'126;
// What the non-reading sockets of attack 2 let the kernel hold for them: little, so that the
// relay's side fills at once (and the machine's memory goes to the relay, not to this process).
constexpr int kNonReadingBuffer = 4096;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

asio::awaitable<void> sleepFor(Clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(tuple);
}

// The relay program in a process of its own with its default settings, on a loopback port; its
// log goes to a file in its folder. Stopped by its process id (SIGKILL) at the end.
class RelayUnderTest {
public:
    RelayUnderTest(std::filesystem::path program, std::filesystem::path folder)
        : program_(std::move(program)), folder_(std::move(folder)) {
        test::ChildProcess init({program_.string(), "init", "--data", folder_.string()});
        if (init.wait(20s) != 0) throw std::runtime_error("quillbay-relay init failed");
    }

    // On the port of the last run, or a free one the first time.
    void start() {
        process_.reset();
        const std::string command =
            "exec '" + program_.string() + "' serve --data '" + folder_.string() +
            "' --listen 127.0.0.1:" + std::to_string(port_) + " 2>>'" + log().string() + "'";
        process_ = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{"/bin/sh", "-c", command});
        const std::optional<std::string> origin =
            process_->readUntil("quillbay-relay listening on ", 20s);
        if (!origin) throw std::runtime_error("quillbay-relay did not start");
        port_ = static_cast<std::uint16_t>(std::stoi(origin->substr(origin->rfind(':') + 1)));
    }

    std::uint16_t port() const { return port_; }
    std::filesystem::path log() const { return folder_ / "relay.log"; }

    // A field of /proc/<pid>/status, or nothing once the process has ended.
    std::optional<std::string> status(const std::string& field) const {
        if (!process_) return std::nullopt;
        std::ifstream in("/proc/" + std::to_string(process_->pid()) + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with(field + ":")) return line.substr(field.size() + 1);
        }
        return std::nullopt;
    }
    bool alive() const {
        const std::optional<std::string> state = status("State");
        return state && state->find('Z') == std::string::npos;
    }
    double rssMiB() const {
        const std::optional<std::string> rss = status("VmRSS");
        return rss ? std::stod(*rss) / 1024 : 0;  // "   18000 kB"
    }

private:
    std::filesystem::path program_;
    std::filesystem::path folder_;
    std::uint16_t port_ = 0;
    std::unique_ptr<test::ChildProcess> process_;
};

// Where a client connects from (a loopback address of its own) and the relay's port.
struct Endpoint {
    asio::ip::address from;
    std::uint16_t port = 0;
};

Endpoint endpointFrom(int lastByte, std::uint16_t port) {
    return {asio::ip::make_address("127.0.0." + std::to_string(lastByte)), port};
}

// A TCP connection from the endpoint's own address; `receiveBuffer` (when set) bounds what the
// kernel reads ahead for it.
asio::awaitable<bool> connectFrom(beast::tcp_stream& tcp, Endpoint at, int receiveBuffer) {
    boost::system::error_code ec;
    auto& socket = tcp.socket();
    socket.open(asio::ip::tcp::v4(), ec);
    if (ec) co_return false;
    // The port is picked at connect, per destination: thousands of connections from one address.
    const int one = 1;
    setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (receiveBuffer > 0) {
        socket.set_option(asio::socket_base::receive_buffer_size(receiveBuffer), ec);
    }
    socket.bind({at.from, 0}, ec);
    if (ec) co_return false;
    auto [error] = co_await tcp.async_connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), at.port), tuple);
    co_return !error;
}

// Connects and completes the TLS handshake within `limit`.
asio::awaitable<bool> startTls(TlsStream& stream, Endpoint at, Clock::duration limit,
                               int receiveBuffer = 0) {
    auto& tcp = beast::get_lowest_layer(stream);
    tcp.expires_after(limit);
    if (!co_await connectFrom(tcp, at, receiveBuffer)) co_return false;
    auto [error] = co_await stream.async_handshake(ssl::stream_base::client, tuple);
    tcp.expires_never();
    co_return !error;
}

http::request<http::string_body> signedRequest(const DeviceKeys& device, http::verb verb,
                                               const std::string& target, std::string body) {
    http::request<http::string_body> request{verb, target, 11};
    request.set(http::field::host, "localhost");
    if (!body.empty()) request.set(http::field::content_type, "application/json");
    sign(request, device, std::string(http::to_string(verb)), target, body);
    request.body() = std::move(body);
    request.prepare_payload();
    return request;
}

// An answer's status and body; status 0 when the connection failed or timed out.
struct Reply {
    int status = 0;
    std::string body;
};

asio::awaitable<Reply> exchange(TlsStream& stream, beast::flat_buffer& buffer,
                                http::request<http::string_body>& request,
                                Clock::time_point deadline) {
    auto& tcp = beast::get_lowest_layer(stream);
    tcp.expires_at(deadline);
    auto [writeError, written] = co_await http::async_write(stream, request, tuple);
    (void)written;
    if (writeError) co_return Reply{};
    http::response<http::string_body> response;
    auto [readError, read] = co_await http::async_read(stream, buffer, response, tuple);
    (void)read;
    tcp.expires_never();
    if (readError) co_return Reply{};
    co_return Reply{static_cast<int>(response.result_int()), std::move(response.body())};
}

// One request on a connection of its own.
asio::awaitable<void> exchangeOnce(ssl::context& tls, Endpoint at,
                                   http::request<http::string_body>& request, Reply& reply,
                                   Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    TlsStream stream(co_await asio::this_coro::executor, tls);
    if (!co_await startTls(stream, at, limit)) co_return;
    beast::flat_buffer buffer;
    reply = co_await exchange(stream, buffer, request, deadline);
    beast::get_lowest_layer(stream).close();
}

// A request of the setup, which must succeed.
Json call(ssl::context& tls, Endpoint at, const DeviceKeys& device, http::verb verb,
          const std::string& target, const Json& body) {
    asio::io_context io;
    Reply reply;
    auto request = signedRequest(device, verb, target, body.is_null() ? "" : compactJson(body));
    asio::co_spawn(io, exchangeOnce(tls, at, request, reply, kOpenLimit), asio::detached);
    io.run();
    if (reply.status != 200) {
        throw std::runtime_error(std::string(http::to_string(verb)) + " " + target + " answered " +
                                 std::to_string(reply.status) + " " + reply.body);
    }
    return parseJson(reply.body);
}

void registerDevice(ssl::context& tls, Endpoint at, const DeviceKeys& device) {
    call(tls, at, device, http::verb::post, "/v1/devices",
         Json{{"displayName", "bench"}, {"encryptionPublicKey", b64(crypto::randomBytes(32))}});
}

std::string createGroup(ssl::context& tls, Endpoint at, const DeviceKeys& owner) {
    const std::string groupId = uuidV4();
    call(tls, at, owner, http::verb::post, "/v1/groups",
         Json{{"groupId", groupId}, {"name", "bench"}});
    return groupId;
}

// The owner invites `member`, which joins.
void addMember(ssl::context& tls, Endpoint at, const DeviceKeys& owner, const std::string& groupId,
               const DeviceKeys& member) {
    const Bytes secret = crypto::randomBytes(32);
    const std::string inviteId = uuidV4();
    call(tls, at, owner, http::verb::post, "/v1/groups/" + groupId + "/invites",
         Json{{"inviteId", inviteId},
              {"secretHash", b64(crypto::sha256(secret))},
              {"expiresAt", relay::systemWallClock() + 86'400'000},
              {"maxUses", 1},
              {"keyEpoch", 1}});
    call(tls, at, member, http::verb::post, "/v1/groups/" + groupId + "/join",
         Json{{"inviteId", inviteId}, {"secret", b64(secret)}, {"keyEpoch", 1}});
}

// Opens a signed WebSocket (a watch or a session socket); nothing when it is refused or fails.
asio::awaitable<std::shared_ptr<WsStream>> openSocket(ssl::context& tls, Endpoint at,
                                                      const DeviceKeys& device, std::string target,
                                                      int receiveBuffer = 0) {
    auto ws = std::make_shared<WsStream>(co_await asio::this_coro::executor, tls);
    if (!co_await startTls(ws->next_layer(), at, kOpenLimit, receiveBuffer)) co_return nullptr;
    ws->set_option(
        websocket::stream_base::timeout{kOpenLimit, websocket::stream_base::none(), false});
    ws->set_option(websocket::stream_base::decorator(
        [&device, target](websocket::request_type& r) { sign(r, device, "GET", target, ""); }));
    websocket::response_type response;
    auto [error] = co_await ws->async_handshake(response, "localhost", target, tuple);
    if (error) co_return nullptr;
    ws->text(true);
    co_return ws;
}

// Reads and drops what a socket is sent until it ends.
asio::awaitable<void> drain(std::shared_ptr<WsStream> ws, std::atomic<long>& frames) {
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        auto [error, n] = co_await ws->async_read(buffer, tuple);
        (void)n;
        if (error) co_return;
        ++frames;
    }
}

// The honest device: requests one after another, each on a new connection, at most one per
// kHonestSpacing; a failed or refused one counts as the timeout.
struct HonestRun {
    std::vector<double> ms;
    int failed = 0;
    std::map<int, int> failures;  // by status; 0: no answer in time or the connection failed

    double p99() const { return percentile(ms, 99); }
    std::string failureText() const {
        std::string text;
        for (const auto& [status, count] : failures) {
            text += (text.empty() ? " (" : ", ") + std::to_string(count) + "x " +
                    (status == 0 ? std::string("no answer") : std::to_string(status));
        }
        return text.empty() ? text : text + ")";
    }
};

class HonestClient {
public:
    HonestClient(ssl::context& tls, Endpoint at, DeviceKeys device, std::string groupId)
        : tls_(tls),
          at_(at),
          device_(std::move(device)),
          groupId_(std::move(groupId)),
          identity_(Identity::fromSeed(SecretBytes(device_.seed))),
          groupKey_(crypto::randomBytes(32)) {}

    HonestRun run(int count, const std::atomic<bool>& stop) {
        asio::io_context io;
        HonestRun out;
        asio::co_spawn(io, requests(count, stop, out), asio::detached);
        io.run();
        return out;
    }

private:
    http::request<http::string_body> nextRequest(int i) {
        if (i % 2 == 0) return signedRequest(device_, http::verb::get, "/v1/groups", "");
        const std::string body = compactJson(crypto_
                                                 .encrypt(groupId_, groupKey_, identity_, 1,
                                                          uuidV4(), std::nullopt, "honest", "hello")
                                                 .toJson());
        return signedRequest(device_, http::verb::post, "/v1/groups/" + groupId_ + "/messages",
                             body);
    }

    asio::awaitable<void> requests(int count, const std::atomic<bool>& stop, HonestRun& out) {
        for (int i = 0; i < count && !stop; ++i) {
            auto request = nextRequest(i);
            const auto start = Clock::now();
            Reply reply;
            co_await exchangeOnce(tls_, at_, request, reply, kHonestTimeout);
            if (reply.status == 200) {
                out.ms.push_back(msSince(start));
            } else {
                out.ms.push_back(std::chrono::duration<double, std::milli>(kHonestTimeout).count());
                ++out.failed;
                ++out.failures[reply.status];
            }
            const auto next = start + kHonestSpacing;
            if (Clock::now() < next) co_await sleepFor(next - Clock::now());
        }
    }

    ssl::context& tls_;
    Endpoint at_;
    DeviceKeys device_;
    std::string groupId_;
    CryptoService crypto_;
    Identity identity_;
    Bytes groupKey_;
};

// Event loops for the attacking coroutines; stop() ends every one of them (their frames and
// sockets go with the loops).
class Swarm {
public:
    explicit Swarm(int threads) {
        for (int i = 0; i < threads; ++i) {
            loops_.push_back(std::make_unique<asio::io_context>(1));
            guards_.push_back(asio::make_work_guard(*loops_.back()));
        }
        for (auto& loop : loops_) threads_.emplace_back([io = loop.get()] { io->run(); });
    }
    ~Swarm() { stop(); }
    Swarm(const Swarm&) = delete;
    Swarm& operator=(const Swarm&) = delete;

    template <class Awaitable>
    void spawn(std::size_t i, Awaitable&& work) {
        asio::co_spawn(*loops_[i % loops_.size()], std::forward<Awaitable>(work), asio::detached);
    }
    void stop() {
        for (auto& loop : loops_) loop->stop();
        for (auto& thread : threads_) thread.join();
        threads_.clear();
        guards_.clear();
        loops_.clear();
    }

private:
    std::vector<std::unique_ptr<asio::io_context>> loops_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
};

// The start of the i-th of n attacking sockets, spread evenly over `span` (as many handshakes at
// once as the relay can take within its handshake limit).
Clock::duration spread(int i, int n, Clock::duration span) {
    return span * i / n;
}

// Waits until `done` or `deadline`, whichever comes first.
void waitFor(const std::function<bool()>& done, Clock::time_point deadline) {
    while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
}

struct SocketCounts {
    std::atomic<int> opened{0};
    std::atomic<int> refused{0};
    std::atomic<int> closed{0};

    std::string text(const std::string& what) const {
        return std::to_string(opened.load()) + " " + what + " opened, " +
               std::to_string(refused.load()) + " refused or failed, " +
               std::to_string(closed.load()) + " closed by the relay";
    }
};

// ---- 1a: watch sockets of one device, polled every 15 s.
asio::awaitable<void> holdWatch(ssl::context& tls, Endpoint at, const DeviceKeys& device,
                                std::string target, SocketCounts& counts, Clock::duration delay) {
    co_await sleepFor(delay);
    auto ws = co_await openSocket(tls, at, device, target);
    if (!ws) {
        ++counts.refused;
        co_return;
    }
    ++counts.opened;
    beast::flat_buffer buffer;
    for (std::int64_t n = 1;; ++n) {
        co_await sleepFor(15s);
        const std::string poll = compactJson(Json{{"type", "watch_poll"}, {"requestId", n}});
        auto [writeError, w] = co_await ws->async_write(asio::buffer(poll), tuple);
        (void)w;
        bool answered = false;
        while (!writeError && !answered) {
            buffer.clear();
            auto [readError, r] = co_await ws->async_read(buffer, tuple);
            (void)r;
            if (readError) break;
            answered = beast::buffers_to_string(buffer.data()).find("\"watch_state\"") !=
                       std::string::npos;
        }
        if (!answered) {
            ++counts.closed;
            co_return;
        }
    }
}

// ---- 1b: TCP connections that never start TLS, opened again 1 s after the relay closes them.
asio::awaitable<void> holdSilentTcp(Endpoint at, SocketCounts& counts, Clock::duration delay) {
    co_await sleepFor(delay);
    for (;;) {
        beast::tcp_stream tcp(co_await asio::this_coro::executor);
        tcp.expires_after(kOpenLimit);
        if (co_await connectFrom(tcp, at, 0)) {
            tcp.expires_never();
            ++counts.opened;
            char byte = 0;
            auto [error, n] = co_await tcp.async_read_some(asio::buffer(&byte, 1), tuple);
            (void)error;
            (void)n;
            ++counts.closed;
        } else {
            ++counts.refused;
        }
        tcp.close();
        co_await sleepFor(1s);
    }
}

// ---- 1c: TLS connections trickling a request head, a header line every 5 s.
asio::awaitable<void> trickleHead(ssl::context& tls, Endpoint at, SocketCounts& counts,
                                  Clock::duration delay) {
    co_await sleepFor(delay);
    for (;;) {
        {
            TlsStream stream(co_await asio::this_coro::executor, tls);
            if (co_await startTls(stream, at, kOpenLimit)) {
                ++counts.opened;
                std::string line = "GET /v1/groups HTTP/1.1\r\nHost: localhost\r\n";
                for (int i = 0;; ++i) {
                    auto [error, n] = co_await asio::async_write(stream, asio::buffer(line), tuple);
                    (void)n;
                    if (error) break;
                    line = "X-Trickle-" + std::to_string(i) + ": a\r\n";
                    co_await sleepFor(5s);
                }
                ++counts.closed;
            } else {
                ++counts.refused;
            }
        }
        co_await sleepFor(1s);
    }
}

// ---- 2: session sockets that never read; each sends a small frame every 15 s.
asio::awaitable<void> holdNonReading(ssl::context& tls, Endpoint at, const DeviceKeys& device,
                                     std::string target, std::string frame, SocketCounts& counts,
                                     Clock::duration delay) {
    co_await sleepFor(delay);
    auto ws = co_await openSocket(tls, at, device, target, kNonReadingBuffer);
    if (!ws) {
        ++counts.refused;
        co_return;
    }
    ++counts.opened;
    for (;;) {
        co_await sleepFor(15s);
        auto [error, n] = co_await ws->async_write(asio::buffer(frame), tuple);
        (void)n;
        if (error) {
            ++counts.closed;
            co_return;
        }
    }
}

struct SenderCounts {
    std::atomic<bool> refused{false};
    std::atomic<long> sent{0};
    std::atomic<long> received{0};
    std::atomic<bool> closed{false};
    std::atomic<bool> done{false};
};

// Sends `count` copies of `frame` over one session socket, reading what it is sent.
asio::awaitable<void> sendSignals(ssl::context& tls, Endpoint at, const DeviceKeys& device,
                                  std::string target, std::string frame, int count,
                                  SenderCounts& counts) {
    auto ws = co_await openSocket(tls, at, device, target);
    if (!ws) {
        counts.refused = true;
        counts.done = true;
        co_return;
    }
    asio::co_spawn(co_await asio::this_coro::executor, drain(ws, counts.received), asio::detached);
    for (int i = 0; i < count; ++i) {
        auto [error, n] = co_await ws->async_write(asio::buffer(frame), tuple);
        (void)n;
        if (error) {
            counts.closed = true;
            break;
        }
        ++counts.sent;
    }
    counts.done = true;
}

// ---- 3: the head of the largest upload and its body but one byte.
struct UploadCounts {
    std::atomic<int> opened{0};
    std::atomic<int> refused{0};
    std::atomic<int> bodiesSent{0};
    std::atomic<int> cut{0};
    std::mutex mutex;
    std::map<int, int> answers;
};

asio::awaitable<void> holdUpload(ssl::context& tls, Endpoint at, std::string head,
                                 const std::string& body, UploadCounts& counts,
                                 Clock::duration delay) {
    co_await sleepFor(delay);
    TlsStream stream(co_await asio::this_coro::executor, tls);
    if (!co_await startTls(stream, at, kOpenLimit)) {
        ++counts.refused;
        co_return;
    }
    ++counts.opened;
    const std::array<asio::const_buffer, 2> parts{asio::buffer(head),
                                                  asio::buffer(body.data(), body.size() - 1)};
    auto [writeError, n] = co_await asio::async_write(stream, parts, tuple);
    (void)n;
    if (writeError) {
        ++counts.cut;
        co_return;
    }
    ++counts.bodiesSent;
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    auto [readError, r] = co_await http::async_read(stream, buffer, response, tuple);
    (void)r;
    std::lock_guard lock(counts.mutex);
    ++counts.answers[readError ? 0 : static_cast<int>(response.result_int())];
}

// The raw head of a signed upload of `body`, as a member writes it.
std::string uploadHead(const DeviceKeys& device, const std::string& groupId,
                       const std::string& body) {
    const std::string target = "/v1/groups/" + groupId + "/media/" + uuidV4();
    http::request<http::empty_body> request{http::verb::put, target, 11};
    request.set(http::field::host, "localhost");
    request.set(http::field::content_type, "application/json");
    request.content_length(body.size());
    sign(request, device, "PUT", target, body);
    std::string head = "PUT " + target + " HTTP/1.1\r\n";
    for (const auto& field : request) {
        head += std::string(field.name_string()) + ": " + std::string(field.value()) + "\r\n";
    }
    return head + "\r\n";
}

// ---- 4: a signal flood at a steady rate to a member that reads.
struct FloodCounts {
    std::atomic<int> senderOpened{0};
    std::atomic<int> senderRefused{0};
    std::atomic<int> senderClosed{0};
    std::atomic<long> sent{0};
    std::atomic<long> senderReceived{0};
    std::atomic<int> victimOpened{0};
    std::atomic<int> victimRefused{0};
    std::atomic<int> victimEvicted{0};  // closed with 1013
    std::atomic<int> victimClosed{0};   // closed otherwise
    std::atomic<long> victimFrames{0};
};

asio::awaitable<void> readAsVictim(ssl::context& tls, Endpoint at, const DeviceKeys& device,
                                   std::string target, FloodCounts& counts) {
    for (;;) {
        auto ws = co_await openSocket(tls, at, device, target);
        if (!ws) {
            ++counts.victimRefused;
        } else {
            ++counts.victimOpened;
            beast::flat_buffer buffer;
            for (;;) {
                buffer.clear();
                auto [error, n] = co_await ws->async_read(buffer, tuple);
                (void)n;
                if (error) break;
                ++counts.victimFrames;
            }
            if (ws->reason().code == websocket::close_code::try_again_later) {
                ++counts.victimEvicted;
            } else {
                ++counts.victimClosed;
            }
        }
        co_await sleepFor(100ms);
    }
}

asio::awaitable<void> flood(ssl::context& tls, Endpoint at, const DeviceKeys& device,
                            std::string target, std::string frame, double perSecond,
                            FloodCounts& counts) {
    for (;;) {
        auto ws = co_await openSocket(tls, at, device, target);
        if (!ws) {
            ++counts.senderRefused;
            co_await sleepFor(1s);
            continue;
        }
        ++counts.senderOpened;
        asio::co_spawn(co_await asio::this_coro::executor, drain(ws, counts.senderReceived),
                       asio::detached);
        const auto start = Clock::now();
        long sent = 0;
        bool closed = false;
        while (!closed) {
            const auto due = static_cast<long>(
                perSecond * std::chrono::duration<double>(Clock::now() - start).count());
            for (; sent < due && !closed; ++sent) {
                auto [error, n] = co_await ws->async_write(asio::buffer(frame), tuple);
                (void)n;
                closed = static_cast<bool>(error);
                if (!closed) ++counts.sent;
            }
            if (!closed) co_await sleepFor(1ms);
        }
        ++counts.senderClosed;
        co_await sleepFor(1s);
    }
}

// ---- 5: groups created and listed by one device, watch sockets polling without pause.
struct ReadCounts {
    int target = 0;
    std::atomic<int> tickets{0};
    std::atomic<int> created{0};
    std::atomic<bool> capped{false};
    std::atomic<int> creatorsDone{0};
    std::atomic<long> lists{0};
    std::atomic<long> listFailures{0};
    std::atomic<long> polls{0};
    std::atomic<int> watchOpened{0};
    std::atomic<int> watchRefused{0};
    std::mutex mutex;
    std::map<int, int> refusals;  // creations refused, by status
    std::vector<std::string> groups;
    std::vector<double> listMs;
};

asio::awaitable<void> createGroups(ssl::context& tls, Endpoint at, const DeviceKeys& device,
                                   ReadCounts& counts, Clock::time_point deadline) {
    while (!counts.capped && Clock::now() < deadline && counts.tickets < counts.target) {
        TlsStream stream(co_await asio::this_coro::executor, tls);
        if (!co_await startTls(stream, at, kOpenLimit)) {
            co_await sleepFor(100ms);
            continue;
        }
        beast::flat_buffer buffer;
        while (!counts.capped && Clock::now() < deadline && counts.tickets++ < counts.target) {
            const std::string groupId = uuidV4();
            auto request =
                signedRequest(device, http::verb::post, "/v1/groups",
                              compactJson(Json{{"groupId", groupId}, {"name", "bench flood"}}));
            const Reply reply = co_await exchange(stream, buffer, request, Clock::now() + 30s);
            if (reply.status == 200) {
                ++counts.created;
                std::lock_guard lock(counts.mutex);
                if (counts.groups.size() < 16) counts.groups.push_back(groupId);
                continue;
            }
            --counts.tickets;
            if (reply.status == 0) break;  // the connection went: a new one
            std::lock_guard lock(counts.mutex);
            ++counts.refusals[reply.status];
            counts.capped = true;  // a limit of the relay: as many as it lets
        }
    }
    ++counts.creatorsDone;
}

asio::awaitable<void> listGroups(ssl::context& tls, Endpoint at, const DeviceKeys& device,
                                 ReadCounts& counts) {
    for (;;) {
        TlsStream stream(co_await asio::this_coro::executor, tls);
        if (!co_await startTls(stream, at, kOpenLimit)) {
            ++counts.listFailures;
            co_await sleepFor(100ms);
            continue;
        }
        beast::flat_buffer buffer;
        for (;;) {
            auto request = signedRequest(device, http::verb::get, "/v1/groups", "");
            const auto start = Clock::now();
            const Reply reply = co_await exchange(stream, buffer, request, Clock::now() + 60s);
            if (reply.status == 0) break;
            if (reply.status == 200) {
                ++counts.lists;
                std::lock_guard lock(counts.mutex);
                counts.listMs.push_back(msSince(start));
            } else {
                ++counts.listFailures;
            }
        }
        ++counts.listFailures;
    }
}

asio::awaitable<void> pollWithoutPause(ssl::context& tls, Endpoint at, const DeviceKeys& device,
                                       std::string target, ReadCounts& counts) {
    for (;;) {
        auto ws = co_await openSocket(tls, at, device, target);
        if (!ws) {
            ++counts.watchRefused;
            co_await sleepFor(100ms);
            continue;
        }
        ++counts.watchOpened;
        beast::flat_buffer buffer;
        for (std::int64_t n = 1;; ++n) {
            const std::string poll = compactJson(Json{{"type", "watch_poll"}, {"requestId", n}});
            auto [writeError, w] = co_await ws->async_write(asio::buffer(poll), tuple);
            (void)w;
            if (writeError) break;
            buffer.clear();
            auto [readError, r] = co_await ws->async_read(buffer, tuple);
            (void)r;
            if (readError) break;
            ++counts.polls;
        }
        co_await sleepFor(100ms);
    }
}

// ---- running an attack beside the honest device

// The relay's RSS every 100 ms; the largest seen.
class RssSampler {
public:
    explicit RssSampler(const RelayUnderTest& relay)
        : thread_([this, &relay] {
              while (!stop_) {
                  const double rss = relay.rssMiB();
                  double peak = peak_.load();
                  while (rss > peak && !peak_.compare_exchange_weak(peak, rss)) {
                  }
                  std::this_thread::sleep_for(100ms);
              }
          }) {}
    ~RssSampler() { finish(); }
    RssSampler(const RssSampler&) = delete;
    RssSampler& operator=(const RssSampler&) = delete;
    double finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return peak_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<double> peak_{0};
    std::thread thread_;
};

struct Outcome {
    double ratio = 0;
    double growthMiB = 0;
};

class AttackRunner {
public:
    AttackRunner(RelayUnderTest& relay, HonestClient& honest, double quietP99)
        : relay_(relay), honest_(honest), quietP99_(quietP99) {}

    // Runs `attack` (which returns what it did, in words) while the honest device works and the
    // relay's memory is sampled; prints the attack's line.
    Outcome run(const std::string& name, const std::function<std::string()>& attack) {
        // A freshly started relay (same folder and port) for each attack: memory an earlier
        // attack left with the allocator would hide what this one takes.
        relay_.start();
        std::this_thread::sleep_for(1s);
        const double before = relay_.rssMiB();
        std::atomic<bool> stop{false};
        HonestRun honestRun;
        const auto start = Clock::now();
        std::thread honestThread([&] { honestRun = honest_.run(1'000'000, stop); });
        RssSampler sampler(relay_);
        const std::string what = attack();
        stop = true;
        honestThread.join();
        const double peak = std::max(before, sampler.finish());
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::this_thread::sleep_for(3s);
        const bool alive = relay_.alive();
        const double after = relay_.rssMiB();
        Outcome outcome{quietP99_ > 0 ? honestRun.p99() / quietP99_ : 0, peak - before};
        std::printf(
            "%s: %s; %.0f s; honest: %zu requests, %d failed%s, p50 %.1f ms, p99 %.1f ms "
            "(%.2f x quiet); relay RSS %.0f MiB before, peak %.0f (+%.0f), %.0f MiB 3 s after%s\n",
            name.c_str(), what.c_str(), seconds, honestRun.ms.size(), honestRun.failed,
            honestRun.failureText().c_str(), percentile(honestRun.ms, 50), honestRun.p99(),
            outcome.ratio, before, peak, outcome.growthMiB, after,
            alive ? "" : "; THE RELAY ENDED");
        std::fflush(stdout);
        return outcome;
    }

private:
    RelayUnderTest& relay_;
    HonestClient& honest_;
    double quietP99_;
};

// Raises the soft limit of open files to the hard one (the relay, started after, inherits it).
rlim_t raiseFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

std::string sessionTarget(const std::string& groupId) {
    return "/v1/groups/" + groupId + "/socket";
}
std::string watchTarget(const std::string& groupId) {
    return "/v1/groups/" + groupId + "/watch";
}

std::string signalFrame(const std::string& to, std::size_t payloadBytes) {
    return compactJson(Json{
        {"type", "signal"}, {"to", to}, {"signal", Json{{"d", std::string(payloadBytes, 'x')}}}});
}

}  // namespace

int main(int argc, char** argv) {
    const auto hold = std::chrono::seconds(argc > 1 ? std::stoi(argv[1]) : 30);
    // The attacks to run, by name ("1a,3"); all by default.
    const std::string only = argc > 2 ? "," + std::string(argv[2]) + "," : "";
    const auto selected = [&](const std::string& name) {
        return only.empty() || only.find("," + name + ",") != std::string::npos;
    };
    std::signal(SIGPIPE, SIG_IGN);
    const rlim_t files = raiseFileLimit();

    ScratchDir dir("relay-abuse-bench");
    RelayUnderTest relay(QUILLBAY_RELAY_PROGRAM, dir.path() / "relay");
    relay.start();
    const std::uint16_t port = relay.port();
    ssl::context tls(ssl::context::tls_client);
    tls.set_verify_mode(ssl::verify_none);

    const Endpoint honestAt = endpointFrom(2, port);
    DeviceKeys honestDevice;
    registerDevice(tls, honestAt, honestDevice);
    const std::string honestGroup = createGroup(tls, honestAt, honestDevice);
    HonestClient honest(tls, honestAt, honestDevice, honestGroup);

    const std::atomic<bool> never{false};
    const HonestRun quiet = honest.run(kQuietRequests, never);
    std::printf(
        "open files: %llu; relay at 127.0.0.1:%u with default settings, RSS %.0f MiB; each "
        "attack held %llds\n",
        static_cast<unsigned long long>(files), port, relay.rssMiB(),
        static_cast<long long>(hold.count()));
    std::printf("quiet: %zu honest requests, %d failed%s, p50 %.2f ms, p99 %.2f ms\n",
                quiet.ms.size(), quiet.failed, quiet.failureText().c_str(),
                percentile(quiet.ms, 50), quiet.p99());
    std::fflush(stdout);

    AttackRunner runner(relay, honest, quiet.p99());
    std::vector<Outcome> outcomes;

    // 1a. One device's watch sockets on its own group.
    if (selected("1a")) {
        const Endpoint at = endpointFrom(3, port);
        DeviceKeys device;
        registerDevice(tls, at, device);
        const std::string groupId = createGroup(tls, at, device);
        outcomes.push_back(runner.run("1a 4096 watch sockets of one device", [&] {
            SocketCounts counts;
            Swarm swarm(kAttackThreads);
            for (int i = 0; i < 4096; ++i) {
                swarm.spawn(i, holdWatch(tls, at, device, watchTarget(groupId), counts,
                                         spread(i, 4096, 10s)));
            }
            waitFor([&] { return counts.opened + counts.refused >= 4096; }, Clock::now() + 60s);
            std::this_thread::sleep_for(hold);
            swarm.stop();
            return counts.text("watch sockets");
        }));
    }

    // 1b. Connections that never start TLS.
    if (selected("1b"))
        outcomes.push_back(runner.run("1b 4100 TCP connections without TLS", [&] {
            const Endpoint at = endpointFrom(4, port);
            SocketCounts counts;
            Swarm swarm(kAttackThreads);
            for (int i = 0; i < 4100; ++i)
                swarm.spawn(i, holdSilentTcp(at, counts, spread(i, 4100, 2s)));
            std::this_thread::sleep_for(hold + 10s);
            swarm.stop();
            return counts.text("connections (renewals included)");
        }));

    // 1c. TLS connections trickling their heads.
    if (selected("1c"))
        outcomes.push_back(runner.run("1c 4096 TLS connections trickling headers", [&] {
            const Endpoint at = endpointFrom(5, port);
            SocketCounts counts;
            Swarm swarm(kAttackThreads);
            for (int i = 0; i < 4096; ++i)
                swarm.spawn(i, trickleHead(tls, at, counts, spread(i, 4096, 10s)));
            std::this_thread::sleep_for(hold + 10s);
            swarm.stop();
            return counts.text("connections (renewals included)");
        }));

    // 2. Signal fan-out to sockets that never read.
    if (selected("2")) {
        const Endpoint at = endpointFrom(6, port);
        DeviceKeys sender, receiver;
        registerDevice(tls, at, sender);
        registerDevice(tls, at, receiver);
        const std::string groupId = createGroup(tls, at, sender);
        addMember(tls, at, sender, groupId, receiver);
        outcomes.push_back(runner.run("2 400 non-reading sockets, 200 signals of 64 KB", [&] {
            SocketCounts counts;
            SenderCounts sent;
            Swarm swarm(kAttackThreads);
            const std::string keepAlive = signalFrame(sender.deviceId, 1);
            for (int i = 0; i < 400; ++i) {
                swarm.spawn(i, holdNonReading(tls, at, receiver, sessionTarget(groupId), keepAlive,
                                              counts, spread(i, 400, 2s)));
            }
            waitFor([&] { return counts.opened + counts.refused >= 400; }, Clock::now() + 30s);
            // Relayed as {"type":"signal","from":<43>,"signal":{"d":...}}: within 64 KiB.
            swarm.spawn(0, sendSignals(tls, at, sender, sessionTarget(groupId),
                                       signalFrame(receiver.deviceId, 65'536 - 128), 200, sent));
            std::this_thread::sleep_for(hold);
            swarm.stop();
            return counts.text("receiving sockets") + "; signals sent " +
                   std::to_string(sent.sent.load()) + " of 200" +
                   (sent.refused ? " (sender refused)" : "") +
                   (sent.closed ? " (sender closed)" : "");
        }));
    }

    // 3. Upload bodies held one byte short.
    if (selected("3")) {
        const Endpoint at = endpointFrom(7, port);
        DeviceKeys device;
        registerDevice(tls, at, device);
        const std::string groupId = createGroup(tls, at, device);
        const std::string prefix = R"({"v":1,"ciphertext":")";
        const std::string suffix = R"(","sha256":")" + std::string(43, 'A') + R"("})";
        const std::string body =
            prefix + std::string(kLargestUpload - prefix.size() - suffix.size(), 'A') + suffix;
        std::vector<std::string> heads;
        for (int i = 0; i < 1000; ++i) heads.push_back(uploadHead(device, groupId, body));
        outcomes.push_back(runner.run("3 1000 uploads held one byte short", [&] {
            UploadCounts counts;
            Swarm swarm(kAttackThreads);
            for (int i = 0; i < 1000; ++i)
                swarm.spawn(i, holdUpload(tls, at, heads[i], body, counts, spread(i, 1000, 5s)));
            waitFor([&] { return counts.bodiesSent + counts.cut + counts.refused >= 1000; },
                    Clock::now() + 60s);
            std::this_thread::sleep_for(hold);
            swarm.stop();
            std::string answers;
            {
                std::lock_guard lock(counts.mutex);
                for (const auto& [status, count] : counts.answers) {
                    answers += " " + std::to_string(count) + "x " +
                               (status == 0 ? std::string("closed") : std::to_string(status));
                }
            }
            return std::to_string(counts.opened.load()) + " connections, " +
                   std::to_string(counts.refused.load()) + " refused, " +
                   std::to_string(counts.bodiesSent.load()) + " bodies sent but one byte, " +
                   std::to_string(counts.cut.load()) + " cut while sending; ended early:" +
                   (answers.empty() ? std::string(" none") : answers);
        }));
    }

    // 4. A signal flood to a member that reads.
    if (selected("4")) {
        const Endpoint at = endpointFrom(8, port);
        DeviceKeys sender, victim;
        registerDevice(tls, at, sender);
        registerDevice(tls, at, victim);
        const std::string groupId = createGroup(tls, at, sender);
        addMember(tls, at, sender, groupId, victim);
        outcomes.push_back(runner.run("4 signal flood at 30000/s", [&] {
            FloodCounts counts;
            Swarm swarm(kAttackThreads);
            swarm.spawn(0, readAsVictim(tls, at, victim, sessionTarget(groupId), counts));
            waitFor([&] { return counts.victimOpened + counts.victimRefused > 0; },
                    Clock::now() + 20s);
            const std::string frame = compactJson(Json{
                {"type", "signal"}, {"to", victim.deviceId}, {"signal", Json{{"candidate", "x"}}}});
            swarm.spawn(1, flood(tls, at, sender, sessionTarget(groupId), frame, 30'000, counts));
            std::this_thread::sleep_for(hold);
            swarm.stop();
            const double seconds = std::chrono::duration<double>(hold).count();
            char text[400];
            std::snprintf(text, sizeof text,
                          "sender: %ld signals sent (%.0f/s), socket opened %d, refused %d, "
                          "closed %d; victim: %ld frames read, socket opened %d, refused %d, "
                          "closed with 1013 %d, otherwise %d",
                          counts.sent.load(), static_cast<double>(counts.sent) / seconds,
                          counts.senderOpened.load(), counts.senderRefused.load(),
                          counts.senderClosed.load(), counts.victimFrames.load(),
                          counts.victimOpened.load(), counts.victimRefused.load(),
                          counts.victimEvicted.load(), counts.victimClosed.load());
            return std::string(text);
        }));
    }

    // 5. Groups created and listed by one device, watch polls without pause.
    if (selected("5")) {
        const Endpoint at = endpointFrom(9, port);
        DeviceKeys device;
        registerDevice(tls, at, device);
        outcomes.push_back(runner.run("5 9000 groups listed from 16 connections", [&] {
            ReadCounts counts;
            counts.target = 9000;
            Swarm swarm(kAttackThreads);
            const auto createStart = Clock::now();
            for (int i = 0; i < 16; ++i) {
                swarm.spawn(i, createGroups(tls, at, device, counts, createStart + 60s));
            }
            waitFor([&] { return counts.creatorsDone >= 16; }, createStart + 70s);
            const double createSeconds =
                std::chrono::duration<double>(Clock::now() - createStart).count();
            std::vector<std::string> groups;
            {
                std::lock_guard lock(counts.mutex);
                groups = counts.groups;
            }
            for (int i = 0; i < 16; ++i) swarm.spawn(i, listGroups(tls, at, device, counts));
            for (std::size_t i = 0; i < 16 && !groups.empty(); ++i) {
                swarm.spawn(i, pollWithoutPause(tls, at, device,
                                                watchTarget(groups[i % groups.size()]), counts));
            }
            std::this_thread::sleep_for(hold);
            swarm.stop();
            std::string refusals;
            double listP50 = 0;
            {
                std::lock_guard lock(counts.mutex);
                for (const auto& [status, count] : counts.refusals) {
                    refusals += " " + std::to_string(count) + "x " + std::to_string(status);
                }
                listP50 = percentile(counts.listMs, 50);
            }
            char text[400];
            std::snprintf(text, sizeof text,
                          "%d groups created in %.0f s (refused:%s), %ld lists (p50 %.0f ms, %ld "
                          "failed), %ld watch polls on %d sockets (%d refused)",
                          counts.created.load(), createSeconds,
                          refusals.empty() ? " none" : refusals.c_str(), counts.lists.load(),
                          listP50, counts.listFailures.load(), counts.polls.load(),
                          counts.watchOpened.load(), counts.watchRefused.load());
            return std::string(text);
        }));
    }

    double worstRatio = 0;
    double largestGrowth = 0;
    for (const Outcome& o : outcomes) {
        worstRatio = std::max(worstRatio, o.ratio);
        largestGrowth = std::max(largestGrowth, o.growthMiB);
    }
    std::printf("honest p99 under attack vs quiet p99: %.2f\n", worstRatio);
    std::printf("relay RSS growth MiB: %.0f\n", largestGrowth);
    return 0;
}
