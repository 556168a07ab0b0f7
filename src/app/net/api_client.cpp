/*
 * Sends signed JSON requests and opens signed sockets to one relay, and fetches its ICE
 * configuration, client policy and health. Work that waits notes generation_ first;
 * startGeneration raises it, drops the route and ends the watched waits with
 * TransportChangedException. After a wait, afterWait checks that the client still exists, then the
 * generation, then participation where asked, before members are used again. One route selection
 * is shared through pendingTransport_, and a failed exchange can discard its route so that the
 * next call selects afresh. A held block or an open quota stops requests and sockets before
 * anything is sent.
 */
#include "app/net/api_client.h"

#include <QPointer>
#include <QUrl>
#include <limits>

#include "app/async/completer.h"
#include "app/async/timeout.h"
#include "app/core/errors.h"
#include "app/core/text.h"
#include "app/core/uuid.h"
#include "app/net/response_classifier.h"

namespace lumavine {
namespace {

using namespace std::chrono_literals;
constexpr auto kRequestLimit = 20s;
constexpr auto kSocketLimit = 20s;
constexpr auto kPolicyLimit = 15s;
constexpr auto kHealthLimit = 5s;
constexpr auto kFirstHealthLimit = 20s;
constexpr qint64 kMaxHealthBytes = qint64{64} * 1024;
constexpr std::int64_t kIceDefaultLifetimeMs = 600'000;
constexpr std::int64_t kIceRefreshMarginMs = 300'000;

QCoro::Task<std::optional<std::string>> noRouteText() {
    co_return std::nullopt;
}

// Without a system proxy channel, routes use the proxy of the process environment.
ProxyResolver environmentProxyResolver() {
    return [](QString) { return noRouteText(); };
}

// Turns a shared task into a coroutine of its own, the form duringGeneration takes. The handle is
// passed by value, so the frame keeps it while the other callers wait on the same result.
template <typename T>
QCoro::Task<T> awaitShared(SharedTask<T> task) {
    co_return co_await task;
}

// result() rethrows a stored failure, which is how a failed task is told from a successful one. A
// task still running counts as not failed.
template <typename T>
bool failedAtOnce(const SharedTask<T>& task) {
    if (!task.isDone()) return false;
    try {
        task.result();
        return false;
    } catch (...) {
        return true;
    }
}

// The text is parsed as already percent-encoded, so the escapes written by pathSegment are not
// escaped a second time.
QUrl urlOf(const QString& base, std::string_view path) {
    return QUrl::fromEncoded(
        (base + QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size()))).toUtf8());
}

// The path and query exactly as the request line will carry them (QUrl normalises percent
// escapes of unreserved characters), which is what the relay rebuilds the signing text from.
std::string sentPath(const QUrl& url) {
    QByteArray target = url.path(QUrl::FullyEncoded).toUtf8();
    if (url.hasQuery()) target += "?" + url.query(QUrl::FullyEncoded).toUtf8();
    return target.toStdString();
}

// Gives null for text that is not UTF-8 or not JSON. Other JSON kinds, such as an array, come back
// as they are, so callers must still test for an object.
Json decodeObject(const QByteArray& body) {
    const std::string_view text(body.constData(), static_cast<std::size_t>(body.size()));
    if (!isValidUtf8(text)) return Json();
    try {
        return parseJson(text);
    } catch (const std::exception&) {
        return Json();
    }
}

}  // namespace

ApiClient::ApiClient(std::string server, Identity identity, CryptoService crypto, Options options)
    : server_(std::move(server)),
      registrationCode_(std::move(options.registrationCode)),
      identity_(std::move(identity)),
      crypto_(std::move(crypto)),
      client_(std::move(options.client)),
      clock_(options.clock ? options.clock : &Clock::system()),
      proxyResolver_(std::move(options.proxyResolver)),
      transportSelector_(std::move(options.transportSelector)),
      quota_(*clock_) {
    if (!proxyResolver_) proxyResolver_ = environmentProxyResolver();
    if (!transportSelector_) {
        RouteSettings settings = RouteSettings::fromBuildSettings();
        // Routes made by the default selector measure time by the same clock as this client.
        settings.http.clock = clock_;
        transportSelector_ = [settings](QString server, ProxyResolver resolver) {
            return selectServiceTransport(std::move(server), std::move(resolver), settings);
        };
    }
}

