// What one remote address and the idle connections may hold of the relay's connections. Each
// address has a cap of open connections. A connection that has not signed a request yet is
// listed as idle while it does its TLS handshake or waits for a request head; when the relay is
// at its cap of connections, a new connection takes the place of the oldest idle one, so that
// connections that never send anything cannot keep honest devices out. Safe to use from every
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>

namespace lumavine::relay {

class ConnectionLimits {
public:
    // A connection the relay may close to make room; used on its own loop only.
    class Evictable {
    public:
        virtual void evict() = 0;

    protected:
        ~Evictable() = default;
    };

    // One connection's place: counted for its address while it lives, and listed as idle
    // between markIdle() and markBusy(). Used on the connection's loop.
    class Place {
    public:
        Place() = default;
        Place(Place&& other) noexcept;
        Place& operator=(Place&&) = delete;
        Place(const Place&) = delete;
        ~Place();

        // Listed until markBusy(); `connection` is evicted on `executor` when room is needed.
        void markIdle(const boost::asio::any_io_executor& executor, Evictable& connection);
        void markBusy();

    private:
        friend class ConnectionLimits;
        struct Handle;
        Place(ConnectionLimits& limits, std::string address, std::uint64_t order);

        ConnectionLimits* limits_ = nullptr;
        std::string address_;
        std::uint64_t order_ = 0;
        std::shared_ptr<Handle> handle_;
    };

    explicit ConnectionLimits(int perAddress) : perAddress_(perAddress) {}

    // A place for a new connection from `address`, or nothing when the address holds its cap.
    std::optional<Place> admit(const std::string& address);
    // Closes the oldest idle connection; false when none is idle.
    bool evictOldestIdle();

    int connectionsOf(const std::string& address) const;

private:
    void release(const std::string& address, std::uint64_t order);

    const int perAddress_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, int> perAddressCount_;
    std::map<std::uint64_t, std::shared_ptr<Place::Handle>> idle_;  // oldest first
    std::uint64_t nextOrder_ = 0;
};

}  // namespace lumavine::relay
