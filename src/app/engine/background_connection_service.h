// BackgroundConnectionService: the engine's hold on a connection kept while the app is in the
// background. This platform has none to keep, so there is no platform object and no stream of
// platform events; the service keeps the ordered chain of the engine's updates and counts them.
//
//     BackgroundConnectionService background;
//     co_await background.update(/*refresh=*/true);   // the app came back to the foreground
//     background.updates();                           // 1; lastRefresh() is true
//     background.dispose();
//
// Each `update` appends one step to the service's chain; the step runs after every earlier one
// and records the update. Nothing is sent to the relay. Runs on the event loop.
#pragma once

#include <cstdint>
#include <memory>

#include <qcoro/qcorotask.h>

#include "app/async/serial_chain.h"

namespace lumavine {

class BackgroundConnectionService {
public:
    BackgroundConnectionService() : record_(std::make_shared<Record>()) {}
    BackgroundConnectionService(const BackgroundConnectionService&) = delete;
    BackgroundConnectionService& operator=(const BackgroundConnectionService&) = delete;

    // Appends an update to the chain and completes when it has run; never fails (a failing step
    // is logged and dropped). After `dispose` nothing is appended and it completes at once.
    QCoro::Task<void> update(bool refresh = false);

    // Updates that have run, and the refresh flag of the latest (false before any).
    std::uint64_t updates() const { return record_->updates; }
    bool lastRefresh() const { return record_->lastRefresh; }

    // Goes up once, on `dispose`.
    std::uint64_t generation() const { return generation_; }
    bool isDisposed() const { return disposed_; }

    // The first call marks the service disposed and bumps the generation; later calls do nothing.
    void dispose();

private:
    struct Record {
        std::uint64_t updates = 0;
        bool lastRefresh = false;
    };

    // One step of the chain.
    static QCoro::Task<void> recordUpdate(std::shared_ptr<Record> record, bool refresh);

    // Shared with the steps: a chain's steps may in general outlive their owner.
    std::shared_ptr<Record> record_;
    SerialChain chain_;
    std::uint64_t generation_ = 0;
    bool disposed_ = false;
};

}  // namespace lumavine