ApiClient::~ApiClient() {
    close();
}

// ---- generations -------------------------------------------------------------------------------

void ApiClient::ensureCurrent(int generation) const {
    // closed_ is tested as well as the number, because a call begun after close notes the current
    // generation, which would match.
    if (closed_ || generation_ != generation) TransportChangedException::raise();
}

template <typename T>
QCoro::Task<T> ApiClient::duringGeneration(int generation, QCoro::Task<T> work) {
    ensureCurrent(generation);
    // The result of `work` and the generation signal both lead to `done`, so a waiting caller is
    // released at once when the route is reset, even if the exchange itself has not ended.
    Completer<T> done;
    detail::forwardResult(std::move(work), done);
    const QMetaObject::Connection watch =
        connect(this, &ApiClient::generationChanged, this,
                [done]() mutable { done.fail(TransportChangedException::pointer()); });
    auto outcome = done.task();
    try {
        // The client may be gone when this wait ends. From here on the code uses locals and the
        // static disconnect, and touches no member.
        T value = co_await outcome;
        QObject::disconnect(watch);
        co_return value;
    } catch (...) {
        QObject::disconnect(watch);
        throw;
    }
}

void ApiClient::resetTransport() {
    if (!closed_) startGeneration();
}

void ApiClient::close() {
    if (closed_) return;
    // Set before the signal goes out, so that code resumed by it already finds the client closed
    // and a nested close returns at once. The ICE answer is dropped here and not in
    // startGeneration, so a plain route reset keeps it.
    closed_ = true;
    iceCache_.reset();
    startGeneration();
    if (client_) client_->close();
}

void ApiClient::startGeneration() {
    ++generation_;
    // The route is taken out before anyone hears of the bump, and closed after.
    TransportPtr old = std::move(transport_);
    transport_.reset();
    // Cleared before the signal, so that a caller reacting to it starts a new selection or ICE
    // request instead of joining an old one. With icePendingId_ at 0, an ICE request of the
    // earlier generation that ends late does not match and leaves newer state alone.
    pendingTransport_.reset();
    icePending_.reset();
    icePendingId_ = 0;
    emit generationChanged();
    // Closing comes after the signal so that waiting calls end with TransportChangedException
    // rather than with whatever error the closing route causes.
    if (old) old->close();
}

// ---- participation and quota --------------------------------------------------------------------

void ApiClient::checkParticipation() const {
    // A stored block wins over the guard; the guard is a callback that refuses by throwing.
    if (blockPointer_) std::rethrow_exception(blockPointer_);
    if (participationGuard_) participationGuard_();
}

void ApiClient::storeBlock(const UpgradeRequiredException& block) {
    blockPointer_ = std::make_exception_ptr(block);
    try {
        // Rethrowing is the way to reach the exception object held by the pointer. block_ points
        // at that object, so the two fields must be replaced or cleared together.
        std::rethrow_exception(blockPointer_);
    } catch (const UpgradeRequiredException& stored) {
        block_ = &stored;  // lives as long as blockPointer_ holds it
    }
}

void ApiClient::blockParticipation(const UpgradeRequiredException& block) {
    // The first block resets the route and so ends the work in progress; a later one replaces the
    // stored block without another reset. The block is stored before the reset, so code run by the
    // signal already meets it.
    const bool first = blockPointer_ == nullptr;
    storeBlock(block);
    if (first) resetTransport();
}

void ApiClient::acceptVerifiedPolicy() {
    blockPointer_ = nullptr;
    block_ = nullptr;
}

void ApiClient::reportUpgradeRequired(const UpgradeRequiredException& block) {
    blockParticipation(block);
    if (onUpgradeRequired_ && block_) onUpgradeRequired_(*block_);
}

void ApiClient::upgrade(const UpgradeRequiredException& block) {
    blockParticipation(block);
    // The callback may accept a policy, which clears blockPointer_. This copy keeps the exception
    // alive, so there is still something to rethrow afterwards.
    const std::exception_ptr stored = blockPointer_;
    if (onUpgradeRequired_ && block_) onUpgradeRequired_(*block_);
    std::rethrow_exception(stored);
}

