#include "relay/nonce_journal.h"

#include <algorithm>
#include <stdexcept>

namespace lumavine::relay {

NonceJournal::NonceJournal(RelayStore& store, ReplayGuard& replay, std::int64_t nowMs)
    : store_(store) {
    for (const auto& record : store_.liveNonces(nowMs)) {
        replay.admit(record.key, record.forgetAt, nowMs);
    }
    writer_ = std::thread([this] { run(); });
}

NonceJournal::~NonceJournal() {
    stop();
}

void NonceJournal::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
}

void NonceJournal::enqueue(RelayStore::NonceRecord record, std::int64_t nowMs, Completion done) {
    {
        std::unique_lock lock(mutex_);
        if (!stopping_) {
            queue_.push_back({std::move(record), std::move(done)});
            latestNow_ = std::max(latestNow_, nowMs);
            lock.unlock();
            wake_.notify_one();
            return;
        }
    }
    done(std::make_exception_ptr(std::runtime_error("the relay is stopping")), false);
}

void NonceJournal::run() {
    std::vector<Pending> batch;
    std::vector<RelayStore::NonceRecord> records;
    for (;;) {
        std::int64_t nowMs = 0;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping, and everything is stored
            batch.swap(queue_);
            nowMs = latestNow_;
        }
        records.clear();
        for (auto& pending : batch) records.push_back(std::move(pending.record));
        std::exception_ptr error;
        std::vector<bool> fresh;
        try {
            fresh = store_.recordNonces(records, nowMs);
        } catch (...) {
            error = std::current_exception();
        }
        for (std::size_t i = 0; i < batch.size(); ++i) {
            batch[i].done(error, !error && fresh[i]);
        }
        batch.clear();
    }
}

}  // namespace lumavine::relay
