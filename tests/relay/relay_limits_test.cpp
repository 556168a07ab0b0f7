// The relay under hostile load, run as its own process so that its memory can be read from
// /proc: request bodies that are never finished, floods of fresh keys' nonces, and a disk that
// refuses every write. An honest device works beside each attack from another loopback address;
// every one of its requests is answered and its median time stays within a few times the quiet one.
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/child_process.h"
#include "relay_harness.h"

namespace lumavine::relay::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::size_t kLargestUpload = 1399126;  // the media route's body limit

// quillbay-relay serving a folder of the test; `settings` are merged into its relay.json.
class RelayProgram {
public:
    explicit RelayProgram(const Json& settings) {
        lumavine::test::ChildProcess init({QUILLBAY_RELAY_PROGRAM, "init", "--data", data_});
        if (init.wait(std::chrono::seconds(30)) != 0) throw std::runtime_error("init failed");
        const auto file = dir_.path() / "relay" / "relay.json";
        Json config = parseJson(readAll(file));
        for (const auto& [key, value] : settings.items()) config[key] = value;
        std::ofstream(file, std::ios::trunc) << compactJson(config);
        process_ = std::make_unique<lumavine::test::ChildProcess>(
            std::vector<std::string>{QUILLBAY_RELAY_PROGRAM, "serve", "--data", data_, "--listen",
                                     "127.0.0.1:0", "--threads", "2"});
        const auto origin = process_->readUntil("quillbay-relay listening on ", 30s);
        if (!origin) throw std::runtime_error("the relay did not say where it listens");
        port_ = static_cast<std::uint16_t>(std::stoi(origin->substr(origin->rfind(':') + 1)));
    }

    pid_t pid() const { return process_->pid(); }
    bool running() {
        return process_->running() && ::kill(process_->pid(), 0) == 0 &&
               waitpid(process_->pid(), nullptr, WNOHANG) == 0;
    }
    std::uint16_t port() const { return port_; }
    std::filesystem::path folder() const { return dir_.path() / "relay"; }
    std::filesystem::path caFile() const { return folder() / "tls" / "ca.pem"; }

    // VmRSS in bytes.
    std::int64_t rss() const {
        std::ifstream status("/proc/" + std::to_string(pid()) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
        }
        return -1;
    }

    // Rows of the nonce table, read beside the running relay.
    std::int64_t storedNonces() const {
        sqlite3* db = nullptr;
        const auto file = (folder() / "relay.db").string();
        std::int64_t count = -1;
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM requestNonces", -1, &stmt, nullptr) ==
                    SQLITE_OK &&
                sqlite3_step(stmt) == SQLITE_ROW) {
                count = sqlite3_column_int64(stmt, 0);
            }
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        return count;
    }

private:
    static std::string readAll(const std::filesystem::path& file) {
        std::ifstream in(file);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    lumavine::test::TempDir dir_;
    std::string data_ = (dir_.path() / "relay").string();
    std::unique_ptr<lumavine::test::ChildProcess> process_;
    std::uint16_t port_ = 0;
};

Request signedRequest(const Device& device, http::verb method, const std::string& target,
                      const std::string& body = "", const Signing& s = {}) {
    Request request{method, target, 11};
    device.sign(request, http::to_string(method), target, body, systemWallClock(), s);
    request.body() = body;
    return request;
}

// A TLS connection from a loopback address of its own (127.0.0.0/8 all reaches the relay).
class Attacker {
public:
    Attacker(const RelayProgram& relay, const std::string& from)
        : tls_(ssl::context::tls_client), stream_(io_, tls_) {
        tls_.load_verify_file(relay.caFile().string());
        tls_.set_verify_mode(ssl::verify_peer);
        SSL_set_tlsext_host_name(stream_.native_handle(), "localhost");
        auto& socket = beast::get_lowest_layer(stream_).socket();
        socket.open(asio::ip::tcp::v4());
        socket.bind({asio::ip::make_address(from), 0});
        socket.connect({asio::ip::make_address("127.0.0.1"), relay.port()});
        timeval timeout{10, 0};
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        stream_.handshake(ssl::stream_base::client);
    }

    // Writes what it can of `bytes`; a relay that answers and closes early ends the write.
    void write(std::string_view bytes) {
        boost::system::error_code ec;
        asio::write(stream_, asio::buffer(bytes.data(), bytes.size()), ec);
    }

