// The bytes of request bodies the relay reads at once, per remote address and in all. A body is
// counted from its head (its Content-Length, or the route's limit when it has none) until the
// request is answered; a body that does not fit is refused before it is read, with 503
// "server_busy" and a retry time, rather than waited for: a waiting request would keep its
// connection and let a client line up as many as it likes.
//
// The allocator keeps freed memory for reuse (relay_server.cpp), so bodies read in a burst would
// stay in the process after they are gone; takeReleased() tells the server when enough was given
// back to hand the freed pages to the system.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "relay/relay_error.h"

namespace lumavine::relay {

class BodyAllowance {
public:
    // 0: no limit.
    BodyAllowance(std::int64_t addressBytes, std::int64_t totalBytes);

    class Reservation {
    public:
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&&) = delete;
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        ~Reservation();

    private:
        friend class BodyAllowance;
        Reservation(BodyAllowance& owner, std::string address, std::int64_t bytes)
            : owner_(&owner), address_(std::move(address)), bytes_(bytes) {}
        BodyAllowance* owner_;
        std::string address_;
        std::int64_t bytes_;
    };

    // Room for `bytes` of a body from `address`, or none when it would pass either limit.
    std::optional<Reservation> reserve(const std::string& address, std::int64_t bytes);

    // True, once, when at least `atLeast` bytes were released since the last true.
    bool takeReleased(std::int64_t atLeast);

    std::int64_t reserved() const { return total_.load(); }

    // 503 "server_busy" with `retryAfterSeconds`.
    static RelayError refusal();

private:
    void release(const std::string& address, std::int64_t bytes);

    std::int64_t addressBytes_;
    std::int64_t totalBytes_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::int64_t> byAddress_;
    std::atomic<std::int64_t> total_{0};
    std::atomic<std::int64_t> released_{0};
};

}  // namespace lumavine::relay
