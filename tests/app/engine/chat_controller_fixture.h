// Shared set-up of the chat engine's tests: an engine on virtual time, a temporary database with
// its vault answered in memory, host notifications that record what they are asked, a network
// monitor and lifecycle the test drives, and a loopback relay that serves signed policies,
// devices, group lists, group records, keys, leave confirmations, participation tickets and the
// open group's session socket, with per-route answers and held (unanswered) routes.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/async/completer.h"
#include "app/async/event_loop.h"
#include "app/async/shared_task.h"
#include "app/async/virtual_clock.h"
#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/participation_ticket.h"
#include "app/core/uuid.h"
#include "app/engine/chat_controller.h"
#include "app/net/service_transport.h"
#include "app/secrets/mac_secret_vault_platform.h"
#include "channels/in_process_messenger.h"
#include "support/async_test_support.h"
#include "support/direct_api.h"
#include "support/fake_notification_host.h"
#include "support/in_memory_legacy_storage.h"
#include "support/in_memory_vault_host.h"
#include "support/loopback_http_server.h"
#include "support/loopback_watch_server.h"
#include "support/policy_signer.h"
#include "support/test_support.h"
#include "support/tracking_clock.h"

namespace lumavine::test {

inline constexpr const char* kRelayServer = "https://relay.test";
inline constexpr const char* kAccessCode = "access-7f3a";

// A network-path source the test speaks for.
class FakeNetworkMonitor final : public NetworkMonitor {
public:
    QCoro::Task<void> listen(NetworkPathListener listener) override {
        listener_ = std::move(listener);
        listens += 1;
        co_return;
    }
    QCoro::Task<void> cancel() override {
        listener_ = {};
        cancels += 1;
        co_return;
    }
    void send(bool available) {
        if (listener_.onChange) listener_.onChange(NetworkPathChange{available});
    }

    int listens = 0;
    int cancels = 0;

private:
    NetworkPathListener listener_;
};

// The relay on loopback. Routes are named "METHOD /path" (with the query, if any); `answers`
// replaces a route's answer, `hold` keeps its requests unanswered (their responders gather in
// `held`). Each group's stored envelopes (`stored`, entries with "seq" and "storedAt") are served
// by GET .../messages?after=&limit= in pages; `pages` may answer those instead; POST .../ack
// records its "seq" in `acks`. A posted envelope is stored with the next sequence number (the same
// message id posted again gets its first answer); `refuseMessage` may answer a post instead.
// With `watchVersion` set the group list carries it, and each group's watch socket answers its
// opening and every poll with the group's record, its presence and a lease of 15 minutes
// (`answerWatches` off: no answers); a group no longer listed ends its watch with "group_left".
// PUT .../media/<id> keeps the clip in `media` and echoes it, unless `refuseMedia` answers.
// GET .../participation of a listed group answers a registered device (POST /v1/devices) with its
// ticket for the group's key epoch, signed with the policy key and carrying the current policy,
// as the relay does; POST /v1/ice names no servers. The session socket ".../socket" announces the
// device that opened it as the group's only peer.
class FakeRelay {
public:
    using Request = LoopbackHttpServer::Request;
    using Respond = LoopbackHttpServer::Respond;

    explicit FakeRelay(VirtualClock& clock) : clock_(clock) {
        http.onRequest = [this](const Request& r, Respond respond) {
            answer(r, std::move(respond));
        };
        watches.onOpen = [this](LoopbackWatchServer::Connection& c) {
            if (isSession(c)) {
                const std::string key = c.socket->request().rawHeader("X-Device-Key").toStdString();
                c.send(Json{{"type", "peers"}, {"peers", Json::array({deviceIdOf(key)})}});
                return;
            }
            if (answerWatches) c.send(watchState(c.groupId, 0));
        };
        watches.onFrame = [this](LoopbackWatchServer::Connection& c, const Json& frame) {
            if (isSession(c)) return;  // signals to nobody: the group has no other peer
            if (answerWatches && frame.is_object() && frame.value("type", "") == "watch_poll") {
                c.send(watchState(c.groupId, frame.value("requestId", std::int64_t{-1})));
            }
        };
    }

