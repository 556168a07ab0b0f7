// Throughput of quillbay-relay on loopback, each beside a reference measured in the same run:
//   1. GET "/health" under wrk, against nginx serving the same body over TLS with as many workers
//      as the relay has threads;
//   2. signed POST "/v1/devices" from a client of our own (requests signed beforehand), against
//      the rate at which OpenSSL verifies Ed25519 signatures on the same number of threads.
// Prints the 99th-percentile latency of each run and, as its last line, the signed ratio.
// Build with the release preset: build/release/bench/relay_bench [threads] [seconds]
// [health|signed]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/json_util.h"
#include "app/core/request_signing.h"
#include "app/core/uuid.h"
#include "relay/data_folder.h"
#include "relay/relay_server.h"
#include "relay_bench_support.h"

using namespace lumavine;
using namespace lumavine::relay;
using namespace lumavine::bench;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using Clock = std::chrono::steady_clock;

namespace {

// Outcome of one load run: completed requests per second and 99th-percentile latency in
// milliseconds. Both stay zero when a signed run records no latency at all.
struct Result {
    double rps = 0;
    double p99Ms = 0;
};

// Runs the command through the shell and collects what it prints until end of file. A failed popen
// gives an empty string, and the exit status is dropped, so the caller has to judge success from
// the text alone.
std::string runCommand(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> chunk;
    while (std::size_t n = fread(chunk.data(), 1, chunk.size(), pipe)) out.append(chunk.data(), n);
    pclose(pipe);
    return out;
}

// Brings a wrk latency to milliseconds: "850" with "us" gives 0.85, "1.2" with "s" gives 1200, and
// any other unit is taken as milliseconds already. The pattern in runWrk lets only us, ms and s
// through.
double toMs(const std::string& value, const std::string& unit) {
    double v = std::stod(value);
    if (unit == "us") return v / 1000;
    if (unit == "s") return v * 1000;
    return v;
}

// wrk with latency statistics; nothing when wrk is missing or its output is not understood.
std::optional<Result> runWrk(const std::string& url, int threads, int connections, int seconds) {
    // popen captures standard output only, so 2>&1 brings error text along; a shell message about
    // a missing wrk then shows up in the diagnostic below.
    std::string out =
        runCommand("wrk -t" + std::to_string(threads) + " -c" + std::to_string(connections) +
                   " -d" + std::to_string(seconds) + "s --latency " + url + " 2>&1");
    std::smatch rps, p99;
    // The match objects point into `out` rather than copying from it, so `out` must stay alive and
    // unchanged until the numbers are converted.
    if (!std::regex_search(out, rps, std::regex(R"(Requests/sec:\s+([0-9.]+))")) ||
        !std::regex_search(out, p99, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) {
        std::cerr << "wrk output not understood:\n" << out << "\n";
        return std::nullopt;
    }
    return Result{std::stod(rps[1]), toMs(p99[1], p99[2])};
}

// nginx in the foreground, serving {"ok":true,"version":1} at /health over TLS with the relay's
// certificate.
class Nginx {
public:
    // Writes a configuration under `dir`, starts nginx as a child process and gives it half a
    // second to come up. The constructor does not report a failed start; callers ask running()
    // before they send load.
    Nginx(const std::filesystem::path& dir, const DataFolder& folder, int workers,
          std::uint16_t port) {
        // Creating the logs directory also creates `dir` itself, which the configuration file
        // needs in order to be opened.
        std::filesystem::create_directories(dir / "logs");
        std::ofstream conf(dir / "nginx.conf");
        // Started as root, nginx would by default move its workers to an unprivileged account.
        // This directive keeps them on the account that created the directories used here.
        if (geteuid() == 0) conf << "user root;\n";
        // All temporary paths lie under `dir`, so nginx needs no write access to its built-in
        // locations. nginx closes a keep-alive connection after keepalive_requests requests; the
        // high limit keeps reconnects and their TLS handshakes from weighing on the measured rate.
        conf << "worker_processes " << workers << ";\n"
             << "pid " << (dir / "nginx.pid").string() << ";\n"
             << "error_log " << (dir / "logs/error.log").string() << ";\n"
             << "events { worker_connections 4096; }\n"
             << "http {\n  access_log off;\n"
             << "  client_body_temp_path " << (dir / "body").string() << ";\n"
             << "  proxy_temp_path " << (dir / "proxy").string() << ";\n"
             << "  fastcgi_temp_path " << (dir / "fcgi").string() << ";\n"
             << "  uwsgi_temp_path " << (dir / "uwsgi").string() << ";\n"
             << "  scgi_temp_path " << (dir / "scgi").string() << ";\n"
             << "  keepalive_requests 1000000;\n"
             << "  server {\n    listen 127.0.0.1:" << port << " ssl;\n"
             << "    ssl_certificate " << folder.serverCertificateFile().string() << ";\n"
             << "    ssl_certificate_key " << folder.serverKeyFile().string() << ";\n"
             << "    location = /health { default_type application/json; "
                "return 200 '{\"ok\":true,\"version\":1}'; }\n  }\n}\n";
        // Closing flushes the buffered text to disk. Without it the child could read an empty or
        // cut-off configuration.
        conf.close();
        pid_ = fork();
        if (pid_ == 0) {
            // With "daemon off;" nginx stays in the forked process, so pid_ remains its master
            // process. If it went to the background, running() would see an ended child and the
            // destructor would signal the wrong process.
            execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c", (dir / "nginx.conf").c_str(),
                  "-g", "daemon off;", static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit ends the child without running the exit
            // handlers it inherited from the benchmark.
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // SIGQUIT asks nginx for a graceful shutdown, and the blocking waitpid holds the scope open
    // until the process is gone, so it takes no CPU from whatever is measured next.
    ~Nginx() {
        if (pid_ > 0) {
            kill(pid_, SIGQUIT);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    // With WNOHANG, waitpid returns 0 while the child is alive and something else once it has
    // ended. A failed fork leaves pid_ at -1, which also gives false.
    bool running() const {
        int status = 0;
        return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
    }

private:
    pid_t pid_ = -1;
};

// Binding to port 0 makes the system choose an unused port. The acceptor closes on return, which
// leaves the number free for nginx to bind.
std::uint16_t freePort() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// Raw HTTP requests to POST "/v1/devices", each signed with a fresh nonce by one of `devices`.
std::vector<std::string> signedRequests(std::size_t count, int threads, std::int64_t nowMs) {
    // All slots exist before the threads start, and each thread writes only its own, so no lock is
    // needed. With 4 threads and 10 requests, thread 1 fills slots 1, 5 and 9.
    std::vector<std::string> out(count);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            // Each thread acts as one device with its own key pair. Body, digest and timestamp are
            // the same for all its requests and are computed once; only the nonce and the
            // signature change per request.
            Bytes seed = crypto::randomBytes(32);
            std::string key = b64(crypto::ed25519PublicKey(seed));
            std::string body = compactJson(
                Json{{"displayName", "临时·BENCH2"}, {"encryptionPublicKey", b64(Bytes(32, 5))}});
            std::string digest = requestBodyDigest(body);
            std::string timestamp = std::to_string(nowMs);
            for (std::size_t i = t; i < count; i += threads) {
                std::string nonce = uuidV4();
                // The signature covers these values, and they are sent again as headers below. The
                // method, path, 12, 2 and 2 must be changed in both places together, or the signed
                // text no longer describes the request.
                std::string text = requestSigningText(
                    {"POST", "/v1/devices", timestamp, nonce, digest, "12", "2", "2"});
                std::string signature = b64(crypto::ed25519Sign(seed, crypto::view(text)));
                out[i] =
                    "POST /v1/devices HTTP/1.1\r\nHost: localhost\r\n"
                    "Content-Type: application/json\r\nX-Device-Key: " +
                    key + "\r\nX-Timestamp: " + timestamp + "\r\nX-Nonce: " + nonce +
                    "\r\nX-Client-Build: 12\r\nX-Protocol-Version: 2\r\nX-Privacy-Epoch: 2"
                    "\r\nX-Signature: " +
                    signature + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    body;
            }
        });
    }
    for (auto& w : workers) w.join();
    return out;
}

// Shared by all connection loops on all threads. `next` hands out each index once, so no signed
// request, and thus no nonce, is sent twice. The request list is borrowed and must outlive the
// run; `deadline` is set before the loops start and only read afterwards.
struct LoadState {
    const std::vector<std::string>* requests;
    std::atomic<std::size_t> next{0};
    Clock::time_point deadline;
    std::atomic<std::uint64_t> failures{0};
};

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
// Makes asynchronous calls return their error code as a value instead of throwing, which is why
// the results are unpacked with structured bindings.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Connects and completes the TLS handshake; `stream` stays empty when either fails.
asio::awaitable<void> openConnection(ssl::context& tls, std::uint16_t port,
                                     std::unique_ptr<TlsStream>& stream) {
    // The stream is tied to the event loop that runs this coroutine, so later work on it has to be
    // spawned on the same loop.
    auto opened = std::make_unique<TlsStream>(co_await asio::this_coro::executor, tls);
    auto [connectError] = co_await beast::get_lowest_layer(*opened).async_connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), tuple);
    if (connectError) co_return;
    auto [handshakeError] = co_await opened->async_handshake(ssl::stream_base::client, tuple);
    if (handshakeError) co_return;
    stream = std::move(opened);
}

// Sends one request at a time and waits for its full response before taking the next. It ends at
// the deadline, when the requests run out, or at the first transport error. The references must
// stay valid until the coroutine finishes.
asio::awaitable<void> connectionLoop(TlsStream& stream, LoadState& load,
                                     std::vector<double>& latencies) {
    beast::flat_buffer buffer;
    // The deadline is checked only before a request is taken. One already in flight is finished
    // and counted, so a run can last slightly longer than asked.
    while (Clock::now() < load.deadline) {
        std::size_t i = load.next.fetch_add(1);
        if (i >= load.requests->size()) break;
        const std::string& raw = (*load.requests)[i];
        auto start = Clock::now();
        auto [writeError, w] = co_await asio::async_write(stream, asio::buffer(raw), tuple);
        http::response<http::string_body> response;
        auto [readError, r] = co_await http::async_read(stream, buffer, response, tuple);
        // After a transport error the connection ends for good: the request counts as a failure
        // and adds no latency.
        if (writeError || readError) {
            load.failures++;
            co_return;
        }
        // An answer other than 200 counts as a failure, yet its latency is still recorded, and the
        // connection goes on.
        if (response.result_int() != 200) load.failures++;
        latencies.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
}

// The load client: as cheap as it can be made, so that it takes little CPU from the relay. Each of
// its threads runs an event loop of its own (no strands, no shared scheduler) holding an equal
// share of the keep-alive connections. The connections are opened (TCP and TLS) before the clock
// starts; the timed phase only sends requests and reads responses.
Result runSigned(std::uint16_t port, int threads, int connections, int seconds,
                 const std::vector<std::string>& requests) {
    ssl::context tls(ssl::context::tls_client);
    tls.set_verify_mode(ssl::verify_none);
    std::vector<std::unique_ptr<asio::io_context>> loops;
    // The hint of 1 tells Asio that a single thread runs each loop, which lets it cut down on
    // internal locking.
    for (int t = 0; t < threads; ++t) loops.push_back(std::make_unique<asio::io_context>(1));
    auto runLoops = [&] {
        std::vector<std::thread> workers;
        for (auto& loop : loops) {
            // run() returns once a loop has no work left and leaves it stopped. Without restart()
            // the second call, for the timed phase, would return at once.
            loop->restart();
            workers.emplace_back([io = loop.get()] { io->run(); });
        }
        for (auto& w : workers) w.join();
    };

    // Sized once and never resized, because the coroutines hold references to the elements.
    // Declared after `loops`, so the streams are destroyed before the event loops they depend on.
    std::vector<std::unique_ptr<TlsStream>> streams(connections);
    for (int c = 0; c < connections; ++c) {
        // Connections go round robin: with 4 threads and 64 connections, loop 0 holds 0, 4, 8 and
        // so on, 16 in all. The timed phase uses the same index, which keeps each stream on its
        // own loop.
        asio::co_spawn(*loops[c % threads], openConnection(tls, port, streams[c]), asio::detached);
    }
    runLoops();

    LoadState load;
    load.requests = &requests;
    // One list per connection, so recording a latency needs no lock.
    std::vector<std::vector<double>> latencies(connections);
    auto start = Clock::now();
    load.deadline = start + std::chrono::seconds(seconds);
    for (int c = 0; c < connections; ++c) {
        // A connection that never opened counts as one failure and carries no load.
        if (!streams[c]) {
            load.failures++;
            continue;
        }
        asio::co_spawn(*loops[c % threads], connectionLoop(*streams[c], load, latencies[c]),
                       asio::detached);
    }
    runLoops();
    // The rate uses the measured time, not `seconds`, since the run may end early for lack of
    // requests or late while the last responses arrive.
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    if (load.failures > 0)
        std::cerr << "signed requests refused or failed: " << load.failures << "\n";
    if (all.empty()) return {};
    std::sort(all.begin(), all.end());
    // Integer division picks the percentile: 200 latencies give index 198, a single one gives
    // index 0. The index always stays below the size, and the empty case has returned above.
    return Result{static_cast<double>(all.size()) / elapsed, all[all.size() * 99 / 100]};
}

// Counts verifications of one fixed signature, with key, text and signature shared read-only. Each
// thread counts locally and adds to the total once at the end, so the threads do not contend for
// the counter.
double ed25519VerifyRate(int threads, int seconds) {
    Bytes seed = crypto::randomBytes(32);
    Bytes key = crypto::ed25519PublicKey(seed);
    std::string text(300, 'q');
    Bytes signature = crypto::ed25519Sign(seed, crypto::view(text));
    std::atomic<std::uint64_t> total{0};
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            std::uint64_t n = 0;
            while (Clock::now() < deadline) {
                // Reading the clock once per 64 verifications keeps its cost out of the rate.
                // Adding the result also keeps the calls from being dropped as unused.
                for (int i = 0; i < 64; ++i)
                    n += crypto::ed25519Verify(key, crypto::view(text), signature);
            }
            total += n;
        });
    }
    for (auto& w : workers) w.join();
    return static_cast<double>(total) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    // hardware_concurrency may return 0, so the count is held at 2 or more. The relay gets half
    // the cores by default, leaving the rest to the load client: 8 cores give 4 threads and 64
    // connections.
    int cores = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    int threads = argc > 1 ? std::stoi(argv[1]) : std::max(1, cores / 2);
    int seconds = argc > 2 ? std::stoi(argv[2]) : 5;
    int connections = threads * 16;
    // "signed" skips the nginx comparison, "health" stops after it, and any other value runs both.
    std::string only = argc > 3 ? argv[3] : "";

    ScratchDir dir("relay-bench");
    DataFolder folder(dir.path() / "relay");
    folder.initialize();
    RelayConfig config = RelayConfig::load(folder.configFile());
    // Port 0 lets the system choose, so the address is asked of the server after start().
    config.listen = ListenAddress::parse("127.0.0.1:0");
    config.threads = threads;
    config.writeQuota = {0, 0};
    RelayServer server(config, folder);
    server.start();
    std::cout << "threads: " << threads << ", connections: " << connections << ", " << seconds
              << " s per run\n";

    // 1. Health beside nginx.
    if (only != "signed") {
        auto relayHealth = runWrk(server.origin() + "/health", threads, connections, seconds);
        std::optional<Result> nginxHealth;
        {
            // The block ends nginx before the signed run begins.
            std::uint16_t port = freePort();
            Nginx nginx(dir.path() / "nginx", folder, threads, port);
            if (nginx.running()) {
                nginxHealth = runWrk("https://127.0.0.1:" + std::to_string(port) + "/health",
                                     threads, connections, seconds);
            } else {
                std::cerr << "nginx did not start\n";
            }
        }
        if (relayHealth && nginxHealth) {
            std::printf("relay health: %.0f rps, p99 %.2f ms; nginx: %.0f rps, p99 %.2f ms\n",
                        relayHealth->rps, relayHealth->p99Ms, nginxHealth->rps, nginxHealth->p99Ms);
            std::printf("relay health rps vs nginx: %.2f\n", relayHealth->rps / nginxHealth->rps);
        } else {
            std::printf("relay health rps vs nginx: not measured (wrk or nginx missing)\n");
        }
    }
    if (only == "health") return 0;

    // 2. Signed device registrations beside the Ed25519 verification rate.
    // The reference is measured right before and right after the relay's run and averaged, so
    // that a change in the machine's load during the run weighs on both sides alike.
    double verifyBefore = ed25519VerifyRate(threads, 2);
    // Half as many requests again as the verification rate suggests, so that the deadline normally
    // ends the run: 20000 per second over 5 seconds gives 150000 requests.
    std::size_t count = static_cast<std::size_t>(verifyBefore * seconds * 1.5);
    // Signing is done before the timed run and may use all cores, as the relay has no load yet.
    auto requests = signedRequests(count, cores, systemWallClock());
    Result relaySigned = runSigned(server.port(), threads, connections, seconds, requests);
    double verifyAfter = ed25519VerifyRate(threads, 2);
    double verifyRate = (verifyBefore + verifyAfter) / 2;
    std::printf(
        "relay signed: %.0f rps, p99 %.2f ms; ed25519 verify on %d threads: %.0f per s (before "
        "%.0f, after %.0f)\n",
        relaySigned.rps, relaySigned.p99Ms, threads, verifyRate, verifyBefore, verifyAfter);
    server.stop();
    // With verification rates of 20000 and 18000 the reference is 19000, so 9500 signed requests
    // per second print as 0.50.
    std::printf("relay signed rps vs ed25519 verify rate: %.2f\n", relaySigned.rps / verifyRate);
    return 0;
}
