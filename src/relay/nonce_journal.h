// Keeps the nonces of accepted signed requests across restarts. The replay guard in memory
// refuses a repeated nonce at once; the journal stores every nonce it admits in the relay's
// database before the request is served, and a starting relay loads the nonces still inside
// the timestamp window into its replay guard. So no request signed before a restart is accepted
// twice, whether the relay stopped cleanly or was killed, and a fresh request is never refused
// for the restart.
//
// The nonces are stored in batches ("group commit") by the event loops themselves, with no
// thread of its own to wake: the first request that finds no commit under way schedules one on
// its loop, behind the other work that loop has ready, and every nonce queued until it runs (from
// any loop) goes into that one transaction; nonces queued while it commits go into the next,
// which the same loop schedules again behind its other work. A lone request waits for one small
// commit; under load a commit covers many requests. A request is served only once the
// transaction holding its nonce has committed: a nonce that was never stored was never
// acknowledged. The commit reaches the database's write-ahead log, which a crash or kill of the
// relay does not lose; like every table of the relay (synchronous=NORMAL), the last commits
// before a power failure may be lost.
//
// Each server checks nonces in its own memory: two servers running over one data folder learn
// each other's nonces only when they start.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include "relay/relay_store.h"
#include "relay/replay_guard.h"

namespace lumavine::relay {

class NonceJournal {
public:
    // Loads the nonces the store remembers at `nowMs` into `replay`.
    NonceJournal(RelayStore& store, ReplayGuard& replay, std::int64_t nowMs);
    NonceJournal(const NonceJournal&) = delete;
    NonceJournal& operator=(const NonceJournal&) = delete;

    using Signature = void(std::exception_ptr);

    // Stores `key` until `forgetAtMs`; completes once committed, or with an exception when the
    // database failed. The token's executor is the event loop that may run the commit.
    template <class Token>
    auto asyncRecord(std::string key, std::int64_t forgetAtMs, std::int64_t nowMs, Token&& token) {
        return boost::asio::async_initiate<Token, Signature>(
            [this](auto handler, std::string k, std::int64_t forgetAt, std::int64_t now) {
                boost::asio::any_io_executor executor =
                    boost::asio::get_associated_executor(handler);
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                Completion done = [executor, shared](std::exception_ptr error) {
                    boost::asio::post(executor, [shared, error] { std::move (*shared)(error); });
                };
                enqueue({std::move(k), forgetAt}, now, std::move(done), executor);
            },
            token, std::move(key), forgetAtMs, nowMs);
    }

    // Stores what is still queued without completing it: for a stopping server whose loops no
    // longer run but still exist (a dropped request is ended on its loop).
    void flushQueued();

private:
    using Completion = std::function<Signature>;
    struct Pending {
        RelayStore::NonceRecord record;
        Completion done;
    };

    void enqueue(RelayStore::NonceRecord record, std::int64_t nowMs, Completion done,
                 const boost::asio::any_io_executor& loop);
    void commit(const boost::asio::any_io_executor& loop);
    // Moves the queue into `batch` and its records into `records`; returns the latest time seen.
    std::int64_t takeQueued(std::vector<Pending>& batch,
                            std::vector<RelayStore::NonceRecord>& records);

    RelayStore& store_;
    std::mutex mutex_;
    std::vector<Pending> queue_;
    std::int64_t latestNow_ = 0;
    bool scheduled_ = false;  // a commit is scheduled or running
    bool failing_ = false;    // the last commit failed (used by the running commit only)
};

}  // namespace lumavine::relay