    // The frame a watch of `groupId` gets for request `requestId`.
    Json watchState(const std::string& groupId, std::int64_t requestId) const {
        for (const Json& g : groups) {
            if (g["groupId"] != groupId) continue;
            Json summary = g;
            summary["onlineCount"] = 2;
            summary["presenceTtlMs"] = 60'000;
            summary["presenceObservedAt"] = clock_.nowMs();
            return Json{{"type", "watch_state"},
                        {"requestId", requestId},
                        {"expiresAt", clock_.nowMs() + 900'000},
                        {"group", summary}};
        }
        return Json{{"type", "group_left"}};
    }
    // Tells every open watch of the group that something changed.
    void announce(const std::string& groupId) {
        for (LoopbackWatchServer::Connection* c : watches.open(groupId)) {
            if (!isSession(*c)) c->send(Json{{"type", "watch_changed"}});
        }
    }

    // The policy served: build 12, protocol 2, privacy 2, revision 7, issued now for 10 minutes,
    // unless `policy` says otherwise (its times are then taken from the clock as well).
    ClientPolicy currentPolicy() const {
        ClientPolicy p = PolicySigner::policyAt(clock_.nowMs());
        if (policy) {
            const std::int64_t window = policy->expiresAt - policy->issuedAt;
            p = *policy;
            p.issuedAt = clock_.nowMs();
            p.expiresAt = p.issuedAt + (window > 0 ? window : 600000);
        }
        return p;
    }

    int count(const std::string& route) const {
        int n = 0;
        for (const Request& r : http.requests()) n += routeOf(r) == route ? 1 : 0;
        return n;
    }

    // Answers every held request of `route` with (status, body) and stops holding it.
    void release(const std::string& route, int status = 200, QByteArray body = "{}") {
        for (Held& h : takeHeld(route)) h.respond(status, body);
    }
    // Answers every held request of `route` as if it had not been held, and stops holding it.
    void resume(const std::string& route) {
        for (Held& h : takeHeld(route)) answer(h.request, std::move(h.respond));
    }
    int heldCount(const std::string& route) const {
        return static_cast<int>(std::count_if(held.begin(), held.end(),
                                              [&](const Held& h) { return h.route == route; }));
    }

    static Json errorBody(const std::string& code, const std::string& message) {
        return Json{{"error", {{"code", code}, {"message", message}}}};
    }
    // The status and body of an answer given in place of the relay's own.
    using Refusal = std::optional<std::pair<int, QByteArray>>;
    // The relay's refusal: its JSON error body.
    static Refusal refusal(int status, const std::string& code, const std::string& message) {
        return std::pair(status, text(errorBody(code, message)));
    }

    // The message ids stored for a group, in sequence order.
    std::vector<std::string> storedIds(const std::string& groupId) const {
        std::vector<std::string> ids;
        if (auto it = stored.find(groupId); it != stored.end()) {
            for (const Json& m : it->second) ids.push_back(m["messageId"].get<std::string>());
        }
        return ids;
    }
    // The envelope of a stored entry, as it was posted.
    Json storedEnvelope(const std::string& groupId, std::size_t index) const {
        Json envelope = stored.at(groupId).at(index);
        envelope.erase("seq");
        envelope.erase("storedAt");
        return envelope;
    }

    LoopbackHttpServer http;
    LoopbackWatchServer watches{http};
    std::optional<int> watchVersion;
    bool answerWatches = true;
    PolicySigner signer;
    // When it gives an answer for a posted envelope, that answer is sent and nothing is stored.
    std::function<Refusal(const Json& envelope)> refuseMessage;
    std::optional<ClientPolicy> policy;
    // Group records (the summary and the record of GET /v1/groups/<id> alike).
    std::vector<Json> groups;
    // The member list of every group record.
    Json members = Json::array();
    std::map<std::string, std::pair<int, Json>> answers;
    std::set<std::string> hold;
    struct Held {
        std::string route;
        Request request;
        Respond respond;
    };
    std::vector<Held> held;
    // Group id → stored entries in sequence order.
    std::map<std::string, std::vector<Json>> stored;
    // When set, answers every page request: group id, cursor, limit → reply.
    std::function<Json(const std::string&, std::int64_t, std::int64_t)> pages;
    // Group id → acknowledged sequence numbers, in order.
    std::map<std::string, std::vector<std::int64_t>> acks;
    // Media id → the upload's body, and an answer given instead of storing an upload.
    std::map<std::string, Json> media;
    std::function<Refusal(const std::string& mediaId)> refuseMedia;
    // The encryption key each device registered, by its signing key.
    std::map<std::string, std::string> registered;

    // The stored page after `after`: at most `limit` entries, the next cursor and whether more
    // follow.
    Json page(const std::string& groupId, std::int64_t after, std::int64_t limit) const {
        Json list = Json::array();
        std::int64_t next = after;
        bool more = false;
        if (auto it = stored.find(groupId); it != stored.end()) {
            for (const Json& entry : it->second) {
                const std::int64_t seq = entry.value("seq", std::int64_t{0});
                if (seq <= after) continue;
                if (static_cast<std::int64_t>(list.size()) == limit) {
                    more = true;
                    break;
                }
                list.push_back(entry);
                next = seq;
            }
        }
        return Json{{"messages", list}, {"nextCursor", next}, {"hasMore", more}};
    }

private:
    static std::string routeOf(const Request& r) {
        return r.method.toStdString() + " " + r.target.toStdString();
    }
    // The group id of a "POST /v1/groups/<id>/leave".
    static std::optional<std::string> leavingGroup(const Request& r) {
        const QByteArray prefix = "/v1/groups/";
        const QByteArray suffix = "/leave";
        if (r.method != "POST" || !r.target.startsWith(prefix) || !r.target.endsWith(suffix)) {
            return std::nullopt;
        }
        const QByteArray id =
            r.target.mid(prefix.size(), r.target.size() - prefix.size() - suffix.size());
        return QByteArray::fromPercentEncoding(id).toStdString();
    }
    static QByteArray text(const Json& value) {
        return QByteArray::fromStdString(compactJson(value));
    }
    // Takes the held requests of `route` out and stops holding it.
    std::vector<Held> takeHeld(const std::string& route) {
        hold.erase(route);
        std::vector<Held> taken;
        std::vector<Held> kept;
        for (Held& h : held) (h.route == route ? taken : kept).push_back(std::move(h));
        held = std::move(kept);
        return taken;
    }
    static bool isSession(const LoopbackWatchServer::Connection& c) {
        return !c.groupId.empty() && c.path.ends_with("/socket");
    }
    static std::string deviceIdOf(const std::string& signingKey) {
        return b64(crypto::sha256(unb64(signingKey)));
    }
    // A header of the request, empty when it has none.
    static std::string header(const Request& r, const QByteArray& name) {
        for (const QByteArray& line : r.head.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0) {
                return line.mid(colon + 1).trimmed().toStdString();
            }
        }
        return "";
    }

