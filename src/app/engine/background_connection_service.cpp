/*
 * Runs the engine's background updates in order on a serial chain and counts them in a record
 * shared with the queued steps. Disposal sets a flag and bumps the generation but leaves the chain
 * alone: later updates return before reaching it, and steps already queued are not cancelled.
 */
#include "app/engine/background_connection_service.h"

#include <exception>

#include "app/async/event_loop.h"

namespace lumavine {
namespace {

QCoro::Task<void> ignoringFailure(QCoro::Task<void> step) {
    try {
        co_await step;
    } catch (const std::exception& e) {
        qCDebug(lcAsync) << "background connection update failed:" << e.what();
    }
}

}  // namespace

QCoro::Task<void> BackgroundConnectionService::recordUpdate(std::shared_ptr<Record> record,
                                                            bool refresh) {
    ++record->updates;
    record->lastRefresh = refresh;
    co_return;
}

QCoro::Task<void> BackgroundConnectionService::update(bool refresh) {
    if (disposed_) co_return;
    auto step = [record = record_, refresh] { return recordUpdate(record, refresh); };
    co_await ignoringFailure(chain_.run(std::move(step)));
}

void BackgroundConnectionService::dispose() {
    if (disposed_) return;
    disposed_ = true;
    ++generation_;
}

}  // namespace lumavine
