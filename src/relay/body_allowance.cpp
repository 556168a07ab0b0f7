/*
 * Books request bodies against a per-address and an overall limit under one lock. A grant is a
 * Reservation whose destructor hands the bytes back through release(), so the caller keeps it as
 * long as the body counts. Returned bytes also add up in released_, which takeReleased() empties
 * when it reports true.
 */
#include "relay/body_allowance.h"

#include <string>

namespace lumavine::relay {

namespace {
// Bodies are read within the connection's transfer time; most are done well within a few seconds.
constexpr int kRetryAfterSeconds = 5;
}  // namespace

BodyAllowance::BodyAllowance(std::int64_t addressBytes, std::int64_t totalBytes)
    : addressBytes_(addressBytes), totalBytes_(totalBytes) {}

BodyAllowance::Reservation::Reservation(Reservation&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      address_(std::move(other.address_)),
      bytes_(other.bytes_) {}

BodyAllowance::Reservation::~Reservation() {
    if (owner_ != nullptr) owner_->release(address_, bytes_);
}

std::optional<BodyAllowance::Reservation> BodyAllowance::reserve(const std::string& address,
                                                                 std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    const std::int64_t total = total_.load();
    // Both limits are tested before anything changes, so a refusal leaves no trace. A sum equal to
    // the limit fits: with 100 allowed and 60 held, 40 is granted and 41 refused.
    if (totalBytes_ > 0 && total + bytes > totalBytes_) return std::nullopt;
    auto it = byAddress_.find(address);
    const std::int64_t held = it == byAddress_.end() ? 0 : it->second;
    if (addressBytes_ > 0 && held + bytes > addressBytes_) return std::nullopt;
    if (it == byAddress_.end()) {
        byAddress_.emplace(address, bytes);
    } else {
        it->second += bytes;
    }
    total_.store(total + bytes);
    return Reservation(*this, address, bytes);
}

void BodyAllowance::release(const std::string& address, std::int64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        auto it = byAddress_.find(address);
        if (it != byAddress_.end()) {
            it->second -= bytes;
            if (it->second <= 0) byAddress_.erase(it);
        }
        total_.fetch_sub(bytes);
    }
    released_.fetch_add(bytes);
}

bool BodyAllowance::takeReleased(std::int64_t atLeast) {
    std::int64_t released = released_.load();
    while (released >= atLeast) {
        // A failed exchange reloads released and the loop tests the new value; of several callers,
        // only the one that swaps in 0 takes the amount.
        if (released_.compare_exchange_weak(released, 0)) return true;
    }
    return false;
}

RelayError BodyAllowance::refusal() {
    return RelayError(503, "server_busy", "服务正忙，请稍后重试")
        .with("retryAfterSeconds", kRetryAfterSeconds)
        .withHeader("Retry-After", std::to_string(kRetryAfterSeconds));
}

}  // namespace lumavine::relay