    // The ticket of the signing device for group record `g`, or the relay's refusal.
    void answerParticipation(const Request& r, const Json& g, const Respond& respond) const {
        const std::string key = header(r, "X-Device-Key");
        const auto it = registered.find(key);
        if (it == registered.end()) {
            respond(403, text(errorBody("device_not_registered", "device not registered")));
            return;
        }
        const TicketClaims claims{g["groupId"].get<std::string>(),
                                  deviceIdOf(key),
                                  key,
                                  it->second,
                                  std::stoll(header(r, "X-Client-Build")),
                                  g["keyEpoch"].get<std::int64_t>(),
                                  currentPolicy()};
        respond(200, text(ParticipationTicket::sign(claims, signer.seed).toJson()));
    }

    void answer(const Request& r, Respond respond) {
        const std::string route = routeOf(r);
        if (route == "POST /v1/devices") {
            const Json body = parseJson(r.body.toStdString());
            registered[header(r, "X-Device-Key")] = body.value("encryptionPublicKey", "");
        }
        if (hold.contains(route)) {
            held.push_back(Held{route, r, std::move(respond)});
            return;
        }
        if (auto it = answers.find(route); it != answers.end()) {
            respond(it->second.first, text(it->second.second));
            return;
        }
        if (route == "GET /client-policy") {
            respond(200, text(SignedPolicy::sign(currentPolicy(), signer.seed).toJson()));
            return;
        }
        if (route == "POST /v1/ice") {
            respond(200, text(Json{{"iceServers", Json::array()},
                                   {"relayConfigured", false},
                                   {"expiresAt", clock_.nowMs() + 3'600'000}}));
            return;
        }
        if (route == "GET /health") {
            respond(200, R"({"ok":true,"version":1})");
            return;
        }
        if (route == "GET /v1/groups") {
            Json list{{"groups", groups}};
            if (watchVersion) list["watchVersion"] = *watchVersion;
            respond(200, text(list));
            return;
        }
        if (const std::optional<std::string> groupId = leavingGroup(r)) {
            // Confirms the departure the request names.
            const Json body = parseJson(r.body.toStdString());
            respond(200, text(Json{{"left", true},
                                   {"leaveId", body.value("leaveId", "")},
                                   {"groupId", *groupId}}));
            return;
        }
        if (answerMessages(r, route, respond)) return;
        if (answerMedia(r, respond)) return;
        for (const Json& g : groups) {
            const std::string path = ApiClient::groupPath(g["groupId"].get<std::string>());
            if (route == "GET " + path) {
                Json record = g;
                record["members"] = members;
                respond(200, text(record));
                return;
            }
            if (route == "GET " + path + "/participation") {
                answerParticipation(r, g, respond);
                return;
            }
            if (route == "GET " + path + "/keys") {
                respond(200, text(Json{{"keyEpoch", g["keyEpoch"]}}));
                return;
            }
            if (route == "POST " + path + "/messages") {
                postMessage(g["groupId"].get<std::string>(), r, std::move(respond));
                return;
            }
        }
        respond(200, "{}");
    }

