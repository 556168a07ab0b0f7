/*
 * Stamps one line and writes it to standard error under a process-wide lock, so that lines from
 * several threads do not mix.
 */
#include "relay/relay_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace lumavine::relay {

void logLine(std::string_view line) {
    static std::mutex mutex;
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::lock_guard lock(mutex);
    // A string_view need not end in a null character, so its length is passed.
    std::fprintf(stderr, "%s quillbay-relay: %.*s\n", stamp, static_cast<int>(line.size()),
                 line.data());
    std::fflush(stderr);
}

}  // namespace lumavine::relay