std::chrono::milliseconds ApiClient::quotaRetryAfter() {
    return std::chrono::milliseconds(quota_.retryAfterMs());
}

bool ApiClient::prepareManualQuotaRetry() {
    return quota_.prepareManualRetry();
}

void ApiClient::checkQuota() {
    // While the wait set by an earlier quota answer lasts, requests and sockets fail here without
    // reaching the relay. Policy fetches and health checks do not pass through this test.
    if (quotaRetryAfter() > 0ms) StorageQuotaException::raise();
}

// ---- route --------------------------------------------------------------------------------------

QCoro::Task<ApiClient::TransportPtr> ApiClient::getTransport(int generation) {
    ensureCurrent(generation);
    // A finished selection stays in pendingTransport_, so it also serves as the cache of the
    // current route until discard or startGeneration clears it.
    std::optional<SharedTask<TransportPtr>> pending = pendingTransport_;
    if (!pending) {
        const std::uint64_t selection = ++selections_;
        // Set before the selection starts, because selectRoute may run up to its failure at once
        // and compares its own number with this one.
        pendingSelection_ = selection;
        SharedTask<TransportPtr> started(selectRoute(generation, selection));
        // A selection that failed before it could wait is not kept: the next caller selects again.
        if (!failedAtOnce(started)) pendingTransport_ = started;
        pending = started;
    }
    QCoro::Task<TransportPtr> watched = duringGeneration(generation, awaitShared(*pending));
    co_return co_await std::move(watched);
}

QCoro::Task<ApiClient::TransportPtr> ApiClient::selectRoute(int generation,
                                                            std::uint64_t selection) {
    QPointer<ApiClient> self(this);
    // Copies in the coroutine frame: the client may be destroyed while the selector is still
    // working.
    TransportSelector selector = transportSelector_;
    ProxyResolver resolver = proxyResolver_;
    TransportPtr selected;
    std::exception_ptr failure;
    try {
        selected = co_await selector(QString::fromStdString(server_), resolver);
    } catch (...) {
        failure = std::current_exception();
    }
    // For example, a selection begun in generation 3 that ends in generation 4 is not current: a
    // route it found is closed here, as nobody else will own it, and a failure is replaced by
    // TransportChangedException.
    const bool current = self && !self->closed_ && self->generation_ == generation;
    if (failure) {
        if (!current) TransportChangedException::raise();
        if (pendingSelection_ == selection) pendingTransport_.reset();
        std::rethrow_exception(failure);
    }
    if (!current) {
        if (selected) selected->close();
        TransportChangedException::raise();
    }
    transport_ = selected;
    co_return selected;
}

QCoro::Task<ApiClient::Target> ApiClient::targetFor(int generation) {
    Target target{nullptr, client_, QString::fromStdString(server_)};
    // With an HTTP client supplied in the options no route is selected: requests go to server_
    // directly, target.route stays null and discard has nothing to do.
    if (!target.http) {
        target.route = co_await getTransport(generation);
        target.base = target.route->baseAddress();
    }
    co_return target;
}

void ApiClient::discard(const TransportPtr& route) {
    if (!route) return;
    route->close();
    // The route is closed in either case, but the fields are cleared just for the current one, so
    // a late failure on an old route leaves its successor in place.
    if (route == transport_) {
        transport_.reset();
        pendingTransport_.reset();
    }
}

void ApiClient::afterWait(const QPointer<ApiClient>& self, int generation, AfterWait checks) {
    if (!self) TransportChangedException::raise();
    if (checks.failure) {
        // The route is dropped first, then the generation is checked: if it changed meanwhile, the
        // caller gets TransportChangedException instead of the original failure. Participation is
        // not checked on this path.
        self->discard(checks.route);
        self->ensureCurrent(generation);
        std::rethrow_exception(checks.failure);
    }
    self->ensureCurrent(generation);
    if (checks.participation) self->checkParticipation();
}

