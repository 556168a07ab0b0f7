/*
 * Implements CoreClock on std::chrono: the wall time comes from system_clock and the monotonic
 * time from steady_clock, both cut down to whole milliseconds.
 */
#include "app/core/core_clock.h"

#include <chrono>

namespace lumavine {
namespace {

class SystemTime final : public CoreClock {
public:
    std::int64_t nowMs() const override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    }
    std::int64_t monotonicMs() const override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }
};

}  // namespace

const CoreClock& CoreClock::system() {
    // Built on the first call, with thread-safe initialisation, and shared by later callers.
    static const SystemTime clock;
    return clock;
}

std::int64_t currentTimeMs() {
    return CoreClock::system().nowMs();
}

}  // namespace lumavine
