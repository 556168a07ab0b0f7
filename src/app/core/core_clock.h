// The two clocks the synchronous core reads: wall time (ms since the Unix epoch) and a monotonic
// stopwatch (ms from an arbitrary start). Each is a plain getter so that tests can drive time.
#pragma once

#include <cstdint>
#include <functional>

namespace lumavine {

// Milliseconds since the Unix epoch from the system clock.
std::int64_t currentTimeMs();

struct CoreClock {
    std::function<std::int64_t()> wallMs;
    std::function<std::int64_t()> monotonicMs;

    // The system's wall clock and its steady clock.
    static CoreClock system();
};

}  // namespace lumavine
