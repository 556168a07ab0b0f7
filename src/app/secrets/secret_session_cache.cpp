/*
 * Queues each read, write and removal as a job, and the jobs reach the vault's operations through
 * _access, which holds the standing block. Jobs keep values_ in step with what the vault accepted,
 * while pendingReads_ lets a read join one of the same name that is still under way. A job that
 * outlives a clear() sees a changed generation and stores nothing.
 */
#include "app/secrets/secret_session_cache.h"

#include <algorithm>
#include <array>

#include "app/secrets/secret_access_blocked_exception.h"
#include "channels/channel_exception.h"

namespace lumavine {

std::shared_ptr<SecretSessionCache> SecretSessionCache::create(DeleteOperation deleteOp,
                                                               ReadOperation readOp,
                                                               WriteOperation writeOp) {
    return std::shared_ptr<SecretSessionCache>(
        new SecretSessionCache(std::move(deleteOp), std::move(readOp), std::move(writeOp)));
}

SecretSessionCache::SecretSessionCache(DeleteOperation deleteOp, ReadOperation readOp,
                                       WriteOperation writeOp)
    : delete_(std::move(deleteOp)), read_(std::move(readOp)), write_(std::move(writeOp)) {}

SecretSessionCache::~SecretSessionCache() {
    for (auto& entry : values_) secureWipe(entry.second);
}

bool SecretSessionCache::isKeychainRefusal(const std::exception& error) {
    static constexpr std::array<std::int64_t, 4> kStatuses = {-128, -25293, -25308, -25294};
    const auto* channelError = dynamic_cast<const ChannelException*>(&error);
    // The code alone is not enough: the same code with another status, or with details that are
    // not an integer, is an ordinary failure and sets no block.
    if (!channelError || channelError->code() != kRefusalCode) return false;
    const ChannelValue& details = channelError->details();
    return details.isInt() &&
           std::find(kStatuses.begin(), kStatuses.end(), details.asInt()) != kStatuses.end();
}

// ---- the block ----

template <typename R>
QCoro::Task<R> SecretSessionCache::_access(Action<R> action) {
    // Tested when the job runs, not when it is queued, so jobs already waiting behind a refused
    // one fail too. Reads answered from values_ and writes of an equal value return before they
    // get here, so they still succeed during a block.
    if (block_) std::rethrow_exception(block_);
    try {
        co_return co_await action();
    } catch (const std::exception& e) {
        if (!isKeychainRefusal(e)) throw;
    }
    block_ = std::make_exception_ptr(SecretAccessBlockedException());
    std::rethrow_exception(block_);
}

// ---- operations (each job holds the cache, so queued work keeps it alive) ----

QCoro::Task<std::optional<std::string>> SecretSessionCache::read(std::string name) {
    auto self = shared_from_this();
    if (queue_.isClosed()) throw _ended();
    auto pending = pendingReads_.find(name);
    if (pending != pendingReads_.end()) {
        SharedTask<std::optional<std::string>> shared = pending->second.read;
        co_return co_await shared;
    }
    // The id tells this read from a later one of the same name. Say read 1 is pending, a write
    // erases its entry and read 2 adds a new one: when read 1 ends, its id does not match and the
    // entry of read 2 stays.
    const std::uint64_t id = ++nextReadId_;
    Job<std::optional<std::string>> job = [self, name](Generation g) {
        return self->_readJob(g, name);
    };
    SharedTask<std::optional<std::string>> shared(queue_.run(std::move(job)));
    pendingReads_.insert_or_assign(name, PendingRead{id, shared});
    std::weak_ptr<SecretSessionCache> weak = self;
    shared.onDone([weak, name, id] {
        auto cache = weak.lock();
        if (!cache) return;
        auto it = cache->pendingReads_.find(name);
        if (it != cache->pendingReads_.end() && it->second.id == id) {
            cache->pendingReads_.erase(it);
        }
    });
    co_return co_await shared;
}

QCoro::Task<std::optional<std::string>> SecretSessionCache::_readJob(Generation g,
                                                                     std::string name) {
    // An explicit copy: QCoro moves from an lvalue of another type that is co_returned.
    if (auto cached = values_.find(name); cached != values_.end()) {
        co_return std::optional<std::string>(cached->second);
    }
    auto self = shared_from_this();
    Action<std::optional<std::string>> action = [self, name] { return self->read_(name); };
    std::optional<std::string> value = co_await _access(std::move(action));
    // An absent secret is not remembered, so the next read asks the vault again. The generation
    // test keeps a read that was waiting during clear() from putting its value back.
    if (value && queue_.generation() == g) _remember(name, *value);
    co_return value;
}

QCoro::Task<void> SecretSessionCache::write(std::string name, std::string value) {
    auto self = shared_from_this();
    SecretText held = makeSecretText(std::move(value));
    if (queue_.isClosed()) throw _ended();
    pendingReads_.erase(name);  // reads from now on queue behind this write
    Job<void> job = [self, name, held](Generation g) { return self->_writeJob(g, name, held); };
    co_await queue_.run(std::move(job));
}

QCoro::Task<void> SecretSessionCache::_writeJob(Generation g, std::string name, SecretText value) {
    if (auto cached = values_.find(name); cached != values_.end() && cached->second == *value) {
        co_return;
    }
    auto self = shared_from_this();
    // Stays false when a standing block stops the action before it runs; the vault was not touched
    // then, so the remembered value is kept.
    bool started = false;
    Action<void> action = [self, name, value, &started] {
        started = true;
        return self->write_(name, *value);
    };
    try {
        co_await _access(std::move(action));
    } catch (...) {
        // A write that reached the vault and failed leaves its value unknown: ask again next time.
        if (started) _forget(name);
        throw;
    }
    if (queue_.generation() == g) _remember(name, *value);
}

QCoro::Task<void> SecretSessionCache::remove(std::string name) {
    auto self = shared_from_this();
    if (queue_.isClosed()) throw _ended();
    pendingReads_.erase(name);
    Job<void> job = [self, name](Generation) { return self->_removeJob(name); };
    co_await queue_.run(std::move(job));
}

// Takes no generation, unlike the other jobs: after a clear() there is nothing to put back, and
// _forget accepts a name that is not there.
QCoro::Task<void> SecretSessionCache::_removeJob(std::string name) {
    auto self = shared_from_this();
    Action<void> action = [self, name] { return self->delete_(name); };
    co_await _access(std::move(action));
    _forget(name);
}

// Leaves block_ as it is, so a keychain refusal outlasts a clear() and only liftBlock ends it.
// Dropping the pending entries makes the next read of a name start its own job instead of joining
// a cancelled one.
void SecretSessionCache::clear() {
    queue_.cancelQueued();
    for (auto& entry : values_) secureWipe(entry.second);
    values_.clear();
    pendingReads_.clear();
}

void SecretSessionCache::close() {
    queue_.close();
    clear();
}

void SecretSessionCache::_forget(const std::string& name) {
    auto it = values_.find(name);
    if (it == values_.end()) return;
    // Erasing frees the text without zeroing it, so the wipe has to come first.
    secureWipe(it->second);
    values_.erase(it);
}

void SecretSessionCache::_remember(const std::string& name, const std::string& value) {
    // Needed because emplace leaves an existing entry unchanged: without this the old value would
    // stay after a write.
    _forget(name);
    values_.emplace(name, value);
}

}  // namespace lumavine
