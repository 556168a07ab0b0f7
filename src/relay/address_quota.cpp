/*
 * Charges writes and registrations to a daily count per address and admits stored bytes against
 * one ceiling. The charge methods and admit() check and add under their object's lock, so two
 * threads cannot both take the last of an allowance. A limit of 0 or less means none.
 */
#include "relay/address_quota.h"

namespace lumavine::relay {

std::string AddressQuota::keyOf(const boost::asio::ip::address& address) {
    if (address.is_v4()) return address.to_string();
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    }
    auto bytes = v6.to_bytes();
    // Bytes 8 to 15 are cleared, so hosts that differ only there share one count.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

AddressQuota::Usage& AddressQuota::usageOf(const std::string& address, std::int64_t day) {
    // Any change of day, not just a later one, drops all counts. The caller must hold mutex_ for
    // as long as it uses the returned reference.
    if (day != day_) {
        usage_.clear();
        day_ = day;
    }
    return usage_[address];
}

bool AddressQuota::chargeWrite(const std::string& address, std::int64_t day, std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    Usage& u = usageOf(address, day);
    if ((limits_.dailyRequests > 0 && u.requests + 1 > limits_.dailyRequests) ||
        (limits_.dailyBytes > 0 && u.bytes + bytes > limits_.dailyBytes)) {
        return false;
    }
    u.requests += 1;
    u.bytes += bytes;
    return true;
}

bool AddressQuota::chargeRegistration(const std::string& address, std::int64_t day) {
    std::lock_guard lock(mutex_);
    Usage& u = usageOf(address, day);
    if (limits_.dailyRegistrations > 0 && u.registrations + 1 > limits_.dailyRegistrations) {
        return false;
    }
    u.registrations += 1;
    return true;
}

bool StorageCeiling::admit(std::int64_t bytes) {
    if (maxBytes_ <= 0) return true;
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (!measured_ || now - measuredAt_ >= std::chrono::seconds(1)) {
        estimate_ = measure_();
        measuredAt_ = now;
        measured_ = true;
    }
    // With a ceiling of 1000 and an estimate of 900, 100 bytes are admitted and 1 more is refused
    // until a new measurement comes out lower.
    if (estimate_ + bytes > maxBytes_) return false;
    estimate_ += bytes;
    return true;
}

}  // namespace lumavine::relay
