/*
 * Runs the group commit as a chain of posted tasks. enqueue appends under the lock and posts a
 * commit when none is scheduled; commit swaps the whole queue out, writes it with the lock
 * released, hands the one result to each waiter and posts itself again if more arrived meanwhile.
 * The posted tasks capture this, so the journal must outlive them.
 */
#include "relay/nonce_journal.h"

#include <algorithm>
#include <string>

#include "relay/relay_log.h"

namespace lumavine::relay {

NonceJournal::NonceJournal(RelayStore& store, ReplayGuard& replay, std::int64_t nowMs)
    : store_(store) {
    for (const auto& record : store_.liveNonces(nowMs)) {
        replay.admit(record.key, record.forgetAt, nowMs);
    }
}

void NonceJournal::enqueue(RelayStore::NonceRecord record, std::int64_t nowMs, Completion done,
                           const boost::asio::any_io_executor& loop) {
    std::lock_guard lock(mutex_);
    queue_.push_back({std::move(record), std::move(done)});
    // Loops may enqueue out of time order; the maximum keeps a batch's time from going back: 1000
    // after 1005 leaves 1005.
    latestNow_ = std::max(latestNow_, nowMs);
    if (scheduled_) return;
    scheduled_ = true;
    // Behind the loop's other ready work, so that what it verifies meanwhile joins the batch.
    boost::asio::post(loop, [this, loop] { commit(loop); });
}

std::int64_t NonceJournal::takeQueued(std::vector<Pending>& batch,
                                      std::vector<RelayStore::NonceRecord>& records) {
    std::int64_t nowMs = 0;
    {
        std::lock_guard lock(mutex_);
        // The batch comes in empty, so the swap also empties the queue, and the lock is held for
        // no database work.
        batch.swap(queue_);
        nowMs = latestNow_;
    }
    records.reserve(batch.size());
    for (auto& pending : batch) records.push_back(std::move(pending.record));
    return nowMs;
}

void NonceJournal::commit(const boost::asio::any_io_executor& loop) {
    std::vector<Pending> batch;
    std::vector<RelayStore::NonceRecord> records;
    const std::int64_t nowMs = takeQueued(batch, records);
    std::exception_ptr error;
    try {
        if (!records.empty()) store_.recordNonces(records, nowMs);
    } catch (...) {
        error = std::current_exception();
    }
    // Logs only when the state changes, so a long outage gives one line rather than one per batch.
    if (!records.empty() && static_cast<bool>(error) != failing_) {
        failing_ = static_cast<bool>(error);
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                logLine(std::string("cannot store nonces, writes are refused: ") + e.what());
            } catch (...) {
                logLine("cannot store nonces, writes are refused");
            }
        } else {
            logLine("nonces are stored again");
        }
    }
    for (auto& pending : batch) pending.done(error);
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
        scheduled_ = false;
    } else {
        // scheduled_ stays true here, so an enqueue on another loop cannot start a second commit
        // beside this one.
        boost::asio::post(loop, [this, loop] { commit(loop); });
    }
}

void NonceJournal::flushQueued() {
    std::vector<Pending> batch;
    std::vector<RelayStore::NonceRecord> records;
    const std::int64_t nowMs = takeQueued(batch, records);
    // A database failure goes to the caller here, and the waiters are dropped uncalled.
    if (!records.empty()) store_.recordNonces(records, nowMs);
}

}  // namespace lumavine::relay