    // GET /v1/groups/<id>/messages?after=<n>&limit=<n> and POST /v1/groups/<id>/ack.
    bool answerMessages(const Request& r, const std::string& route, Respond& respond) {
        const QUrl url(QString::fromUtf8(r.target));
        const QStringList parts = url.path().split('/');
        if (parts.size() != 5 || parts[1] != "v1" || parts[2] != "groups") return false;
        const std::string groupId = parts[3].toStdString();
        if (route.starts_with("GET ") && parts[4] == "messages") {
            const QUrlQuery query(url);
            const std::int64_t after = query.queryItemValue("after").toLongLong();
            const std::int64_t limit = query.queryItemValue("limit").toLongLong();
            respond(200, text(pages ? pages(groupId, after, limit) : page(groupId, after, limit)));
            return true;
        }
        if (route.starts_with("POST ") && parts[4] == "ack") {
            const Json body = parseJson(r.body.toStdString());
            acks[groupId].push_back(body.at("seq").get<std::int64_t>());
            respond(200, R"({"ok":true})");
            return true;
        }
        return false;
    }

    // PUT /v1/groups/<id>/media/<mediaId>.
    bool answerMedia(const Request& r, const Respond& respond) {
        const QStringList parts = QString::fromUtf8(r.target).split('/');
        if (r.method != "PUT" || parts.size() != 6 || parts[4] != "media") return false;
        const std::string mediaId = parts[5].toStdString();
        if (refuseMedia) {
            if (auto refusal = refuseMedia(mediaId)) {
                respond(refusal->first, refusal->second);
                return true;
            }
        }
        const Json body = parseJson(r.body.toStdString());
        media[mediaId] = body;
        const Bytes file = unb64(body.at("ciphertext").get<std::string>());
        respond(200, text(Json{{"v", 1},
                               {"mediaId", mediaId},
                               {"size", file.size()},
                               {"sha256", body.at("sha256")}}));
        return true;
    }

    void postMessage(const std::string& groupId, const Request& r, const Respond& respond) {
        const Json envelope = parseJson(r.body.toStdString());
        if (refuseMessage) {
            if (auto refusal = refuseMessage(envelope)) {
                respond(refusal->first, refusal->second);
                return;
            }
        }
        std::vector<Json>& messages = stored[groupId];
        std::int64_t last = 0;
        for (const Json& m : messages) {
            if (m["messageId"] == envelope["messageId"]) {
                respond(200, text(Json{{"seq", m["seq"]}, {"storedAt", m["storedAt"]}}));
                return;
            }
            last = std::max(last, m.value("seq", std::int64_t{0}));
        }
        Json added = envelope;
        added["seq"] = last + 1;
        added["storedAt"] = clock_.nowMs();
        messages.push_back(added);
        respond(200, text(Json{{"seq", added["seq"]}, {"storedAt", added["storedAt"]}}));
    }

