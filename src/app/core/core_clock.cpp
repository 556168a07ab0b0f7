#include "app/core/core_clock.h"

#include <chrono>

namespace lumavine {

std::int64_t currentTimeMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

CoreClock CoreClock::system() {
    return CoreClock{
        &currentTimeMs,
        [] {
            using namespace std::chrono;
            return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
        },
    };
}

}  // namespace lumavine
