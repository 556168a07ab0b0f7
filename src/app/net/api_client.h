// ApiClient: the app's only way to talk to one relay with one access code.
//
//     ApiClient api("https://relay.example.org", identity, crypto, {.registrationCode = code});
//     Json groups = co_await api.request("GET", "/v1/groups");
//     WebSocketPtr s = co_await api.socket(groupId);
//
// Every JSON request and every WebSocket opening carries the signed headers; every answer is a
// decoded JSON object or one of the errors of api_errors.h. The client keeps the participation
// block and the storage-quota back-off across requests. The route is selected once (shared by
// concurrent callers) and reused until a failure or `resetTransport` drops it. Each
// `resetTransport` or `close` starts a new generation: work begun in an older one ends with
// TransportChangedException at once, without waiting for its network work.
// Build path segments from ids with `pathSegment` so that no id can change the request path.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "app/async/clock.h"
#include "app/async/shared_task.h"
#include "app/core/crypto_service.h"
#include "app/core/identity.h"
#include "app/core/json_util.h"
#include "app/net/api_errors.h"
#include "app/net/http_client.h"
#include "app/net/quota_window.h"
#include "app/net/select_service_transport.h"
#include "app/net/service_transport.h"
#include "app/net/signed_headers.h"

namespace lumavine {

using ApiTransportSelector =
    std::function<QCoro::Task<std::shared_ptr<ServiceTransport>>(QString, ProxyResolver)>;

struct ApiClientOptions {
    std::string registrationCode;
    // When set, no route is selected: every request goes to `server` through this client.
    std::shared_ptr<HttpClient> client;
    // Default: none for every URL (the environment's proxy); the app passes
    // SystemProxy::resolver().
    ProxyResolver proxyResolver;
    // Default: selectServiceTransport, its routes on `clock`.
    ApiTransportSelector transportSelector;
    // Wall time for signing and the ICE cache, monotonic time for the quota windows, timers for
    // the time limits; default: Clock::system().
    Clock* clock = nullptr;
};

class ApiClient : public QObject {
    Q_OBJECT
public:
    using TransportPtr = std::shared_ptr<ServiceTransport>;
    using TransportSelector = ApiTransportSelector;

    using Options = ApiClientOptions;

    static constexpr qint64 kMaxAnswerBytes = 2'097'152;
    static constexpr qint64 kMaxPolicyBytes = 32'768;

    // `server` must be normalised (normalizeServer).
    ApiClient(std::string server, Identity identity, CryptoService crypto, Options options = {});
    ~ApiClient() override;

    const std::string& server() const { return server_; }
    const std::string& registrationCode() const { return registrationCode_; }
    const Identity& identity() const { return identity_; }
    int generation() const { return generation_; }
    bool isClosed() const { return closed_; }
    const TransportPtr& transport() const { return transport_; }

    // The one JSON entry point. `path` begins with "/v1/" and includes any query string.
    QCoro::Task<Json> request(std::string method, std::string path,
                              std::optional<Json> body = std::nullopt);

    // Fresh timestamp and nonce for every call.
    HeaderList signedHeaders(std::string_view method, std::string_view path,
                             std::string_view bodyText) const;

    // Throws the stored block, else runs the participation guard.
    void checkParticipation() const;
    void blockParticipation(const UpgradeRequiredException& block);
    // An upgrade answer that came over a socket: stores the block and tells `onUpgradeRequired`.
    void reportUpgradeRequired(const UpgradeRequiredException& block);
    void acceptVerifiedPolicy();
    // The stored block, or null.
    const UpgradeRequiredException* participationBlock() const { return block_; }
    void setParticipationGuard(std::function<void()> guard) {
        participationGuard_ = std::move(guard);
    }
    void setOnUpgradeRequired(std::function<void(const UpgradeRequiredException&)> callback) {
        onUpgradeRequired_ = std::move(callback);
    }

    std::chrono::milliseconds quotaRetryAfter();
    bool prepareManualQuotaRetry();

    void resetTransport();
    void close();

