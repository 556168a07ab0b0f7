// Fixtures of the tests of the relay's group routes: a running relay with helpers that send the
// group requests as devices do, devices with the identities that wrap and unwrap group keys, a
// group of two such devices that post envelopes, the devices its routes refuse, and a member socket
// of a group.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/core/crypto_service.h"
#include "app/core/encryption_identity.h"
#include "app/core/envelope.h"
#include "app/core/identity.h"
#include "relay_harness.h"

namespace lumavine::relay::test {

// A relay with helpers that send signed JSON requests on one kept-alive connection per call.
struct GroupRelay : RelayHarness {
    explicit GroupRelay(const std::function<void(RelayConfig&)>& adjust = {})
        : RelayHarness(adjust) {
        start();
    }

    Answer call(const Device& device, http::verb method, const std::string& target,
                const Json& body = nullptr, const Signing& s = {}) {
        std::string text = body.is_null() ? std::string() : compactJson(body);
        return send(signedRequest(device, method, target, text, s));
    }

    // Registers the device with a fresh encryption key (or `encryptionKey`); returns the key.
    std::string enroll(const Device& device, std::string encryptionKey = "",
                       const Signing& s = {}) {
        if (encryptionKey.empty()) encryptionKey = b64(crypto::randomBytes(32));
        Answer a = call(device, http::verb::post, "/v1/devices",
                        Json{{"displayName", "设备"}, {"encryptionPublicKey", encryptionKey}}, s);
        EXPECT_EQ(a.status, 200) << a.body;
        return encryptionKey;
    }

    Answer create(const Device& owner, const std::string& groupId,
                  const std::string& name = "周末") {
        return call(owner, http::verb::post, "/v1/groups",
                    Json{{"groupId", groupId}, {"name", name}});
    }

    // A registered owner's new group; returns its id.
    std::string newGroup(const Device& owner) {
        std::string id = uuidV4();
        Answer a = create(owner, id);
        EXPECT_EQ(a.status, 200) << a.body;
        return id;
    }

    // Registers an invite of `groupId` for `secret` (32 bytes); fields of `overrides` replace the
    // defaults (a day of validity, 49 uses, key epoch 1).
    Answer invite(const Device& owner, const std::string& groupId, const std::string& inviteId,
                  const Bytes& secret, const Json& overrides = Json::object()) {
        Json body{{"inviteId", inviteId},
                  {"secretHash", b64(crypto::sha256(secret))},
                  {"expiresAt", now() + 86400000},
                  {"maxUses", 49},
                  {"keyEpoch", 1}};
        for (const auto& [key, value] : overrides.items()) body[key] = value;
        return call(owner, http::verb::post, "/v1/groups/" + groupId + "/invites", body);
    }

    Answer join(const Device& device, const std::string& groupId, const std::string& inviteId,
                const Bytes& secret, std::int64_t keyEpoch = 1) {
        return call(device, http::verb::post, "/v1/groups/" + groupId + "/join",
                    Json{{"inviteId", inviteId}, {"secret", b64(secret)}, {"keyEpoch", keyEpoch}});
    }

    // A registered device that joined `groupId` with a fresh invite of `owner`.
    Device member(const Device& owner, const std::string& groupId, std::int64_t keyEpoch = 1) {
        Device device;
        enroll(device);
        Bytes secret = crypto::randomBytes(32);
        std::string inviteId = uuidV4();
        EXPECT_EQ(invite(owner, groupId, inviteId, secret, {{"keyEpoch", keyEpoch}}).status, 200);
        Answer a = join(device, groupId, inviteId, secret, keyEpoch);
        EXPECT_EQ(a.status, 200) << a.body;
        return device;
    }

    Json group(const Device& device, const std::string& groupId) {
        Answer a = call(device, http::verb::get, "/v1/groups/" + groupId);
        EXPECT_EQ(a.status, 200) << a.body;
        return a.json();
    }
};

// Devices with the identities that wrap and unwrap group keys.
struct KeyedDevice {
    Device device;
    CryptoService crypto;
    Identity identity = Identity::fromSeed(SecretBytes(device.seed));
    EncryptionIdentity encryption = crypto.encryptionIdentity();

