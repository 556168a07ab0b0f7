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
    if (!channelError || channelError->code() != kRefusalCode) return false;
    const ChannelValue& details = channelError->details();
    return details.isInt() &&
           std::find(kStatuses.begin(), kStatuses.end(), details.asInt()) != kStatuses.end();
}

// ---- the queue and the block ----

template <typename R>
QCoro::Task<R> SecretSessionCache::_enqueue(Job<R> job) {
    auto self = shared_from_this();  // queued work keeps the cache alive
    const int g = generation_;
    auto step = [self, g, job = std::move(job)]() { return self->_runQueued<R>(g, job); };
    co_return co_await queue_.run(std::move(step));
}

template <typename R>
QCoro::Task<R> SecretSessionCache::_runQueued(int g, Job<R> job) {
    if (closed_ || generation_ != g) throw _ended();
    co_return co_await job();
}

template <typename R>
QCoro::Task<R> SecretSessionCache::_access(Job<R> action) {
    if (block_) std::rethrow_exception(block_);
    try {
        co_return co_await action();
    } catch (const std::exception& e) {
        if (!isKeychainRefusal(e)) throw;
    }
    block_ = std::make_exception_ptr(SecretAccessBlockedException());
    std::rethrow_exception(block_);
}

// ---- operations ----

QCoro::Task<std::optional<std::string>> SecretSessionCache::read(std::string name) {
    auto self = shared_from_this();
    if (closed_) throw _ended();
    auto pending = pendingReads_.find(name);
    if (pending != pendingReads_.end()) {
        SharedTask<std::optional<std::string>> shared = pending->second.read;
        co_return co_await shared;
    }
    const int g = generation_;
    const std::uint64_t id = ++nextReadId_;
    Job<std::optional<std::string>> job = [self, g, name] { return self->_readJob(g, name); };
    SharedTask<std::optional<std::string>> shared(_enqueue(std::move(job)));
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

QCoro::Task<std::optional<std::string>> SecretSessionCache::_readJob(int g, std::string name) {
    // An explicit copy: QCoro moves from an lvalue of another type that is co_returned.
    if (auto cached = values_.find(name); cached != values_.end()) {
        co_return std::optional<std::string>(cached->second);
    }
    auto self = shared_from_this();
    Job<std::optional<std::string>> action = [self, name] { return self->read_(name); };
    std::optional<std::string> value = co_await _access(std::move(action));
    if (value && generation_ == g) _remember(name, *value);
    co_return value;
}

QCoro::Task<void> SecretSessionCache::write(std::string name, std::string value) {
    auto self = shared_from_this();
    SecretText held = makeSecretText(std::move(value));
    if (closed_) throw _ended();
    pendingReads_.erase(name);  // reads from now on queue behind this write
    const int g = generation_;
    Job<void> job = [self, g, name, held] { return self->_writeJob(g, name, held); };
    co_await _enqueue(std::move(job));
}

QCoro::Task<void> SecretSessionCache::_writeJob(int g, std::string name, SecretText value) {
    if (auto cached = values_.find(name); cached != values_.end() && cached->second == *value) {
        co_return;
    }
    auto self = shared_from_this();
    bool started = false;
    Job<void> action = [self, name, value, &started] {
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
    if (generation_ == g) _remember(name, *value);
}

QCoro::Task<void> SecretSessionCache::remove(std::string name) {
    auto self = shared_from_this();
    if (closed_) throw _ended();
    pendingReads_.erase(name);
    Job<void> job = [self, name] { return self->_removeJob(name); };
    co_await _enqueue(std::move(job));
}

QCoro::Task<void> SecretSessionCache::_removeJob(std::string name) {
    auto self = shared_from_this();
    Job<void> action = [self, name] { return self->delete_(name); };
    co_await _access(std::move(action));
    _forget(name);
}

void SecretSessionCache::clear() {
    ++generation_;
    for (auto& entry : values_) secureWipe(entry.second);
    values_.clear();
    pendingReads_.clear();
}

void SecretSessionCache::close() {
    closed_ = true;
    clear();
}

void SecretSessionCache::_forget(const std::string& name) {
    auto it = values_.find(name);
    if (it == values_.end()) return;
    secureWipe(it->second);
    values_.erase(it);
}

void SecretSessionCache::_remember(const std::string& name, const std::string& value) {
    _forget(name);
    values_.emplace(name, value);
}

}  // namespace lumavine
