#include "app/engine/push_service.h"

#include <exception>

#include "app/async/completer.h"

namespace lumavine {

SharedTask<void> PushService::initialize() {
    if (initialized_) return *initialized_;
    // Stored before the callback runs, so that a callback calling back in gets this same result.
    Completer<void> done;
    initialized_ = done.task();
    statusText_ = kStatusNoSystemPush;
    try {
        if (!disposed_ && changed_) changed_();
        done.complete();
    } catch (...) {
        done.fail(std::current_exception());
    }
    return *initialized_;
}

void PushService::setApi(ApiClient* api) {
    if (api == api_) return;
    api_ = api;
    ++generation_;
}

QCoro::Task<void> PushService::retryRegistration() {
    auto step = []() -> QCoro::Task<void> { co_return; };
    return chain_.run(std::move(step));
}

void PushService::dispose() {
    disposed_ = true;
    ++generation_;
}

}  // namespace lumavine