    VirtualClock& clock_;
};

// A relay group record.
inline Json groupRecord(const std::string& groupId, std::int64_t createdAt, std::string ownerId,
                        std::int64_t keyEpoch = 1) {
    return Json{{"groupId", groupId},
                {"name", "Group " + groupId},
                {"ownerId", ownerId},
                {"createdAt", createdAt},
                {"lastSeq", 0},
                {"keyEpoch", keyEpoch},
                {"protocolVersion", 2},
                {"privacyEpoch", 2},
                {"minClientBuild", 12},
                {"rekeyRequired", false},
                {"membershipRevision", 1},
                {"joinedAt", 0},
                {"historySince", 0}};
}

// A group of the relay as this device stores it.
inline Group localGroup(const std::string& groupId, std::int64_t createdAt = 1000) {
    return Group::fromJson(groupRecord(groupId, createdAt, "owner-device"), kRelayServer);
}

// Waits (on real time, for the loopback relay) until `done` holds.
inline bool waitFor(const std::function<bool()>& done) {
    return runEventLoopUntil(done);
}

// Runs a task of the engine to its end.
template <typename T>
SharedTask<T> finish(QCoro::Task<T> task) {
    SharedTask<T> shared(std::move(task));
    EXPECT_TRUE(waitFor([&] { return shared.isDone(); }));
    return shared;
}
template <typename T>
SharedTask<T> finish(SharedTask<T> shared) {
    EXPECT_TRUE(waitFor([&] { return shared.isDone(); }));
    return shared;
}

class ChatControllerTest : public ::testing::Test {
protected:
    ~ChatControllerTest() override {
        if (engine) engine->dispose();
        engine.reset();
        // Requests still in flight end by their time limits, which run on the virtual clock.
        clock.advance(std::chrono::minutes(2));
        host.release();
        drainPostedEvents();
    }

    // The group id of the open group's peer session; empty while none runs.
    std::string sessionGroup() const {
        const auto& session = engine ? engine->peerSession() : nullptr;
        return session ? session->group().groupId : "";
    }

    ChatControllerOptions options() {
        ChatControllerOptions o;
        o.clock = &clock;
        o.databasesFolder = folder;
        o.voiceFolder = folder / "voice-v1";
        o.peerSessions = peerSessions;
        o.secrets = LocalStore::SecretBackends{&platform, &legacy};
        o.messenger = &messenger.app();
        o.networkMonitor = &network;
        o.lifecycle = &lifecycle;
        o.defaultConnection = defaultConnection;
        o.policyKey = relay.signer.publicKey;
        o.stunServer = stunServer;
        o.crypto = engineCrypto;
        const QString origin = relay.http.origin();
        Clock* time = &clock;
        Clock* requests = &requestClock;
        o.apiFactory = [origin, time, requests](const std::string& server, const Identity& identity,
                                                const CryptoService& crypto,
                                                const std::string& code) {
            return std::make_shared<ApiClient>(
                server, identity, crypto,
                ApiClientOptions{.registrationCode = code,
                                 .transportSelector = directTo(origin, requests),
                                 .clock = time});
        };
        return o;
    }

    // A new engine of this folder; counts its change notifications.
    void makeEngine() {
        if (engine) engine->dispose();
        engine = ChatController::create(options());
        QObject::connect(engine.get(), &ChatController::stateChanged,
                         [this] { notifications += 1; });
    }

    // Makes an engine and runs its start-up to the end (the first reconnect pass may still run).
    void start() {
        makeEngine();
        finish(engine->initialize());
    }

    // Starts and waits for the first reconnect pass to bring the engine online.
    void startOnline() {
        start();
        ASSERT_TRUE(engine->ready()) << engine->error().value_or("");
        ASSERT_TRUE(waitFor([&] { return !engine->reconnecting(); }));
        ASSERT_TRUE(engine->online()) << engine->error().value_or("");
    }

