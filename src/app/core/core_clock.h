// CoreClock: the two times the app reads, without Qt. The async toolkit's Clock extends it with
// timers, so the core and the Qt code read one clock and tests drive one VirtualClock.
//
//     const CoreClock& clock = CoreClock::system();  // or any Clock, e.g. a test's VirtualClock
//     std::int64_t now = clock.nowMs();              // wall time, ms since the Unix epoch
//     std::int64_t t0 = clock.monotonicMs();         // for leases and time-outs; never goes back
//
// Whoever takes a clock by reference keeps only a pointer to it: the clock must outlive them.
#pragma once

#include <cstdint>

namespace lumavine {

class CoreClock {
public:
    virtual ~CoreClock() = default;

    // Wall-clock time in milliseconds since the Unix epoch.
    virtual std::int64_t nowMs() const = 0;
    // Milliseconds since an arbitrary start; never goes back, unaffected by wall-clock changes.
    virtual std::int64_t monotonicMs() const = 0;

    // The system's wall clock and its steady clock, for the whole process.
    static const CoreClock& system();
};

// CoreClock::system().nowMs().
std::int64_t currentTimeMs();

}  // namespace lumavine
