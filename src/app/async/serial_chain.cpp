#include "app/async/serial_chain.h"

#include <QCoreApplication>

#include "app/async/event_loop.h"

namespace lumavine {

SerialChain::Release::~Release() {
    if (state->waiting.empty()) {
        state->busy = false;
        return;
    }
    auto next = state->waiting.front();
    state->waiting.pop_front();
    if (QCoreApplication::instance() == nullptr) {
        next.resume();  // no event loop (the process shuts down): hand over at once
        return;
    }
    postToEventLoop([next]() { next.resume(); });
}

}  // namespace lumavine
