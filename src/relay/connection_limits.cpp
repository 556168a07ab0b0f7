/*
 * Counts open connections per address and lists the idle ones in a map ordered by admission, so
 * its first entry is the connection admitted earliest, however long it has been idle. admit()
 * hands out a Place that holds the count until it is destroyed. mutex_ guards the counts and the
 * map, whereas a handle's connection pointer belongs to the connection's loop, which is why an
 * eviction is posted there.
 */
#include "relay/connection_limits.h"

#include <utility>

#include <boost/asio/post.hpp>

namespace lumavine::relay {

// Shared with the eviction posted to the connection's loop, which may run after it has gone.
struct ConnectionLimits::Place::Handle {
    boost::asio::any_io_executor executor;
    Evictable* connection;  // null once the connection is busy or gone; read on its loop
};

ConnectionLimits::Place::Place(ConnectionLimits& limits, std::string address, std::uint64_t order)
    : limits_(&limits), address_(std::move(address)), order_(order) {}

ConnectionLimits::Place::Place(Place&& other) noexcept
    : limits_(std::exchange(other.limits_, nullptr)),
      address_(std::move(other.address_)),
      order_(other.order_),
      handle_(std::move(other.handle_)) {}

ConnectionLimits::Place::~Place() {
    if (limits_ == nullptr) return;
    markBusy();
    limits_->release(address_, order_);
}

void ConnectionLimits::Place::markIdle(const boost::asio::any_io_executor& executor,
                                       Evictable& connection) {
    // Also returns when an eviction has already taken the entry, since handle_ stays set until
    // markBusy(); a connection about to be evicted is not listed again.
    if (limits_ == nullptr || handle_) return;
    handle_ = std::make_shared<Handle>(Handle{executor, &connection});
    std::lock_guard lock(limits_->mutex_);
    limits_->idle_.emplace(order_, handle_);
}

void ConnectionLimits::Place::markBusy() {
    if (limits_ == nullptr || !handle_) return;
    // Clearing the pointer turns an eviction already posted into a no-op. The map entry may be
    // gone by then, which erase() accepts.
    handle_->connection = nullptr;
    handle_.reset();
    std::lock_guard lock(limits_->mutex_);
    limits_->idle_.erase(order_);
}

std::optional<ConnectionLimits::Place> ConnectionLimits::admit(const std::string& address) {
    std::lock_guard lock(mutex_);
    int& count = perAddressCount_[address];
    if (count >= perAddress_) {
        if (count == 0) perAddressCount_.erase(address);
        return std::nullopt;
    }
    ++count;
    // The temporary Place is destroyed while mutex_ is still held; moving it into the optional
    // cleared its limits_, so its destructor does not call release() and lock again.
    return Place(*this, address, nextOrder_++);
}

void ConnectionLimits::release(const std::string& address, std::uint64_t order) {
    std::lock_guard lock(mutex_);
    idle_.erase(order);
    auto it = perAddressCount_.find(address);
    if (it != perAddressCount_.end() && --it->second <= 0) perAddressCount_.erase(it);
}

bool ConnectionLimits::evictOldestIdle() {
    std::shared_ptr<Place::Handle> oldest;
    {
        std::lock_guard lock(mutex_);
        if (idle_.empty()) return false;
        oldest = std::move(idle_.begin()->second);
        idle_.erase(idle_.begin());
    }
    boost::asio::post(oldest->executor, [oldest] {
        if (oldest->connection != nullptr) oldest->connection->evict();
    });
    return true;
}

int ConnectionLimits::connectionsOf(const std::string& address) const {
    std::lock_guard lock(mutex_);
    auto it = perAddressCount_.find(address);
    return it == perAddressCount_.end() ? 0 : it->second;
}

}  // namespace lumavine::relay
