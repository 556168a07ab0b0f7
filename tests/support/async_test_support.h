// Helpers for tests that drive the Qt event loop.
#pragma once

#include <chrono>
#include <functional>

namespace lumavine::test {

// Runs the event loop until `done()` holds or `limit` of real time has passed; returns `done()`.
bool runEventLoopUntil(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace lumavine::test
