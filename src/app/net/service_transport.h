// One HTTP route to one origin: the base address that request URLs are built on, and the client
// that carries them (see HttpClient for the route entries, the origin rule and TLS trust).
#pragma once

#include <QString>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "app/net/http_client.h"

namespace lumavine {

class ServiceTransport {
public:
    // `routeText`: none means the proxy of the process environment.
    ServiceTransport(QString baseAddress, std::optional<std::string> routeText,
                     HttpClientOptions options = HttpClientOptions::fromBuildSettings());
    ~ServiceTransport();
    ServiceTransport(const ServiceTransport&) = delete;
    ServiceTransport& operator=(const ServiceTransport&) = delete;

    const QString& baseAddress() const { return baseAddress_; }
    const std::optional<std::string>& routeText() const { return routeText_; }
    HttpClient& client() { return *client_; }
    bool closed() const { return closed_; }

    // GET base address + "/health" within `timeLimit`; healthy only for status 200 and an object
    // with "ok" true and "version" 1. Throws HttpException "Service health check failed", or
    // FormatException when the body is not JSON.
    QCoro::Task<void> checkHealth(std::chrono::milliseconds timeLimit = std::chrono::seconds(5));

    // Once only: closes the client, aborting what is in flight.
    void close();

private:
    QString baseAddress_;
    std::optional<std::string> routeText_;
    std::unique_ptr<HttpClient, DeleteLater> client_;
    bool closed_ = false;
};

// The health answer rule, shared with a relay client that was given its own HTTP client.
// Throws like ServiceTransport::checkHealth.
void requireHealthyAnswer(const HttpResponse& response);

}  // namespace lumavine