    // Whether nothing the engine asked of the loopback relay is still waiting for it: no
    // reconnect pass, policy refresh, poll or health check, the open group's session neither
    // starting nor waiting for the pong of its ping, and no request in flight but those the relay
    // holds (syncs, flushes and uploads show no flag of their own).
    bool quiet() const {
        if (!engine) return true;
        const std::shared_ptr<RtcSession>& session = engine->peerSession();
        return !engine->reconnecting() && !engine->policyChecking() && !engine->polling() &&
               !engine->healthChecking() &&
               !(session && (session->starting() || session->awaitingPong())) &&
               requestClock.armed() <= relay.held.size();
    }

    // Moves virtual time on in steps of at most a second and lets the relay answer what each step
    // asked before the next (as it would while real time passes), so that no request and no ping
    // outlives its time limit.
    void pass(std::chrono::milliseconds span) {
        while (span > std::chrono::milliseconds(0)) {
            const auto step = std::min<std::chrono::milliseconds>(span, std::chrono::seconds(1));
            clock.advance(step);
            span -= step;
            QCoreApplication::processEvents();  // what the relay has sent meanwhile
            ASSERT_TRUE(waitFor([&] { return quiet(); }));
        }
    }

    // Waits until no reconnect pass and no policy refresh runs.
    bool settle() {
        return waitFor([&] { return !engine->reconnecting() && !engine->policyChecking(); });
    }

    // The member entry of this engine's device, as the relay lists it.
    Json ownMember() const {
        return Json{{"deviceId", engine->identity()->deviceId()},
                    {"publicKey", engine->identity()->publicKey()},
                    {"displayName", engine->displayName()},
                    {"encryptionPublicKey", engine->encryptionIdentity()->encryptionPublicKey()},
                    {"clientBuild", 12},
                    {"protocolVersion", 2},
                    {"privacyEpoch", 2},
                    {"grantedKeyEpoch", 1}};
    }

    // A secret of the engine's store.
    std::optional<std::string> secret(const std::string& name) {
        return finish(engine->store().readSecret(name)).result();
    }

    // Prepares the folder through a store of its own, before any engine runs.
    template <typename F>
    void prepare(F&& steps) {
        LocalStore store(folder, LocalStore::SecretBackends{&platform, &legacy});
        EXPECT_NO_THROW(finish(store.open()).result());
        steps(store);
        store.close();
        drainPostedEvents();
    }

    // A voice file of the group in the engine's voice folder ("pending" or "cache"), named as the
    // media store names it.
    std::filesystem::path putVoiceFile(const Group& g, const char* where) {
        const std::filesystem::path path =
            folder / "voice-v1" / where / MediaService::fileName(g.storageId(), uuidV4());
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "clip";
        return path;
    }
    // An entry of the group in the voice cache that cannot be removed (a folder with content):
    // removing the group's voice files fails while it is there.
    std::filesystem::path blockVoiceDeletion(const Group& g) {
        const std::filesystem::path path = putVoiceFile(g, "cache");
        std::filesystem::remove(path);
        std::filesystem::create_directories(path / "inner");
        return path;
    }

    static void put(LocalStore& store, const std::string& name, const std::string& value) {
        EXPECT_NO_THROW(finish(store.writeSecret(name, value)).result());
    }

    TempDir dir;
    // The engine's databases folder.
    std::filesystem::path folder = dir.path();
    VirtualClock clock;
    // The clock of the engine's HTTP requests: its armed timers are the requests in flight.
    TrackingClock requestClock{clock};
    InProcessMessenger messenger;
    InMemoryVaultHost host{messenger.host()};
    MacSecretVaultPlatform platform{messenger.app(), clock};
    // The host's notifications: reminders on and allowed.
    FakeNotificationHost notificationHost{messenger.host()};
    InMemoryLegacyStorage legacy;
    FakeNetworkMonitor network;
    ManualAppLifecycle lifecycle;
    FakeRelay relay{clock};
    // Off: the open group runs no peer session.
    bool peerSessions = true;
    // The fallback STUN server of the peer sessions (none by default, whatever the build says).
    std::string stunServer;
    // The engine's crypto service; none: the system's random source on `clock`.
    std::optional<CryptoService> engineCrypto;
    DefaultConnection defaultConnection{kRelayServer, kAccessCode};
    std::shared_ptr<ChatController> engine;
    int notifications = 0;
};

}  // namespace lumavine::test
