// SecretSessionCache: the serial front of the secret vault. Every secret read, write and deletion
// runs one at a time in call order; values read or written are remembered; simultaneous reads of
// one name share a single backing read; a keychain refusal becomes a standing block.
//
//     auto cache = SecretSessionCache::create(deleteOp, readOp, writeOp);   // the vault's
//     co_await cache->write("identity-seed", seed);
//     std::optional<std::string> seed = co_await cache->read("identity-seed");  // from memory
//
// A keychain refusal is a ChannelException "Unexpected security result code" whose details are
// one of the statuses -128, -25293, -25308, -25294: it fails with SecretAccessBlockedException,
// and so does every later operation without reaching the vault, until `liftBlock`. Any other
// failure passes on unchanged and blocks nothing. `clear` drops every value and cancels what is
// queued (it fails with the ended error, a StateError); `close` does the same for good, and every
// later call fails with the ended error. Queued work keeps the cache alive.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "app/async/generation_queue.h"
#include "app/async/shared_task.h"
#include "app/core/state_error.h"
#include "app/secrets/secret_text.h"

namespace lumavine {

class SecretSessionCache : public std::enable_shared_from_this<SecretSessionCache> {
public:
    using DeleteOperation = std::function<QCoro::Task<void>(std::string name)>;
    using ReadOperation = std::function<QCoro::Task<std::optional<std::string>>(std::string name)>;
    using WriteOperation = std::function<QCoro::Task<void>(std::string name, std::string value)>;

    static constexpr const char* kEndedText = "安全存储会话已结束，操作已取消";
    static constexpr const char* kRefusalCode = "Unexpected security result code";

    static std::shared_ptr<SecretSessionCache> create(DeleteOperation deleteOp,
                                                      ReadOperation readOp, WriteOperation writeOp);
    ~SecretSessionCache();
    SecretSessionCache(const SecretSessionCache&) = delete;
    SecretSessionCache& operator=(const SecretSessionCache&) = delete;

    QCoro::Task<std::optional<std::string>> read(std::string name);
    QCoro::Task<void> write(std::string name, std::string value);
    QCoro::Task<void> remove(std::string name);

    void clear();
    void close();

    bool isBlocked() const { return block_ != nullptr; }
    bool isClosed() const { return queue_.isClosed(); }
    // Lets operations reach the vault again after a keychain refusal; the generation stays.
    void liftBlock() { block_ = nullptr; }

    // True for the channel errors of the keychain statuses that block.
    static bool isKeychainRefusal(const std::exception& error);
    static StateError _ended() { return StateError(kEndedText); }

private:
    SecretSessionCache(DeleteOperation deleteOp, ReadOperation readOp, WriteOperation writeOp);

    using Generation = GenerationQueue::Generation;
    template <typename R>
    using Job = std::function<QCoro::Task<R>(Generation)>;
    template <typename R>
    using Action = std::function<QCoro::Task<R>()>;
    struct PendingRead {
        std::uint64_t id;
        SharedTask<std::optional<std::string>> read;
    };

    template <typename R>
    QCoro::Task<R> _access(Action<R> action);

    QCoro::Task<std::optional<std::string>> _readJob(Generation g, std::string name);
    QCoro::Task<void> _writeJob(Generation g, std::string name, SecretText value);
    QCoro::Task<void> _removeJob(std::string name);
    void _forget(const std::string& name);
    void _remember(const std::string& name, const std::string& value);

    DeleteOperation delete_;
    ReadOperation read_;
    WriteOperation write_;
    // Closing or clearing cancels what is queued: it fails with the ended error.
    GenerationQueue queue_{
        [](GenerationQueue::Ended) { return std::make_exception_ptr(_ended()); }};
    std::map<std::string, std::string> values_;
    std::map<std::string, PendingRead> pendingReads_;
    std::uint64_t nextReadId_ = 0;
    std::exception_ptr block_;
};

}  // namespace lumavine
