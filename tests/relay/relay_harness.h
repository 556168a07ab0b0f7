// A quillbay-relay running in-process on a free loopback port with real TLS and a fresh data
// folder, a frozen wall clock the test moves by hand, and a small blocking HTTPS/WSS client
// (Beast + OpenSSL) that signs requests the way devices do.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/json_util.h"
#include "app/core/uuid.h"
#include "relay/data_folder.h"
#include "relay/relay_config.h"
#include "relay/relay_server.h"
#include "support/test_support.h"

namespace lumavine::relay::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

struct Answer {
    int status = 0;
    std::string body;
    http::fields headers;

    Json json() const { return parseJson(body); }
    std::string code() const { return json()["error"]["code"].get<std::string>(); }
};

// A device identity that signs requests, and the knobs to sign them wrongly.
struct Signing {
    std::optional<std::int64_t> timestamp;  // default: the harness clock
    std::string nonce;                      // default: a fresh random one
    std::string clientBuild = "12";
    std::string protocolVersion = "2";
    std::string privacyEpoch = "2";
    std::optional<std::string> accessCode;
    std::optional<std::string> signedTarget;  // sign another target than the one sent
    std::optional<std::string> signedBody;    // sign another body than the one sent
};

struct Device {
    Bytes seed = crypto::randomBytes(32);
    Bytes publicKey = crypto::ed25519PublicKey(seed);
    std::string key = b64(publicKey);
    std::string deviceId = b64(crypto::sha256(publicKey));

    // The device of a given signing seed (another program's, for requests in its name).
    static Device withSeed(Bytes seed) {
        Device d;
        d.publicKey = crypto::ed25519PublicKey(seed);
        d.key = b64(d.publicKey);
        d.deviceId = b64(crypto::sha256(d.publicKey));
        d.seed = std::move(seed);
        return d;
    }

    // The canonical text, written out here line by line rather than taken from the code under
    // test, so that both sides are checked against the rule itself.
    void sign(http::fields& headers, std::string_view method, std::string_view target,
              std::string_view body, std::int64_t now, const Signing& s = {}) const {
        std::string timestamp = std::to_string(s.timestamp.value_or(now));
        std::string nonce = s.nonce.empty() ? uuidV4() : s.nonce;
        std::string text = "quillbay-request-v2\n" + std::string(method) + "\n" +
                           s.signedTarget.value_or(std::string(target)) + "\n" + timestamp + "\n" +
                           nonce + "\n" +
                           b64(crypto::sha256(s.signedBody.value_or(std::string(body)))) + "\n" +
                           s.clientBuild + "\n" + s.protocolVersion + "\n" + s.privacyEpoch;
        headers.set("Content-Type", "application/json");
        headers.set("X-Device-Key", key);
        headers.set("X-Timestamp", timestamp);
        headers.set("X-Nonce", nonce);
        headers.set("X-Client-Build", s.clientBuild);
        headers.set("X-Protocol-Version", s.protocolVersion);
        headers.set("X-Privacy-Epoch", s.privacyEpoch);
        headers.set("X-Signature", b64(crypto::ed25519Sign(seed, crypto::view(text))));
        if (s.accessCode) headers.set("X-Registration-Code", *s.accessCode);
    }
};

// One keep-alive TLS connection, verified against the relay's CA for `host` (a DNS name or an
// IP address), from the loopback address `from` when one is given. Reads give up after 10 s, so
// a test never hangs.
class Connection {
public:
    Connection(std::uint16_t port, const std::filesystem::path& caFile,
               const std::string& host = "localhost", const std::string& from = "")
        : tls_(makeContext(caFile)), stream_(io_, tls_) {
        SSL* ssl = stream_.native_handle();
        boost::system::error_code ec;
        auto ip = asio::ip::make_address(host, ec);
        if (ec) {
            SSL_set_tlsext_host_name(ssl, host.c_str());
            SSL_set1_host(ssl, host.c_str());
        } else {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ip.to_string().c_str());
        }
        auto& socket = beast::get_lowest_layer(stream_).socket();
        if (!from.empty()) {
            socket.open(asio::ip::tcp::v4());
            socket.bind({asio::ip::make_address(from), 0});
        }
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
        timeval timeout{10, 0};
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        stream_.handshake(ssl::stream_base::client);
    }

    Answer send(Request request) {
        request.set(http::field::host, "localhost");
        request.prepare_payload();
        http::write(stream_, request);
        return receive();
    }

    void writeRaw(std::string_view bytes) {
        asio::write(stream_, asio::buffer(bytes.data(), bytes.size()));
    }

    Answer receive() {
        Response response;
        http::read(stream_, buffer_, response);
        return Answer{static_cast<int>(response.result_int()), response.body(), response.base()};
    }

    // The answer to a HEAD request: a head, and no body whatever its Content-Length says.
    Answer receiveHead() {
        http::response_parser<http::string_body> parser;
        parser.skip(true);
        http::read(stream_, buffer_, parser);
        Response response = parser.release();
        return Answer{static_cast<int>(response.result_int()), response.body(), response.base()};
    }

    // True when the server has closed the connection (end of stream or reset).
    bool closedByServer() {
        char byte;
        boost::system::error_code ec;
        stream_.read_some(asio::buffer(&byte, 1), ec);
        return ec == asio::error::eof || ec == ssl::error::stream_truncated ||
               ec == asio::error::connection_reset;
    }

    beast::ssl_stream<beast::tcp_stream>& stream() { return stream_; }
    // The loop of the stream, for asynchronous operations that a test bounds in time.
    asio::io_context& io() { return io_; }