    // The wrapped-key map of `key` for `recipient`, signed by this device.
    Json wrapFor(const std::string& groupId, const Bytes& key, std::int64_t epoch,
                 const KeyedDevice& recipient) const {
        return crypto
            .wrapGroupKey(groupId, key, epoch, recipient.device.deviceId,
                          recipient.encryption.encryptionPublicKey(), identity)
            .toJson();
    }
};

// A group of an owner and one member, both registered with their encryption keys and holding
// the key of epoch 1, on a running relay.
struct ChatGroup {
    GroupRelay relay;
    KeyedDevice owner, member;
    std::string id;
    Bytes key = crypto::randomBytes(32);

    explicit ChatGroup(const std::function<void(RelayConfig&)>& adjust = {}) : relay(adjust) {
        relay.enroll(owner.device, owner.encryption.encryptionPublicKey());
        id = relay.newGroup(owner.device);
        join(member);
    }

    // Registers `device` and makes it a member with a fresh invite of the owner.
    void join(const KeyedDevice& device) {
        relay.enroll(device.device, device.encryption.encryptionPublicKey());
        Bytes secret = crypto::randomBytes(32);
        std::string inviteId = uuidV4();
        std::int64_t epoch = relay.group(owner.device, id)["keyEpoch"].get<std::int64_t>();
        EXPECT_EQ(relay.invite(owner.device, id, inviteId, secret, {{"keyEpoch", epoch}}).status,
                  200);
        Answer a = relay.join(device.device, id, inviteId, secret, epoch);
        EXPECT_EQ(a.status, 200) << a.body;
    }

    Envelope envelope(const KeyedDevice& from, const std::string& text = "你好",
                      std::int64_t epoch = 1) const {
        return from.crypto.encrypt(id, key, from.identity, epoch, uuidV4(), std::nullopt,
                                   "临时·ABCDEF", text);
    }

    std::string path(const std::string& tail) const { return "/v1/groups/" + id + tail; }

    Answer post(const KeyedDevice& from, const Json& body) {
        return relay.call(from.device, http::verb::post, path("/messages"), body);
    }
    Answer post(const KeyedDevice& from, const Envelope& e) { return post(from, e.toJson()); }
    Answer page(const KeyedDevice& device, const std::string& query) {
        return relay.call(device.device, http::verb::get, path("/messages?" + query));
    }
    Answer ack(const KeyedDevice& device, const Json& body) {
        return relay.call(device.device, http::verb::post, path("/ack"), body);
    }
    Answer leave(const KeyedDevice& device, const std::string& leaveId) {
        return relay.call(device.device, http::verb::post, path("/leave"),
                          Json{{"leaveId", leaveId}});
    }
    Answer rekey(const Json& wrappedKeys) {
        Json record = relay.group(owner.device, id);
        return relay.call(owner.device, http::verb::post, path("/rekey"),
                          Json{{"rotationId", uuidV4()},
                               {"expectedKeyEpoch", record["keyEpoch"]},
                               {"wrappedKeys", wrappedKeys}});
    }
};

// The devices a group's routes refuse, each with the answer it gets: a registered stranger, a
// group that does not exist, and a member that left (`left` is its leave's answer).
struct Outsiders {
    struct Case {
        const char* name;
        const Device* device;
        std::string groupId;
        int status;
        const char* code;
    };

    KeyedDevice leaver;
    Device stranger;
    Answer left;
    std::vector<Case> cases;

