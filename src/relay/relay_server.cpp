#include "relay/relay_server.h"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/http_session.h"
#include "relay/relay_log.h"
#include "relay/remote_address.h"

namespace lumavine::relay {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Voice clips take buffers of a mebibyte and more on every media request (the body, its decoded
// bytes, the answer's text). By default the allocator hands such blocks back to the system when
// they are freed, so every request faulted its pages in again, which cost more than the work
// itself (several milliseconds per buffer on a virtual machine). The relay keeps them for reuse
// instead: blocks below 8 MiB come from the heap, and freed memory is returned only beyond 64 MiB.
void keepLargeBuffers() {
    static const bool kept = [] {
        mallopt(M_MMAP_THRESHOLD, 8 << 20);
        mallopt(M_TRIM_THRESHOLD, 64 << 20);
        return true;
    }();
    (void)kept;
}

int threadCount(const RelayConfig& config) {
    if (config.threads > 0) return config.threads;
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

ssl::context makeTlsContext(const DataFolder& folder) {
    ssl::context tls(ssl::context::tls_server);
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                    ssl::context::single_dh_use);
    tls.use_certificate_chain_file(folder.serverCertificateFile().string());
    tls.use_private_key_file(folder.serverKeyFile().string(), ssl::context::pem);
    return tls;
}

// Counts a connection for as long as its coroutine lives.
class ConnectionSlot {
public:
    explicit ConnectionSlot(std::atomic<int>& count) : count_(&count) {}
    ConnectionSlot(ConnectionSlot&& other) noexcept
        : count_(std::exchange(other.count_, nullptr)) {}
    ConnectionSlot(const ConnectionSlot&) = delete;
    ~ConnectionSlot() {
        if (count_) count_->fetch_sub(1);
    }

private:
    std::atomic<int>* count_;
};

asio::awaitable<void> serveConnection(tcp::socket socket, ssl::context& tls, RelayState& state,
                                      ConnectionSet& connections, ConnectionSlot slot,
                                      ConnectionLimits::Place place) {
    (void)slot;
    co_await runHttpSession(TlsStream(std::move(socket), tls), state, connections,
                            std::move(place));
}

}  // namespace

RelayServer::RelayServer(RelayConfig config, const DataFolder& folder, WallClock clock)
    : state_(std::make_unique<RelayState>(std::move(config), folder, std::move(clock))),
      tls_(makeTlsContext(folder)),
      loops_([&] {
          std::vector<std::unique_ptr<asio::io_context>> loops;
          for (int i = threadCount(state_->config); i > 0; --i) {
              loops.push_back(std::make_unique<asio::io_context>(1));
          }
          return loops;
      }()),
      acceptor_(std::in_place, *loops_.front()) {
    keepLargeBuffers();
    for (std::size_t i = 0; i < loops_.size(); ++i) {
        connectionSets_.push_back(std::make_unique<ConnectionSet>());
    }
}

RelayServer::~RelayServer() {
    // A destructor may not throw: a stop that fails here has nothing left to tell.
    try {
        stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quillbay-relay: stopping failed: %s\n", e.what());
    }
}

std::string RelayServer::origin() const {
    const auto& host = state_->config.listen.host;
    std::string printable = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return "https://" + printable + ":" + std::to_string(port_);
}

void RelayServer::start() {
    const auto& listen = state_->config.listen;
    tcp::endpoint endpoint(asio::ip::make_address(listen.host), listen.port);
    if (stopped_ || !threads_.empty()) throw std::logic_error("a relay server starts only once");
    acceptor_->open(endpoint.protocol());
    acceptor_->set_option(asio::socket_base::reuse_address(true));
    if (endpoint.address().is_v6()) acceptor_->set_option(asio::ip::v6_only(true));
    acceptor_->bind(endpoint);
    acceptor_->listen(asio::socket_base::max_listen_connections);
    port_ = acceptor_->local_endpoint().port();

    asio::co_spawn(*loops_.front(), acceptLoop(), asio::detached);
    asio::co_spawn(*loops_.front(), flushLoop(), asio::detached);
    for (auto& loop : loops_) {
        work_.push_back(asio::make_work_guard(*loop));
        threads_.emplace_back([io = loop.get()] {
            for (;;) {
                try {
                    io->run();
                    return;
                } catch (const std::exception& error) {
                    logLine(std::string("worker caught: ") + error.what());
                }
            }
        });
    }
}

void RelayServer::stop(std::chrono::milliseconds grace) {
    if (stopped_) return;
    stopped_ = true;
    if (!threads_.empty()) {
        // The acceptor and each loop's connections are touched on their own loops only. Nothing
        // is accepted once the first connection is drained.
        asio::post(*loops_.front(), [this] {
            boost::system::error_code ignored;
            acceptor_->close(ignored);
            for (std::size_t i = 0; i < loops_.size(); ++i) {
                asio::post(*loops_[i], [set = connectionSets_[i].get()] { set->drainAll(); });
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + grace;
        while (connections_.load() > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (connections_.load() > 0) {
            logLine("stopping with " + std::to_string(connections_.load()) +
                    " connections still open");
        }
    }
    for (auto& loop : loops_) loop->stop();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    // No request is answered any more; what was queued is stored all the same. Before the loops
    // go: the requests that waited for it are ended on their loops.
    try {
        state_->nonces.flushQueued();
    } catch (const std::exception& error) {
        logLine(std::string("cannot store the last nonces: ") + error.what());
    }
    acceptor_.reset();
    work_.clear();
    loops_.clear();
    connectionSets_.clear();
    flushWriteQuota();
}

void RelayServer::flushWriteQuota() {
    try {
        state_->writeQuota.flush(state_->today());
    } catch (const std::exception& error) {
        logLine(std::string("cannot store the write quota counts: ") + error.what());
    }
}

asio::awaitable<void> RelayServer::flushLoop() {
    // Request bodies are freed into the allocator, which keeps them (keepLargeBuffers): after a
    // burst of them, the free pages go back to the system, on this tick and the next (a body is
    // freed just after its room is given back).
    constexpr std::int64_t kTrimAfterBytes = 4 << 20;
    int trims = 0;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(std::chrono::seconds(1));
        auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (error) co_return;
        flushWriteQuota();
        if (state_->bodies.takeReleased(kTrimAfterBytes)) trims = 2;
        if (trims > 0) {
            --trims;
            malloc_trim(0);
        }
    }
}

std::size_t RelayServer::nextLoop() {
    std::size_t loop = nextLoop_;
    nextLoop_ = (nextLoop_ + 1) % loops_.size();
    return loop;
}

asio::awaitable<void> RelayServer::acceptLoop() {
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    for (;;) {
        const std::size_t loop = nextLoop();
        tcp::socket socket(*loops_[loop]);
        auto [error] = co_await acceptor_->async_accept(socket, tuple);
        if (error == asio::error::operation_aborted || !acceptor_->is_open()) co_return;
        if (error) {
            // Out of descriptors or similar: wait a little instead of spinning.
            logLine("accept failed: " + error.message());
            asio::steady_timer pause(co_await asio::this_coro::executor,
                                     std::chrono::milliseconds(100));
            co_await pause.async_wait(tuple);
            continue;
        }
        boost::system::error_code ignored;
        // An address at its cap of connections, or a relay at its cap with no idle unsigned
        // connection to close in favour of this one, gets no place: before TLS there is no way
        // to answer.
        auto remote = socket.remote_endpoint(ignored);
        std::optional<ConnectionLimits::Place> place =
            ignored ? std::nullopt
                    : state_->connectionLimits.admit(remoteAddressKey(remote.address()));
        if (!place) {
            socket.close(ignored);
            continue;
        }
        if (connections_.fetch_add(1) >= state_->config.maxConnections &&
            !state_->connectionLimits.evictOldestIdle()) {
            connections_.fetch_sub(1);
            socket.close(ignored);
            continue;
        }
        socket.set_option(tcp::no_delay(true), ignored);
        auto executor = socket.get_executor();
        asio::co_spawn(executor,
                       serveConnection(std::move(socket), tls_, *state_, *connectionSets_[loop],
                                       ConnectionSlot(connections_), std::move(*place)),
                       asio::detached);
    }
}

}  // namespace lumavine::relay