    // Open WebSockets to "/v1/groups/<id>/socket" and "/v1/groups/<id>/watch"; the caller owns
    // them. `prepare` sees each socket before it connects (to listen from the first frame on).
    QCoro::Task<WebSocketPtr> socket(std::string groupId, WebSocketPreparer prepare = {});
    QCoro::Task<WebSocketPtr> watchSocket(std::string groupId, WebSocketPreparer prepare = {});
    // The relay's ICE configuration, cached until five minutes before its "expiresAt".
    QCoro::Task<Json> iceConfiguration();
    // The relay's signed policy document, unsigned request; works while blocked or throttled.
    QCoro::Task<Json> fetchClientPolicy();
    // Completes when the relay is healthy.
    QCoro::Task<void> checkHealth();

    // An id as one path segment (or query value): every byte other than A-Z, a-z, 0-9, "-", ".",
    // "_" and "~" percent-encoded, so "/", "?", "#" and "%" stay inside the segment. "", "." and
    // ".." are refused with ApiException (code "invalid_path_segment"): they would not be one
    // segment of their own once sent.
    static std::string pathSegment(std::string_view id);
    // "/v1/groups/" + pathSegment(groupId) + suffix.
    static std::string groupPath(std::string_view groupId, std::string_view suffix = {});

signals:
    // One event per generation bump, delivered synchronously.
    void generationChanged();

private:
    // Where a JSON request or the policy fetch goes: the route's base address over the route, or
    // `server` over the injected client.
    struct Target {
        TransportPtr route;
        std::shared_ptr<HttpClient> http;
        QString base;
        HttpClient& sender() const { return route ? route->client() : *http; }
    };
    QCoro::Task<Target> targetFor(int generation);

    template <typename T>
    QCoro::Task<T> duringGeneration(int generation, QCoro::Task<T> work);
    void ensureCurrent(int generation) const;
    // The checks after every wait of an operation begun in `generation`, in this order: the
    // client still exists, is open and in that generation (else TransportChangedException);
    // after a failed exchange (`failure`), the route it used is discarded and the failure passed
    // on; then, when `participation`, checkParticipation.
    struct AfterWait {
        bool participation = true;
        TransportPtr route;
        std::exception_ptr failure;
    };
    static void afterWait(const QPointer<ApiClient>& self, int generation, AfterWait checks);
    static void afterWait(const QPointer<ApiClient>& self, int generation);
    // Generation +1, the route and the pending selection and ICE request forgotten, one event.
    void startGeneration();
    void checkQuota();
    QCoro::Task<TransportPtr> getTransport(int generation);
    QCoro::Task<TransportPtr> selectRoute(int generation, std::uint64_t selection);
    void discard(const TransportPtr& route);
    [[noreturn]] void upgrade(const UpgradeRequiredException& block);
    void storeBlock(const UpgradeRequiredException& block);
    QCoro::Task<WebSocketPtr> openSocket(std::string path, WebSocketPreparer prepare = {});
    QCoro::Task<Json> fetchIce(int generation, std::uint64_t id);
    QCoro::Task<void> healthCheck(int generation, std::shared_ptr<TransportPtr> tested,
                                  std::chrono::milliseconds limit);

    std::string server_;
    std::string registrationCode_;
    Identity identity_;
    CryptoService crypto_;
    std::shared_ptr<HttpClient> client_;
    Clock* clock_;
    ProxyResolver proxyResolver_;
    TransportSelector transportSelector_;
    std::function<void()> participationGuard_;
    std::function<void(const UpgradeRequiredException&)> onUpgradeRequired_;

    std::exception_ptr blockPointer_;
    const UpgradeRequiredException* block_ = nullptr;
    TransportPtr transport_;
    std::optional<SharedTask<TransportPtr>> pendingTransport_;
    std::uint64_t pendingSelection_ = 0;
    std::uint64_t selections_ = 0;
    int generation_ = 0;
    bool closed_ = false;
    QuotaWindow quota_;

    std::optional<Json> iceCache_;
    std::int64_t iceRefreshAtMs_ = 0;
    std::optional<SharedTask<Json>> icePending_;
    std::uint64_t icePendingId_ = 0;
    std::uint64_t iceRequests_ = 0;
};

}  // namespace lumavine
