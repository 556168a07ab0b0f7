/*
 * Chooses and opens the transport for a server. Any server but the default gets a transport on the
 * resolver's route, with no health check. For the default, detached health checks share one race
 * state, and the first to pass settles the outcome that the selecting coroutine awaits. Only a
 * SocketException from that race leads on to the proxy route.
 */
#include "app/net/select_service_transport.h"

#include <vector>

#include "app/async/completer.h"
#include "app/async/detached.h"
#include "app/core/default_connection.h"
#include "app/core/errors.h"
#include "app/core/normalize_server.h"
#include "app/core/run_settings.h"
#include "app/net/api_errors.h"
#include "app/net/environment_proxy.h"

namespace lumavine {
namespace {

using TransportPtr = std::shared_ptr<ServiceTransport>;
constexpr std::chrono::seconds kRaceHealthLimit{5};
const char* const kNoRouteMessage = "当前网络暂时无法连接服务，正在自动重试";

// Shared by the checks of one race. The outcome is settled once, by the first success or the last
// failure. The fields have no lock, so the checks must all run on one thread.
struct Race {
    Completer<TransportPtr> outcome;
    std::vector<TransportPtr> transports;
    std::size_t failed = 0;
    bool decided = false;

    void fail() {
        decided = true;
        outcome.fail(SocketException("Direct service routes unavailable"));
    }
    void win(const TransportPtr& winner) {
        // Set before the losers are closed, so a check that ends because of the closing already
        // finds the race settled.
        decided = true;
        for (const auto& other : transports) {
            if (other != winner && !other->closed()) other->close();
        }
        outcome.complete(winner);
    }
};

// Takes the race by value: the detached coroutine then keeps it alive even after the awaiting side
// has gone.
QCoro::Task<void> runRaceCheck(std::shared_ptr<Race> race, TransportPtr transport) {
    try {
        co_await transport->checkHealth(kRaceHealthLimit);
    } catch (...) {
        transport->close();
        // With two routes, the first failure makes 1 of 2 and the race goes on; the second makes 2
        // of 2 and fails it.
        if (++race->failed == race->transports.size() && !race->decided) race->fail();
        co_return;
    }
    if (race->decided) {
        // A route that passes after the race was won has no taker, so it closes itself.
        transport->close();
    } else {
        race->win(transport);
    }
}

QCoro::Task<TransportPtr> raceDirectRoutes(RouteSettings settings) {
    auto race = std::make_shared<Race>();
    // An entry address equal to the default would only race the same route against itself.
    if (!settings.entryAddress.isEmpty() && settings.entryAddress != settings.defaultServer) {
        race->transports.push_back(
            std::make_shared<ServiceTransport>(settings.entryAddress, "DIRECT", settings.http));
    }
    race->transports.push_back(
        std::make_shared<ServiceTransport>(settings.defaultServer, "DIRECT", settings.http));
    // Checks start only once the list is complete, because each failure is compared with its size;
    // a shorter list could end the race too early.
    for (const auto& transport : race->transports) {
        startDetached(runRaceCheck(race, transport), "direct route health check");
    }
    auto outcome = race->outcome.task();
    co_return co_await outcome;
}

QCoro::Task<TransportPtr> proxyFallback(RouteSettings settings, ProxyResolver resolver) {
    std::optional<std::string> route = co_await resolver(settings.defaultServer);
    if (!route) {
        try {
            route =
                environmentRouteText(QUrl(settings.defaultServer), ProxyEnvironment::fromProcess());
        } catch (const ProxyConfigurationError&) {
            throw SocketException(kNoRouteMessage);
        }
    }
    // A route with only DIRECT is refused, since direct access has just failed. "PROXY h:1;
    // DIRECT" is accepted.
    if (route->find("PROXY ") == std::string::npos) throw SocketException(kNoRouteMessage);
    auto transport =
        std::make_shared<ServiceTransport>(settings.defaultServer, *route, settings.http);
    try {
        co_await transport->checkHealth(kRaceHealthLimit);
    } catch (...) {
        transport->close();
        throw;
    }
    co_return transport;
}

QString normalizedOrEmpty(const char* address) {
    try {
        return QString::fromStdString(normalizeServer(address));
    } catch (const FormatException&) {
        // An address that cannot be normalised counts as absent, so it simply takes no part in the
        // race.
        return {};
    }
}

}  // namespace

RouteSettings RouteSettings::fromBuildSettings() {
    return {QString::fromStdString(DefaultConnection::builtIn().normalizedServer().value_or("")),
            normalizedOrEmpty(run_settings::entryAddress().c_str()),
            HttpClientOptions::fromBuildSettings()};
}

QCoro::Task<std::shared_ptr<ServiceTransport>> selectServiceTransport(QString server,
                                                                      ProxyResolver resolver,
                                                                      RouteSettings settings) {
    if (settings.defaultServer.isEmpty() || server != settings.defaultServer) {
        // No route is passed on as none, which makes the transport use the environment's proxy.
        std::optional<std::string> route = co_await resolver(server);
        co_return std::make_shared<ServiceTransport>(server, std::move(route), settings.http);
    }
    try {
        // Awaited inside the try so that a failure is caught here. The settings are copied, not
        // moved, because the fallback still needs them.
        co_return co_await raceDirectRoutes(settings);
    } catch (const SocketException&) {  // NOLINT(bugprone-empty-catch): no direct route
        // answered; the proxy route below is the fallback, and its own failure is what callers see.
    }
    co_return co_await proxyFallback(std::move(settings), std::move(resolver));
}

}  // namespace lumavine