private:
    static ssl::context makeContext(const std::filesystem::path& caFile) {
        ssl::context tls(ssl::context::tls_client);
        tls.load_verify_file(caFile.string());
        tls.set_verify_mode(ssl::verify_peer);
        return tls;
    }

    asio::io_context io_;
    ssl::context tls_;
    beast::ssl_stream<beast::tcp_stream> stream_;
    beast::flat_buffer buffer_;
};

class RelayHarness {
public:
    // `adjust` changes the default settings before the server starts; `startMs` sets the clock.
    explicit RelayHarness(const std::function<void(RelayConfig&)>& adjust = {},
                          std::optional<std::int64_t> startMs = {})
        : folder(dir.path() / "relay") {
        auto report = folder.initialize();
        policyPublicKey = unb64(report.policyPublicKey);
        RelayConfig config = RelayConfig::load(folder.configFile());
        config.listen = ListenAddress::parse("127.0.0.1:0");
        config.threads = 2;
        if (adjust) adjust(config);
        config_ = config;
        clock_->store(startMs.value_or(systemWallClock()));
        server = makeServer();
    }

    void start() { server->start(); }

    // Another server over the same folder, with the same settings and clock.
    std::unique_ptr<RelayServer> makeServer() const {
        auto clock = clock_;
        return std::make_unique<RelayServer>(config_, folder, [clock] { return clock->load(); });
    }

    // Stops the server and starts a new one over the same folder (on another port).
    void restart() {
        server->stop();
        server = makeServer();
        server->start();
    }

    std::int64_t now() const { return clock_->load(); }
    void advance(std::int64_t ms) { clock_->fetch_add(ms); }

    Connection connect(const std::string& host = "localhost", const std::string& from = "") {
        return Connection(server->port(), folder.caCertificateFile(), host, from);
    }

    Request signedRequest(const Device& device, http::verb method, const std::string& target,
                          const std::string& body = "", const Signing& s = {}) const {
        Request request{method, target, 11};
        device.sign(request, http::to_string(method), target, body, now(), s);
        request.body() = body;
        return request;
    }

    // One request on a fresh connection.
    Answer send(Request request) { return connect().send(std::move(request)); }

    static std::string deviceBody(const std::string& name = "临时·ABCDEF") {
        return compactJson(
            Json{{"displayName", name}, {"encryptionPublicKey", b64(crypto::randomBytes(32))}});
    }

    lumavine::test::TempDir dir;
    DataFolder folder;
    Bytes policyPublicKey;
    std::unique_ptr<RelayServer> server;

private:
    RelayConfig config_;
    std::shared_ptr<std::atomic<std::int64_t>> clock_ =
        std::make_shared<std::atomic<std::int64_t>>();
};

// Checks a signed wire object {"payload", "signature"} with the policy key and returns the
// decoded payload object.
inline Json verifiedPayload(const Json& wire, std::string_view label, const Bytes& publicKey) {
    std::string payload = wire.at("payload").get<std::string>();
    std::string signature = wire.at("signature").get<std::string>();
    if (!isCanonicalB64(signature, 64)) throw std::runtime_error("signature is not canonical");
    std::string message = std::string(label) + "\n" + payload;
    if (!crypto::ed25519Verify(publicKey, crypto::view(message), unb64(signature))) {
        throw std::runtime_error("signature does not verify");
    }
    Bytes decoded = unb64(payload);
    if (b64(decoded) != payload) throw std::runtime_error("payload is not canonical");
    return parseJson(toString(decoded));
}

}  // namespace lumavine::relay::test
