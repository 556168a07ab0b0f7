// What one device may hold of the relay's WebSockets: a few sockets per group and kind (the app
// keeps one watch per group and one session socket for the open group, and opens the next before
// the last has gone), the bytes queued for all of its session sockets, and the rate of the
// signals it sends. A device that opens one socket more than its cap closes its oldest socket of
// that group and kind, so a device that lost its connection without the relay noticing gets back
// in at once. Safe to use from every thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace lumavine::relay {

class DeviceSockets {
public:
    // The signals one device may send: a bucket of `kSignalBurst` signals refilled with
    // `kSignalsPerSecond`; a signal counts once per started 4 KiB. A full bucket sent at once fits
    // a receiving socket's queue of 256 frames, so one sender alone cannot overflow it.
    static constexpr double kSignalBurst = 200;
    static constexpr double kSignalsPerSecond = 100;
    // Dropped signals a sender may have, refilled with `kDropsPerSecond`: one that keeps on
    // sending over its rate runs out of them and is closed.
    static constexpr double kDropAllowance = 200;
    static constexpr double kDropsPerSecond = 10;
    // The bytes queued for all the session sockets of one device.
    static constexpr std::size_t kDeviceQueuedBytes = std::size_t{1} << 20;

    // Shared by the sockets of one device.
    class Traffic {
    public:
        // Takes `bytes` of the device's queue; false when it has no room for them.
        bool reserve(std::size_t bytes);
        void free(std::size_t bytes);
        enum class Signal { relay, drop, closeSender };
        // What becomes of a signal of `bytes` sent now.
        Signal admitSignal(std::size_t bytes);
        // Whether both buckets would be full again by now: forgetting it then gives a device
        // that closes and opens again nothing it did not have.
        bool rested(std::chrono::steady_clock::time_point now);

    private:
        std::atomic<std::size_t> queued_{0};
        std::mutex mutex_;
        double tokens_ = kSignalBurst;  // guarded by mutex_, like the two below
        double drops_ = kDropAllowance;
        std::chrono::steady_clock::time_point refilled_ = std::chrono::steady_clock::now();
    };

    // A socket's place among its device's sockets of one group and kind, held while it is open.
    class Slot {
    public:
        Slot() = default;
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&&) = delete;
        Slot(const Slot&) = delete;
        ~Slot();

    private:
        friend class DeviceSockets;
        Slot(DeviceSockets& sockets, std::string key, std::uint64_t order);

        DeviceSockets* sockets_ = nullptr;
        std::string key_;
        std::uint64_t order_ = 0;
    };

    explicit DeviceSockets(int perGroupAndKind) : perKey_(perGroupAndKind) {}

    // Takes a place for a socket of `deviceId` at `path` (the group's watch or session socket);
    // when the device holds its cap there, `evict` of its oldest socket is called (under the
    // lock: it must only post to the socket's loop) and that place is given up.
    [[nodiscard]] Slot open(const std::string& deviceId, const std::string& path,
                            std::function<void()> evict);
    std::shared_ptr<Traffic> traffic(const std::string& deviceId);

private:
    struct Open {
        std::uint64_t order;
        std::function<void()> evict;
    };
    void close(const std::string& key, std::uint64_t order);

    const int perKey_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::deque<Open>> open_;  // oldest first
    // Kept after the device's last socket closes until it has rested, so that a sender cannot
    // refill its buckets by opening again.
    std::unordered_map<std::string, std::shared_ptr<Traffic>> traffic_;
    std::size_t sweepAt_ = 64;
    std::uint64_t nextOrder_ = 0;
};

}  // namespace lumavine::relay
