// Limits that keys alone cannot escape: a new key costs nothing, so the daily quotas also count
// per remote address (an IPv4 address, or the /64 prefix of an IPv6 one, the block a single
// subscriber is usually given), and everything stored has one ceiling. Counts per address live
// in memory for the current UTC day only; a restart starts them afresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

#include "relay/relay_config.h"

namespace lumavine::relay {

class AddressQuota {
public:
    explicit AddressQuota(AddressQuotaSettings limits) : limits_(limits) {}

    // The text under which an address is counted.
    static std::string keyOf(const boost::asio::ip::address& address);

    // Counts one write of `bytes` from `address` when the day's totals stay within the limits;
    // false, with nothing counted, when they would not.
    bool chargeWrite(const std::string& address, std::int64_t day, std::int64_t bytes);
    // Counts the first registration of a device from `address`; false when the day's are used up.
    bool chargeRegistration(const std::string& address, std::int64_t day);

private:
    struct Usage {
        std::int64_t requests = 0;
        std::int64_t bytes = 0;
        std::int64_t registrations = 0;
    };
    // The usage of `address` today; the counts of earlier days are dropped.
    Usage& usageOf(const std::string& address, std::int64_t day);

    AddressQuotaSettings limits_;
    std::mutex mutex_;
    std::int64_t day_ = 0;
    std::unordered_map<std::string, Usage> usage_;  // of day_
};

// The ceiling on all the relay stores: the database with its log, and the voice clips. The size
// is measured at most once a second (`measure` returns it); in between, each admitted write adds
// its bytes, so a burst cannot run far past the ceiling.
class StorageCeiling {
public:
    using Measure = std::function<std::int64_t()>;
    StorageCeiling(StorageSettings settings, Measure measure)
        : maxBytes_(settings.maxBytes), measure_(std::move(measure)) {}

    // False when storing `bytes` more would pass the ceiling (never with no ceiling).
    bool admit(std::int64_t bytes);

private:
    std::int64_t maxBytes_;
    Measure measure_;
    std::mutex mutex_;
    std::int64_t estimate_ = 0;
    std::chrono::steady_clock::time_point measuredAt_;
    bool measured_ = false;
};

}  // namespace lumavine::relay
