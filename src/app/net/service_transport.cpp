/*
 * Ties a base address and a route to one HTTP client and judges the server's health through it. A
 * check sends its request on that client and hands the answer to a free function, which returns
 * quietly or throws. A failed check leaves the transport open, so closing it is up to the caller.
 */
#include "app/net/service_transport.h"

#include "app/core/errors.h"
#include "app/core/json_util.h"
#include "app/net/api_errors.h"

namespace lumavine {
namespace {
constexpr qint64 kMaxHealthBodyBytes = qint64{64} * 1024;
}

// The client is built from the members, not the moved-from parameters; this relies on both being
// declared before `client_`.
ServiceTransport::ServiceTransport(QString baseAddress, std::optional<std::string> routeText,
                                   HttpClientOptions options)
    : baseAddress_(std::move(baseAddress)),
      routeText_(std::move(routeText)),
      client_(new HttpClient(baseAddress_, routeText_, std::move(options))) {}

ServiceTransport::~ServiceTransport() {
    close();
}

void ServiceTransport::close() {
    if (closed_) return;
    closed_ = true;
    client_->close();
}

// The body is parsed before the status is looked at, so a 502 with an HTML page gives
// FormatException, while a 502 with JSON gives HttpException.
void requireHealthyAnswer(const HttpResponse& response) {
    Json body;
    try {
        body = parseJson(std::string_view(response.body.constData(), response.body.size()));
    } catch (const std::exception& e) {
        throw FormatException(e.what());
    }
    // "version" is compared as a number: 1.0 is 1.
    const bool healthy = response.status == 200 && body.is_object() &&
                         body.value("ok", Json()) == true &&
                         numberIs(jsonField(body, "version"), 1, NumberReading::value);
    if (!healthy) throw HttpException("Service health check failed");
}

QCoro::Task<void> ServiceTransport::checkHealth(std::chrono::milliseconds timeLimit) {
    const QUrl url(baseAddress_ + QStringLiteral("/health"));
    // Made before it is awaited (see HttpClient::send).
    QCoro::Task<HttpResponse> exchange =
        client_->send("GET", url, {}, {}, kMaxHealthBodyBytes, timeLimit);
    HttpResponse response = co_await std::move(exchange);
    requireHealthyAnswer(response);
}

}  // namespace lumavine
