// Voice media through quillbay-relay on loopback with real TLS, beside nginx over TLS (with the
// relay's certificate) accepting and serving the same bytes:
//   relay: a member's signed PUT ".../media/<new mediaId>" of a full 30 s voice clip as the app
//          sends it ({"v": 1, "ciphertext", "sha256"}, about 1.28 MB of JSON), then the GET of
//          that clip (the same clip back as JSON);
//   nginx: PUT of the same JSON bytes to a new file (its WebDAV module), then the GET of it.
// Both through the same blocking keep-alive client, `connections` of them in parallel, each
// making `rounds` upload-and-download rounds; requests are signed beforehand. The relay runs
// in-process; nginx runs in a temporary folder with its own configuration and is stopped by its
// process id. The two take turns for `trials` trials; prints each trial's rates and, as its last
// line, the median of the relay's rate over nginx's.
// Build with the release preset: build/release/bench/media_bench [rounds] [connections] [trials]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/uuid.h"
#include "app/voice/media_record.h"
#include "app/voice/voice_wav.h"
#include "e2e/engine_device.h"
#include "e2e/relay_time_clock.h"
#include "relay/relay_harness.h"
#include "support/async_test_support.h"

using namespace lumavine;
using namespace std::chrono_literals;
using relay::test::RelayHarness;
namespace http = boost::beast::http;
using Steady = std::chrono::steady_clock;

namespace {

constexpr const char* kAccessCode = "Access-Code-0123456789ab";

void require(bool condition, const std::string& what) {
    if (!condition) throw std::runtime_error(what);
}

double secondsSince(Steady::time_point start) {
    return std::chrono::duration<double>(Steady::now() - start).count();
}

// A full 30 s voice clip sealed as the media store seals it: the file the relay keeps.
Bytes sealedClip(const std::string& groupId, const std::string& mediaId) {
    std::vector<float> samples(kMaxVoiceSamples);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = 0.3F * static_cast<float>(std::sin(0.07 * static_cast<double>(i)));
    }
    const Bytes wav = encodeVoiceWav(samples);
    return crypto::aesGcmSeal(crypto::randomBytes(32), crypto::randomBytes(12),
                              voiceAad(groupId, mediaId), wav);
}