    explicit Outsiders(ChatGroup& g) {
        g.join(leaver);
        left = g.leave(leaver, uuidV4());
        g.relay.enroll(stranger);
        cases = {
            {"a registered stranger", &stranger, g.id, 404, "group_not_found"},
            {"a group that does not exist", &g.owner.device, uuidV4(), 404, "group_not_found"},
            {"a device that left", &leaver.device, g.id, 403, "group_left"},
        };
    }
};

// A frame that a member socket refuses, and the code the relay closes the socket with.
struct RefusedFrame {
    const char* name;
    std::string frame;
    bool binary;
    websocket::close_code code;
};

// One member socket of a group, ".../watch" or ".../socket" (`tail`), opened with the device's
// signed headers over a connection of its own. Every read gives up after 10 s. `relay` is a
// GroupRelay, or any relay a test runs that gives a `connect()` and its time `now()`.
class GroupSocket {
public:
    template <class Relay>
    GroupSocket(Relay& relay, const Device& device, const std::string& groupId,
                const std::string& tail, const Signing& signing = {})
        : connection_(relay.connect()), ws_(std::move(connection_.stream())) {
        const std::string target = "/v1/groups/" + groupId + tail;
        ws_.set_option(websocket::stream_base::decorator(
            [device, target, signing, now = relay.now()](websocket::request_type& r) {
                device.sign(r, "GET", target, "", now, signing);
            }));
        websocket::response_type response;
        boost::system::error_code ec;
        ws_.handshake(response, "localhost", target, ec);
        status = static_cast<int>(response.result_int());
        refusal = response.body();
    }

    // The next frame; null when none came within 10 s.
    Json next() {
        beast::flat_buffer buffer;
        auto ec = bounded([&](auto done) { ws_.async_read(buffer, done); });
        if (ec) {
            ADD_FAILURE() << "no frame: " << ec.message();
            return nullptr;
        }
        EXPECT_TRUE(ws_.got_text());
        return parseJson(beast::buffers_to_string(buffer.data()));
    }
    void send(const std::string& text, bool binary = false) {
        ws_.text(!binary);
        ws_.write(asio::buffer(text));
    }
    // A text frame; false when it could not be written (the relay ended the socket).
    bool trySend(const std::string& text) {
        boost::system::error_code ec;
        ws_.text(true);
        ws_.write(asio::buffer(text), ec);
        return !ec;
    }
    // Reads until the relay closes the socket; its close code and reason.
    websocket::close_reason closed() {
        boost::system::error_code ec;
        const std::optional<websocket::close_reason> reason = ended(8, &ec);
        if (!reason) {
            ADD_FAILURE() << "the socket stayed open";
            return {};
        }
        EXPECT_EQ(ec, websocket::error::closed) << ec.message();
        return *reason;
    }
    // Reads at most `frames` frames until the relay ends the socket, with a close frame or by
    // cutting the connection (`error` tells which); the close reason (code 0 when cut), none when
    // the socket stayed open.
    std::optional<websocket::close_reason> ended(int frames,
                                                 boost::system::error_code* error = nullptr) {
        for (int i = 0; i < frames; ++i) {
            beast::flat_buffer buffer;
            auto ec = bounded([&](auto done) { ws_.async_read(buffer, done); });
            if (ec == asio::error::timed_out) return std::nullopt;
            if (ec) {
                if (error) *error = ec;
                return ws_.reason();
            }
        }
        return std::nullopt;
    }
    void close() { ws_.close(websocket::close_code::normal); }
    // The socket's descriptor, to set or poll it from the outside.
    int fd() { return beast::get_lowest_layer(ws_).socket().native_handle(); }

    int status = 0;
    std::string refusal;  // the body of a refused opening

private:
    // Runs one asynchronous operation of the socket, started by `start` with its completion
    // handler, for at most 10 s; a socket that stays silent longer is cut.
    template <class Start>
    boost::system::error_code bounded(Start start) {
        std::optional<boost::system::error_code> result;
        start([&result](boost::system::error_code ec, auto&&...) { result = ec; });
        asio::io_context& io = connection_.io();
        io.restart();
        io.run_for(std::chrono::seconds(10));
        if (result) return *result;
        beast::get_lowest_layer(ws_).close();
        io.restart();
        io.run();
        return asio::error::timed_out;
    }

    Connection connection_;
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
};

}  // namespace lumavine::relay::test
