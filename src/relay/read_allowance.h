// How much one device may read: a bucket of rows (a group of a group list, an entry of a message
// page) refilled at a steady rate. Writes have their daily quota; without this a device that lists
// its few hundred groups from a dozen connections keeps every core of the relay busy and everyone
// else waits. A read is admitted while its device's bucket is not empty and is charged afterwards
// with the rows it returned, so one read may take the bucket below zero; the device then waits
// until it has refilled above zero. An app that opens its groups and their newest messages stays
// far inside the burst.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lumavine::relay {

class ReadAllowance {
public:
    // `rowsPerSecond` 0: no limit.
    ReadAllowance(std::int64_t rowsPerSecond, std::int64_t burst);

    // Throws 429 "too_many_requests" with the seconds until the bucket of `deviceId` holds a
    // row again, while it is empty.
    void admit(std::string_view deviceId, std::int64_t nowMs);
    // Takes `rows` (at least one) from the bucket of `deviceId`.
    void charge(std::string_view deviceId, std::int64_t rows, std::int64_t nowMs);

private:
    struct Bucket {
        double rows = 0;
        std::int64_t atMs = 0;
    };
    // The bucket of `deviceId` refilled up to `nowMs`; a new one is full. Under mutex_.
    Bucket& refilled(std::string_view deviceId, std::int64_t nowMs);
    // Forgets the full buckets (they are what a new one would be). Under mutex_.
    void pruneFull(std::int64_t nowMs);

    double perMs_;
    double burst_;
    std::mutex mutex_;
    std::unordered_map<std::string, Bucket> buckets_;
    std::size_t chargesSincePrune_ = 0;
};

}  // namespace lumavine::relay
