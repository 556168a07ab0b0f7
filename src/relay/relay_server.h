// The relay server: HTTPS and WSS on the configured address, served by a pool of threads, each
// running its own event loop; a new connection is handed to the loops in turn and stays on its
// loop for its whole life, so its handlers never run concurrently. Start
// it in a test or a program like this:
//
//   DataFolder folder(dir);
//   folder.initialize();
//   RelayConfig config = RelayConfig::load(folder.configFile());
//   config.listen.port = 0;                // any free port
//   RelayServer server(config, folder);   // optional third argument: a wall clock for tests
//   server.routes().addSocket(...);       // more routes, before start
//   server.start();                        // returns once it listens
//   ... https://127.0.0.1:<server.port()>, trusting folder.caCertificateFile() ...
//   server.stop();                         // also done by the destructor
//
// stop() drains before it ends: it stops accepting, lets the requests in flight finish and be
// answered (with "Connection: close"), closes idle connections and closes WebSockets with 1012
// "service restart"; whatever is still open when the grace time has passed is cut. Then it stores
// the nonces and write-quota counts not yet stored.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "relay/data_folder.h"
#include "relay/http_session.h"
#include "relay/relay_config.h"
#include "relay/relay_state.h"

namespace lumavine::relay {

class RelayServer {
public:
    RelayServer(RelayConfig config, const DataFolder& folder, WallClock clock = {});
    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    RouteTable& routes() { return state_->routes; }
    RelayState& state() { return *state_; }

    // Binds the address and starts the threads; throws when the address cannot be bound.
    void start();
    // Stops listening, drains the connections for at most `grace`, ends what is left and joins
    // the threads. Idempotent.
    static constexpr std::chrono::milliseconds kStopGrace{10000};
    void stop(std::chrono::milliseconds grace = kStopGrace);

    std::uint16_t port() const { return port_; }
    // "https://127.0.0.1:8443" (IPv6 hosts in brackets).
    std::string origin() const;
    int openConnections() const { return connections_.load(); }

private:
    boost::asio::awaitable<void> acceptLoop();
    boost::asio::awaitable<void> flushLoop();
    void flushWriteQuota();

    std::unique_ptr<RelayState> state_;
    boost::asio::ssl::context tls_;
    std::atomic<int> connections_{0};
    std::size_t nextLoop();

    // One per thread, each run by that thread alone. Destroyed by stop(), which ends every
    // coroutine and closes every socket they hold.
    std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
    // The connections of each loop, used on that loop only; they outlive the loops.
    std::vector<std::unique_ptr<ConnectionSet>> connectionSets_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::size_t nextLoop_ = 0;  // used by the accept loop only
    std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
    std::vector<std::thread> threads_;
    std::uint16_t port_ = 0;
    bool stopped_ = false;
};

}  // namespace lumavine::relay