// nginx in the foreground in `dir`, over TLS with the relay's certificate, accepting PUT of files
// below /media/ into `dir`/www/media and serving them.
class Nginx {
public:
    Nginx(const std::filesystem::path& dir, const relay::DataFolder& folder, int workers,
          std::uint16_t port) {
        std::filesystem::create_directories(dir / "logs");
        std::filesystem::create_directories(dir / "www" / "media");
        std::ofstream conf(dir / "nginx.conf");
        if (geteuid() == 0) conf << "user root;\n";
        conf << "worker_processes " << workers << ";\n"
             << "pid " << (dir / "nginx.pid").string() << ";\n"
             << "error_log " << (dir / "logs/error.log").string() << ";\n"
             << "events { worker_connections 1024; }\n"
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
             << "    client_max_body_size 2m;\n"
             << "    location /media/ {\n      root " << (dir / "www").string() << ";\n"
             << "      default_type application/json;\n"
             << "      dav_methods PUT;\n      dav_access user:rw;\n    }\n  }\n}\n";
        conf.close();
        pid_ = fork();
        if (pid_ == 0) {
            execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c", (dir / "nginx.conf").c_str(),
                  "-g", "daemon off;", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Nginx() {
        if (pid_ > 0) {
            kill(pid_, SIGQUIT);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    bool running() const {
        int status = 0;
        return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
    }

private:
    pid_t pid_ = -1;
};

std::uint16_t freePort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// One round of one connection: an upload and the download of what it stored.
struct Round {
    relay::test::Request put;
    relay::test::Request get;
};

// Runs every connection's rounds in parallel; returns the seconds from the first request to the
// last answer. `check` sees each download's answer.
struct Timing {
    double seconds = 0;
    double uploadMs = 0;    // mean time of an upload
    double downloadMs = 0;  // mean time of a download
};

template <typename Connect, typename Check>
Timing runRounds(std::vector<std::vector<Round>>& rounds, const Connect& connect,
                 const Check& check) {
    std::atomic<int> failures{0};
    std::atomic<std::int64_t> uploadUs{0};
    std::atomic<std::int64_t> downloadUs{0};
    std::atomic<int> done{0};
    std::vector<std::unique_ptr<relay::test::Connection>> connections;
    for (std::size_t c = 0; c < rounds.size(); ++c) connections.push_back(connect());
    const auto start = Steady::now();
    std::vector<std::thread> workers;
    for (std::size_t c = 0; c < rounds.size(); ++c) {
        workers.emplace_back([&, c] {
            try {
                for (Round& round : rounds[c]) {
                    const auto began = Steady::now();
                    const relay::test::Answer stored = connections[c]->send(std::move(round.put));
                    const auto uploaded = Steady::now();
                    if (stored.status / 100 != 2) {
                        std::fprintf(stderr, "upload refused: %d %s\n", stored.status,
                                     stored.body.substr(0, 200).c_str());
                        failures++;
                        return;
                    }
                    const relay::test::Answer fetched = connections[c]->send(std::move(round.get));
                    if (fetched.status != 200 || !check(fetched)) {
                        std::fprintf(stderr, "download failed: %d\n", fetched.status);
                        failures++;
                        return;
                    }
                    const auto end = Steady::now();
                    uploadUs +=
                        std::chrono::duration_cast<std::chrono::microseconds>(uploaded - began)
                            .count();
                    downloadUs +=
                        std::chrono::duration_cast<std::chrono::microseconds>(end - uploaded)
                            .count();
                    done++;
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "connection failed: %s\n", e.what());
                failures++;
            }
        });
    }
    for (auto& w : workers) w.join();
    const double seconds = secondsSince(start);
    require(failures == 0, "some rounds failed");
    return {seconds, static_cast<double>(uploadUs) / 1000 / done,
            static_cast<double>(downloadUs) / 1000 / done};
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int roundsPerConnection = argc > 1 ? std::max(1, std::stoi(argv[1])) : 20;
    const int connectionCount = argc > 2 ? std::max(1, std::stoi(argv[2])) : 2;
    const int trials = argc > 3 ? std::max(1, std::stoi(argv[3])) : 5;
    try {
        RelayHarness relay([&](relay::RelayConfig& c) {
            c.accessCodes = {kAccessCode};
            c.writeQuota = {0, 0};
            c.media.groupBytes = 1LL << 40;
        });
        relay.start();
        test::RelayTimeClock clock{relay};
        test::EngineDevice owner(test::RelayEndpoint::of(relay, kAccessCode), clock);
        require(owner.start(), "engine not online");
        const Group group = test::runToEnd(owner.engine->createGroup("语音"));
        const auto seed = owner.engine->identity()->seed().view();
        const auto signer = relay::test::Device::withSeed(Bytes(seed.begin(), seed.end()));

        // The same upload body for every clip; its media id is in the path only.
        const Bytes file = sealedClip(group.groupId, uuidV4());
        const std::string sha256 = b64(crypto::sha256(file));
        const std::string body =
            compactJson(Json{{"v", 1}, {"ciphertext", b64(file)}, {"sha256", sha256}});
        std::printf("clip: %zu bytes sealed, %zu bytes of JSON per upload\n", file.size(),
                    body.size());

        const std::size_t perRound = 2 * body.size();
        const std::size_t total = perRound * static_cast<std::size_t>(roundsPerConnection) *
                                  static_cast<std::size_t>(connectionCount);

        // nginx, with as many workers as the relay has threads.
        const std::uint16_t port = freePort();
        Nginx nginx(relay.dir.path() / "nginx", relay.folder, 2, port);
        std::unique_ptr<relay::test::Connection> probe;
        for (int i = 0; i < 100 && !probe && nginx.running(); ++i) {
            try {
                probe = std::make_unique<relay::test::Connection>(port,
                                                                  relay.folder.caCertificateFile());
            } catch (const std::exception&) {
                std::this_thread::sleep_for(50ms);
            }
        }
        require(probe != nullptr, "nginx did not start");
        probe.reset();

        auto relayTrial = [&] {
            std::vector<std::vector<Round>> rounds(connectionCount);
            for (auto& list : rounds) {
                for (int r = 0; r < roundsPerConnection; ++r) {
                    const std::string target = "/v1/groups/" + group.groupId + "/media/" + uuidV4();
                    list.push_back({relay.signedRequest(signer, http::verb::put, target, body,
                                                        {.accessCode = kAccessCode}),
                                    relay.signedRequest(signer, http::verb::get, target, "",
                                                        {.accessCode = kAccessCode})});
                }
            }
            return runRounds(
                rounds,
                [&] {
                    return std::make_unique<relay::test::Connection>(
                        relay.server->port(), relay.folder.caCertificateFile());
                },
                // The relay checked the clip's length and digest before it answered.
                [&](const relay::test::Answer& a) {
                    return a.body.size() > body.size() && a.body.find(sha256) != std::string::npos;
                });
        };
        auto nginxTrial = [&] {
            std::vector<std::vector<Round>> rounds(connectionCount);
            for (auto& list : rounds) {
                for (int r = 0; r < roundsPerConnection; ++r) {
                    const std::string target = "/media/" + uuidV4() + ".json";
                    relay::test::Request put{http::verb::put, target, 11};
                    put.set(http::field::content_type, "application/json");
                    put.body() = body;
                    list.push_back(
                        {std::move(put), relay::test::Request{http::verb::get, target, 11}});
                }
            }
            return runRounds(
                rounds,
                [&] {
                    return std::make_unique<relay::test::Connection>(
                        port, relay.folder.caCertificateFile());
                },
                [&](const relay::test::Answer& a) { return a.body == body; });
        };
        auto report = [&](const char* name, const Timing& t) {
            const double rate = static_cast<double>(total) / t.seconds / 1e6;
            std::printf(
                "  %s: %d rounds on %d connections in %.2f s, %.1f MB/s (upload %.1f ms, "
                "download %.1f ms)\n",
                name, roundsPerConnection * connectionCount, connectionCount, t.seconds, rate,
                t.uploadMs, t.downloadMs);
            return rate;
        };

        // The two in turn, so that both meet the same load on the machine; the median ratio.
        std::vector<double> ratios;
        for (int trial = 0; trial < trials; ++trial) {
            std::printf("trial %d\n", trial + 1);
            const double relayRate = report("relay", relayTrial());
            const double nginxRate = report("nginx", nginxTrial());
            ratios.push_back(relayRate / nginxRate);
            std::printf("  ratio %.2f\n", ratios.back());
            std::fflush(stdout);
        }
        std::sort(ratios.begin(), ratios.end());
        std::printf("relay media throughput vs nginx: %.2f\n", ratios[ratios.size() / 2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "media_bench failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
