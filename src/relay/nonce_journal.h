// Keeps the nonces of accepted signed requests across restarts. The replay guard in memory
// refuses a repeated nonce at once; the journal stores every nonce it admits in the relay's
// database before the request is served, and a starting relay loads the nonces still inside
// the timestamp window into its replay guard. So no request signed before a restart is accepted
// twice, whether the relay stopped cleanly or was killed, and a fresh request is never refused
// for the restart.
//
// The nonces are stored by one writer thread in batches ("group commit"): while one transaction
// commits, the next requests queue up, and the following transaction takes all of them. A lone
// request waits for one small commit; under load a commit covers many requests. A request is
// served only once the transaction holding its nonce has committed: a nonce that was never
// stored was never acknowledged. The commit reaches the database's write-ahead log, which a
// crash or kill of the relay does not lose; like every table of the relay (synchronous=NORMAL),
// the last commits before a power failure may be lost.
//
// The insert is also the check across servers sharing one data folder: a nonce another server
// stored and still remembers is reported as not new.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include "relay/relay_store.h"
#include "relay/replay_guard.h"

namespace lumavine::relay {

class NonceJournal {
public:
    // Loads the nonces the store remembers at `nowMs` into `replay` and starts the writer.
    NonceJournal(RelayStore& store, ReplayGuard& replay, std::int64_t nowMs);
    ~NonceJournal();
    NonceJournal(const NonceJournal&) = delete;
    NonceJournal& operator=(const NonceJournal&) = delete;

    using Signature = void(std::exception_ptr, bool);

    // Stores `key` until `forgetAtMs`; completes once committed, with true when the key was new,
    // false when the store already remembers it (another server admitted it), or an exception
    // when the database failed. Completes on the executor associated with the token.
    template <class Token>
    auto asyncRecord(std::string key, std::int64_t forgetAtMs, std::int64_t nowMs, Token&& token) {
        return boost::asio::async_initiate<Token, Signature>(
            [this](auto handler, std::string k, std::int64_t forgetAt, std::int64_t now) {
                // The handler runs on its own executor (the connection's event loop), never on
                // the writer thread.
                auto executor = boost::asio::get_associated_executor(handler);
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                Completion done = [executor, shared](std::exception_ptr error, bool fresh) {
                    boost::asio::post(
                        executor, [shared, error, fresh] { std::move (*shared)(error, fresh); });
                };
                enqueue({std::move(k), forgetAt}, now, std::move(done));
            },
            token, std::move(key), forgetAtMs, nowMs);
    }

    // Stores what is queued and ends the writer; later records fail. Idempotent.
    void stop();

private:
    using Completion = std::function<Signature>;
    struct Pending {
        RelayStore::NonceRecord record;
        Completion done;
    };

    void enqueue(RelayStore::NonceRecord record, std::int64_t nowMs, Completion done);
    void run();

    RelayStore& store_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Pending> queue_;
    std::int64_t latestNow_ = 0;
    bool stopping_ = false;
    std::thread writer_;
};

}  // namespace lumavine::relay