void ApiClient::afterWait(const QPointer<ApiClient>& self, int generation) {
    afterWait(self, generation, AfterWait{});
}

// ---- JSON requests ------------------------------------------------------------------------------

HeaderList ApiClient::signedHeaders(std::string_view method, std::string_view path,
                                    std::string_view bodyText) const {
    // Each call signs a new nonce and the current time, so headers are made per request, after the
    // wait for the route.
    const std::string nonce = uuidV4();
    return signedRequestHeaders(identity_, crypto_, registrationCode_,
                                {method, path, bodyText, clock_->nowMs(), nonce});
}

QCoro::Task<Json> ApiClient::request(std::string method, std::string path,
                                     std::optional<Json> body) {
    checkParticipation();
    checkQuota();
    if (path.empty() || path.front() != '/') throw std::invalid_argument("path must begin with /");
    QPointer<ApiClient> self(this);
    const int generation = generation_;
    // The same text is signed and sent, so it is built once; a request without a body signs and
    // sends an empty string.
    const std::string bodyText = body ? compactJson(*body) : std::string();

    const Target target = co_await targetFor(generation);
    afterWait(self, generation);
    const QUrl url = urlOf(target.base, path);
    const HeaderList headers = signedHeaders(method, sentPath(url), bodyText);
    ensureCurrent(generation);
    checkParticipation();

    HttpClient& sender = target.sender();
    HttpResponse response;
    std::exception_ptr failure;
    try {
        // Made before it is awaited (see HttpClient::send).
        QCoro::Task<HttpResponse> exchange =
            sender.send(QByteArray::fromStdString(method), url, headers,
                        QByteArray::fromStdString(bodyText), kMaxAnswerBytes, kRequestLimit);
        QCoro::Task<HttpResponse> watched = duringGeneration(generation, std::move(exchange));
        response = co_await std::move(watched);
    } catch (const ResponseTooLargeException&) {
        failure = std::make_exception_ptr(ApiException("服务响应超过大小限制"));
    } catch (...) {
        failure = std::current_exception();
    }
    // Participation is left out here so that a quota or upgrade answer is still acted on when a
    // block arrived during the wait. An ordinary answer is checked just before it is handed over.
    afterWait(self, generation,
              {.participation = false, .route = target.route, .failure = failure});

    ClassifiedResponse answer = classifyResponse(
        response.status, std::string_view(response.body.constData(), response.body.size()),
        response.retryAfter);
    switch (answer.kind) {
        case ClassifiedResponse::Kind::Object:
            checkParticipation();
            co_return std::move(answer.object);
        case ClassifiedResponse::Kind::StorageQuota:
            quota_.open(answer.retryAfterSeconds);
            StorageQuotaException::raise();
        case ClassifiedResponse::Kind::UpgradeRequired:
            // upgrade stores the block, tells the callback and ends by throwing. If no block was
            // held before, the reset also ends the other requests in progress.
            upgrade(UpgradeRequiredException(UpgradeRequiredException::kUpdateMessage,
                                             std::move(answer.policy), false));
    }
    throw std::logic_error("unreachable");
}

// ---- sockets ------------------------------------------------------------------------------------