    Answer send(Request request) {
        request.set(http::field::host, "localhost");
        request.prepare_payload();
        http::write(stream_, request);
        return receive();
    }

    Answer receive() {
        Response response;
        http::read(stream_, buffer_, response);
        return Answer{static_cast<int>(response.result_int()), response.body(), response.base()};
    }

private:
    asio::io_context io_;
    ssl::context tls_;
    beast::ssl_stream<beast::tcp_stream> stream_;
    beast::flat_buffer buffer_;
};

// The honest device: registered, owner of a group, sending requests and timing them.
class HonestDevice {
public:
    explicit HonestDevice(const RelayProgram& relay) : relay_(relay) {
        EXPECT_EQ(call(http::verb::post, "/v1/devices", RelayHarness::deviceBody()), 200);
        groupId_ = uuidV4();
        EXPECT_EQ(call(http::verb::post, "/v1/groups",
                       compactJson(Json{{"groupId", groupId_}, {"name", "周末"}})),
                  200);
    }

    // A read, a write and a voice upload; each must succeed. Returns the median time.
    void round(std::vector<double>& times) {
        const std::string clip = b64(crypto::randomBytes(64 * 1024));
        const std::vector<std::pair<http::verb, std::pair<std::string, std::string>>> requests = {
            {http::verb::get, {"/v1/groups", ""}},
            {http::verb::post, {"/v1/devices", RelayHarness::deviceBody()}},
            {http::verb::put,
             {"/v1/groups/" + groupId_ + "/media/" + uuidV4(),
              compactJson(Json{
                  {"v", 1}, {"ciphertext", clip}, {"sha256", b64(crypto::sha256(unb64(clip)))}})}},
        };
        for (const auto& [method, what] : requests) {
            const auto start = Clock::now();
            EXPECT_EQ(call(method, what.first, what.second), 200) << what.first;
            times.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    }

    int call(http::verb method, const std::string& target, const std::string& body) {
        if (!connection_) connection_.emplace(relay_.port(), relay_.caFile());
        Answer answer = connection_->send(signedRequest(device_, method, target, body));
        if (answer.status != 200) ADD_FAILURE() << target << ": " << answer.body;
        return answer.status;
    }

    const Device& device() const { return device_; }

private:
    const RelayProgram& relay_;
    Device device_;
    std::string groupId_;
    std::optional<Connection> connection_;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Under attack, the honest median stays within ten times the quiet one (and 100 ms, so that a
// sub-millisecond quiet median does not make this a timing test).
void expectServedAlike(const std::vector<double>& quiet, const std::vector<double>& attacked) {
    EXPECT_LE(median(attacked), std::max(10 * median(quiet), 100.0))
        << "quiet median " << median(quiet) << " ms";
}

// Waits (at most `limit`) until the relay's memory is below `bytes`; returns the last reading.
std::int64_t rssSettlesBelow(const RelayProgram& relay, std::int64_t bytes,
                             std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    std::int64_t rss = relay.rss();
    while (rss >= bytes && Clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        rss = relay.rss();
    }
    return rss;
}

// A freed body must leave the process when it is freed, not sit in a sanitizer's quarantine, so
// that the relay's memory shows what it holds.
struct QuarantineOff {
    QuarantineOff() {
        const char* old = std::getenv("ASAN_OPTIONS");
        std::string options = old ? old : "";
        setenv("ASAN_OPTIONS", (options + ":quarantine_size_mb=0").c_str(), 1);
    }
};

TEST(RelayLimitsTest, UnfinishedBodiesOfUnverifiedRequestsHoldBoundedMemory) {
    QuarantineOff quarantine;
    RelayProgram relay(
        Json{{"requestBodies", {{"addressBytes", 4 * kMiB}, {"totalBytes", 12 * kMiB}}}});
    HonestDevice honest(relay);
    std::vector<double> quiet;
    for (int i = 0; i < 5; ++i) honest.round(quiet);
    const std::int64_t before = relay.rss();

    // A length above the route's limit is refused from the head, before any body byte is sent.
    {
        Attacker early(relay, "127.0.0.2");
        Request head{http::verb::put, "/v1/groups/" + uuidV4() + "/media/" + uuidV4(), 11};
        Device().sign(head, "PUT", head.target(), "", systemWallClock());
        head.set(http::field::host, "localhost");
        head.content_length(kLargestUpload + 1);
        std::ostringstream text;
        text << head.base();
        early.write(text.str());
        Answer refused = early.receive();
        EXPECT_EQ(refused.status, 413);
        EXPECT_EQ(refused.code(), "payload_too_large");
    }

    // The head of the largest upload and all of its body but one byte: unsigned, and with a
    // signature that does not hold, from one address and from eight.
    const std::string body(kLargestUpload - 1, 'A');
    auto attack = [&](const std::string& from, bool signedHeads) {
        auto attacker = std::make_unique<Attacker>(relay, from);
        Request head{http::verb::put, "/v1/groups/" + uuidV4() + "/media/" + uuidV4(), 11};
        head.set(http::field::host, "localhost");
        head.set(http::field::content_type, "application/json");
        if (signedHeads) {
            Signing forged;
            forged.signedBody = "{}";
            Device().sign(head, "PUT", head.target(), "", systemWallClock(), forged);
        }
        head.content_length(kLargestUpload);
        std::ostringstream text;
        text << head.base();
        attacker->write(text.str() + body);
        return attacker;
    };
    std::vector<std::unique_ptr<Attacker>> attackers;
    std::vector<double> attacked;
    std::int64_t peak = before;
    std::vector<std::pair<std::string, bool>> waves = {{"127.0.0.2", false}, {"127.0.0.3", true}};
    for (int a = 4; a < 12; ++a) waves.emplace_back("127.0.0." + std::to_string(a), true);
    for (const auto& [from, signedHeads] : waves) {
        for (int i = 0; i < 16; ++i) attackers.push_back(attack(from, signedHeads));
        honest.round(attacked);
        peak = std::max(peak, relay.rss());
    }
    ASSERT_TRUE(relay.running());
    // 160 bodies of 1.4 MB are 213 MiB; the relay holds at most 12 MiB of them.
    EXPECT_LT(peak - before, 80 * kMiB) << "before " << before / kMiB << " MiB";
    expectServedAlike(quiet, attacked);

    attackers.clear();
    for (int i = 0; i < 3; ++i) honest.round(attacked);
    const std::int64_t after = rssSettlesBelow(relay, before + 24 * kMiB, 20s);
    EXPECT_LT(after - before, 24 * kMiB) << "before " << before / kMiB << " MiB";
}

TEST(RelayLimitsTest, NoncesOfFreshKeysAreCappedPerKeyAndPerAddress) {
    RelayProgram relay(Json{{"nonces", {{"perDeviceKey", 40}, {"perAddress", 100}}}});
    HonestDevice honest(relay);
    std::vector<double> quiet;
    for (int i = 0; i < 5; ++i) honest.round(quiet);
    const std::int64_t storedBefore = relay.storedNonces();

    // Forged signatures cost nothing: no nonce is kept, none is counted.
    Attacker forger(relay, "127.0.0.2");
    Signing forged;
    forged.signedBody = "x";
    for (int i = 0; i < 300; ++i) {
        Answer a = forger.send(signedRequest(Device(), http::verb::get, "/v1/groups", "", forged));
        ASSERT_EQ(a.status, 401);
        ASSERT_EQ(a.code(), "invalid_signature");
    }

    // Fresh keys from one address, until the first refusal: a key gets 40 requests, the address
    // 100. (A refused connection pauses before it reads again: each key starts a new one.)
    std::vector<double> attacked;
    int accepted = 0;
    for (int k = 0; k < 5; ++k) {
        Attacker flooder(relay, "127.0.0.2");
        const Device key;
        for (int i = 0; i < 60; ++i) {
            Answer a = flooder.send(signedRequest(key, http::verb::get, "/v1/groups"));
            if (a.status == 200) {
                ++accepted;
                continue;
            }
            ASSERT_EQ(a.status, 429) << a.body;
            EXPECT_EQ(a.code(), "too_many_requests");
            const std::int64_t wait = a.json()["error"]["retryAfterSeconds"].get<std::int64_t>();
            EXPECT_GE(wait, 1);
            EXPECT_LE(wait, 2 * 300 + 10);
            EXPECT_EQ(a.headers["Retry-After"], std::to_string(wait));
            break;
        }
        honest.round(attacked);
    }
    EXPECT_EQ(accepted, 100);
    const std::int64_t stored = relay.storedNonces();
    EXPECT_LE(stored - storedBefore, 100 + static_cast<std::int64_t>(attacked.size()) + 5);
    expectServedAlike(quiet, attacked);
}

TEST(RelayLimitsTest, ReadsAreMeteredPerDeviceAndARefusedConnectionWaits) {
    RelayProgram relay(Json{{"reads", {{"rowsPerSecond", 20}, {"burst", 100}}}});
    HonestDevice honest(relay);
    std::vector<double> quiet;
    for (int i = 0; i < 3; ++i) honest.round(quiet);

    // A device in 50 groups lists them: two lists take the burst, a third the little refilled
    // since, and then it waits until the bucket has refilled above zero.
    Attacker reader(relay, "127.0.0.3");
    const Device device;
    ASSERT_EQ(reader
                  .send(signedRequest(device, http::verb::post, "/v1/devices",
                                      RelayHarness::deviceBody()))
                  .status,
              200);
    for (int i = 0; i < 50; ++i) {
        const std::string body = compactJson(Json{{"groupId", uuidV4()}, {"name", "读"}});
        ASSERT_EQ(reader.send(signedRequest(device, http::verb::post, "/v1/groups", body)).status,
                  200);
    }
    int listed = 0;
    Answer refused;
    for (int i = 0; i < 10 && refused.status == 0; ++i) {
        Answer a = reader.send(signedRequest(device, http::verb::get, "/v1/groups"));
        if (a.status == 200) {
            EXPECT_EQ(a.json()["groups"].size(), 50U);
            ++listed;
        } else {
            refused = a;
        }
    }
    EXPECT_GE(listed, 2);
    EXPECT_LE(listed, 4);
    ASSERT_EQ(refused.status, 429) << refused.body;
    EXPECT_EQ(refused.code(), "too_many_requests");
    const std::int64_t wait = refused.json()["error"]["retryAfterSeconds"].get<std::int64_t>();
    EXPECT_GE(wait, 1);
    EXPECT_LE(wait, 5);
    EXPECT_EQ(refused.headers["Retry-After"], std::to_string(wait));

    // The refused connection reads nothing more for a second: a client that ignores the wait
    // gets its next answer no sooner. Writes are not reads: this one is served.
    const auto start = Clock::now();
    const Answer write = reader.send(
        signedRequest(device, http::verb::post, "/v1/devices", RelayHarness::deviceBody()));
    EXPECT_EQ(write.status, 200) << write.body;
    EXPECT_GE(Clock::now() - start, 900ms);

    // Another device's reads are its own.
    std::vector<double> meanwhile;
    honest.round(meanwhile);
    expectServedAlike(quiet, meanwhile);
}

TEST(RelayLimitsTest, FullDiskRefusesWritesWith507AndServesReads) {
    RelayProgram relay(Json::object());
    HonestDevice honest(relay);
    std::vector<double> quiet;
    for (int i = 0; i < 3; ++i) honest.round(quiet);

    // From here no file of the relay can be written past its first byte: every write fails with
    // EFBIG, as on a full disk.
    rlimit tiny{1, RLIM_INFINITY};
    ASSERT_EQ(prlimit(relay.pid(), RLIMIT_FSIZE, &tiny, nullptr), 0);

    Connection connection(relay.port(), relay.caFile());
    for (int i = 0; i < 5; ++i) {
        Answer read =
            connection.send(signedRequest(honest.device(), http::verb::get, "/v1/groups"));
        EXPECT_EQ(read.status, 200) << read.body;
        Answer write = connection.send(signedRequest(honest.device(), http::verb::post,
                                                     "/v1/devices", RelayHarness::deviceBody()));
        ASSERT_EQ(write.status, 507) << write.body;
        EXPECT_EQ(write.code(), "insufficient_storage");
        EXPECT_EQ(write.json()["error"]["retryAfterSeconds"], 60);
        EXPECT_EQ(write.headers["Retry-After"], "60");
    }
    // The replay guard in memory still knows the nonces it could not store.
    const Request once = signedRequest(honest.device(), http::verb::get, "/v1/groups");
    EXPECT_EQ(connection.send(once).status, 200);
    Answer again = connection.send(once);
    EXPECT_EQ(again.status, 401);
    EXPECT_EQ(again.code(), "replayed_request");
    ASSERT_TRUE(relay.running());

    // Room again: writes are stored at once.
    rlimit room{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(prlimit(relay.pid(), RLIMIT_FSIZE, &room, nullptr), 0);
    std::vector<double> after;
    honest.round(after);
}

}  // namespace
}  // namespace lumavine::relay::test