std::string ApiClient::pathSegment(std::string_view id) {
    // "." and ".." would be dot segments once sent (URLs decode escaped unreserved characters),
    // and an empty segment would join its neighbours.
    if (id.empty() || id == "." || id == "..") {
        throw ApiException("请求失败", "invalid_path_segment");
    }
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(id.size());
    for (unsigned char c : id) {
        // isalnum depends on the locale, so the limit of 0x80 keeps it to ASCII. The id "a/b"
        // becomes "a%2Fb" and stays one segment; bytes of a multi-byte character are escaped one
        // by one.
        if ((std::isalnum(c) && c < 0x80) || c == '-' || c == '_' || c == '~' || c == '.') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

// The suffix is appended as it stands, so a caller that puts an id into it must pass that id
// through pathSegment first.
std::string ApiClient::groupPath(std::string_view groupId, std::string_view suffix) {
    return "/v1/groups/" + pathSegment(groupId) + std::string(suffix);
}

QCoro::Task<WebSocketPtr> ApiClient::socket(std::string groupId, WebSocketPreparer prepare) {
    QCoro::Task<WebSocketPtr> opening =
        openSocket(groupPath(groupId, "/socket"), std::move(prepare));
    co_return co_await std::move(opening);
}

QCoro::Task<WebSocketPtr> ApiClient::watchSocket(std::string groupId, WebSocketPreparer prepare) {
    QCoro::Task<WebSocketPtr> opening =
        openSocket(groupPath(groupId, "/watch"), std::move(prepare));
    co_return co_await std::move(opening);
}

QCoro::Task<WebSocketPtr> ApiClient::openSocket(std::string path, WebSocketPreparer prepare) {
    checkParticipation();
    checkQuota();
    QPointer<ApiClient> self(this);
    const int generation = generation_;
    // Sockets use a selected route even when client_ is set, unlike requests, which go through
    // targetFor.
    TransportPtr route = co_await getTransport(generation);
    afterWait(self, generation);

    QUrl url = urlOf(route->baseAddress(), path);
    const bool secure = url.scheme() == QLatin1String("https");
    // The default port is written out while the scheme still tells which one applies: https
    // without a port becomes wss on 443, while http on 8080 stays on 8080 as ws. The signed path
    // is not affected.
    url.setPort(url.port(secure ? 443 : 80));
    url.setScheme(secure ? QStringLiteral("wss") : QStringLiteral("ws"));
    const HeaderList headers = signedHeaders("GET", sentPath(url), "");
    ensureCurrent(generation);
    checkParticipation();

    WebSocketPtr socket;
    std::exception_ptr failure;
    try {
        QCoro::Task<WebSocketPtr> opening =
            route->client().openWebSocket(url, headers, std::move(prepare));
        QCoro::Task<WebSocketPtr> limited = withTimeout(*clock_, kSocketLimit, std::move(opening));
        QCoro::Task<WebSocketPtr> watched = duringGeneration(generation, std::move(limited));
        socket = co_await std::move(watched);
    } catch (...) {
        failure = std::current_exception();
    }
    // A failure discards the route, which also aborts an opening still in progress.
    try {
        afterWait(self, generation, {.route = route, .failure = failure});
    } catch (...) {
        // The opening may have succeeded while the client was reset. The caller will not receive
        // this socket, so it is closed before the error goes on.
        if (socket) socket->close();
        throw;
    }
    co_return socket;
}

// ---- ICE, policy, health ------------------------------------------------------------------------

QCoro::Task<Json> ApiClient::iceConfiguration() {
    checkParticipation();
    if (iceCache_ && iceRefreshAtMs_ > clock_->nowMs()) {
        // A copy named first: g++ 12 moves out of `*iceCache_` when it is returned directly,
        // leaving null in the cache for the next caller.
        Json cached = *iceCache_;
        co_return cached;
    }
    std::optional<SharedTask<Json>> pending = icePending_;
    if (!pending) {
        const std::uint64_t id = ++iceRequests_;
        // Set before fetchIce starts, since that call may end at once and compares its id. A task
        // that is already done is not stored: its own clean-up has run, so nothing would remove it
        // later.
        icePendingId_ = id;
        SharedTask<Json> started(fetchIce(generation_, id));
        if (!started.isDone()) icePending_ = started;
        pending = started;
    }
    co_return co_await *pending;
}

QCoro::Task<Json> ApiClient::fetchIce(int generation, std::uint64_t id) {
    QPointer<ApiClient> self(this);
    Json answer;
    std::exception_ptr failure;
    try {
        QCoro::Task<Json> asked = request("POST", "/v1/ice", Json::object());
        answer = co_await std::move(asked);
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleared before a failure is rethrown, so the next caller asks again instead of getting the
    // same failure. The id test keeps a late request from clearing a newer one.
    if (self && self->icePendingId_ == id) {
        self->icePending_.reset();
        self->icePendingId_ = 0;
    }
    if (failure) std::rethrow_exception(failure);
    afterWait(self, generation, {.participation = false});
    const auto expiresAt =
        answer.contains("expiresAt") ? lenientInteger(answer["expiresAt"]) : std::nullopt;
    // Without a usable expiry the answer counts as valid for 600,000 ms. Fetched at 1,000,000, it
    // expires at 1,600,000 and is served from the cache until 1,300,000.
    const std::int64_t expiry = expiresAt ? *expiresAt : clock_->nowMs() + kIceDefaultLifetimeMs;
    iceCache_ = answer;
    // An expiry however far in the past stays in the past.
    constexpr std::int64_t kEarliest = std::numeric_limits<std::int64_t>::min();
    // The test comes before the subtraction because signed overflow is undefined. An answer that
    // expires within the margin gets a refresh time already reached, so the next call asks the
    // relay again.
    iceRefreshAtMs_ =
        expiry < kEarliest + kIceRefreshMarginMs ? kEarliest : expiry - kIceRefreshMarginMs;
    co_return answer;
}

// Sent without signed headers and without participation or quota checks, so that a blocked client
// can still fetch the policy that may end its block. The result is known to be a JSON object and
// no more; verifying it is left to the caller.
QCoro::Task<Json> ApiClient::fetchClientPolicy() {
    QPointer<ApiClient> self(this);
    const int generation = generation_;
    const Target target = co_await targetFor(generation);
    afterWait(self, generation, {.participation = false});
    HttpResponse response;
    try {
        QCoro::Task<HttpResponse> exchange = target.sender().send(
            "GET", urlOf(target.base, "/client-policy"), {}, {}, kMaxPolicyBytes, kPolicyLimit);
        QCoro::Task<HttpResponse> watched = duringGeneration(generation, std::move(exchange));
        response = co_await std::move(watched);
    } catch (const ResponseTooLargeException& e) {
        // An oversized error page is reported as a failed request with its status, not as a policy
        // that is too large.
        if (e.status() && *e.status() != 200) {
            throw ApiException("无法获取有效的参与政策", "request_failed", e.status());
        }
        throw ApiException("参与政策响应过大");
    }
    afterWait(self, generation, {.participation = false});
    if (response.status != 200) {
        throw ApiException("无法获取有效的参与政策", "request_failed", response.status);
    }
    Json document = decodeObject(response.body);
    if (!document.is_object()) throw FormatException("参与政策格式无效");
    co_return document;
}

QCoro::Task<void> ApiClient::healthCheck(int generation, std::shared_ptr<TransportPtr> tested,
                                         std::chrono::milliseconds limit) {
    // The local copy keeps the HTTP client alive during the wait, and no member is used after it.
    if (std::shared_ptr<HttpClient> http = client_) {
        QCoro::Task<HttpResponse> exchange =
            http->send("GET", urlOf(QString::fromStdString(server_), "/health"), {}, {},
                       kMaxHealthBytes, limit);
        const HttpResponse response = co_await std::move(exchange);
        const Json body = decodeObject(response.body);
        if (response.status != 200 || !body.is_object() || !body.contains("ok") ||
            body["ok"] != true) {
            throw HttpException("Service health check failed");
        }
        co_return;
    }
    // The route is published through `tested` before it is checked, so that checkHealth can
    // discard it even when the time limit ends the wait first.
    TransportPtr route = co_await getTransport(generation);
    *tested = route;
    co_await route->checkHealth(limit);
}

QCoro::Task<void> ApiClient::checkHealth() {
    checkParticipation();
    QPointer<ApiClient> self(this);
    const int generation = generation_;
    if (closed_) TransportChangedException::raise();
    // Without a route the limit also has to cover selecting one, hence 20 s instead of 5 s.
    const auto limit = !transport_ && !client_ ? kFirstHealthLimit : kHealthLimit;
    auto tested = std::make_shared<TransportPtr>();
    std::exception_ptr failure;
    try {
        QCoro::Task<void> check =
            withTimeout(*clock_, limit, healthCheck(generation, tested, limit));
        co_await std::move(check);
    } catch (...) {
        failure = std::current_exception();
    }
    // A failed or timed-out check discards the tested route, and the next call selects a new one.
    // If the time ran out during the selection, *tested is null and nothing is discarded.
    afterWait(self, generation, {.route = *tested, .failure = failure});
}

}  // namespace lumavine
