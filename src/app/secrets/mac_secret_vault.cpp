#include "app/secrets/mac_secret_vault.h"

#include <algorithm>
#include <set>

#include "app/core/text.h"
#include "app/secrets/mac_secret_vault_exception.h"
#include "app/secrets/vault_seal.h"

namespace lumavine {
namespace {

using Code = MacSecretVaultException::Code;

// Zero-fills a text that held a secret when the scope ends, also on exceptions.
struct WipeText {
    std::string& text;
    ~WipeText() { secureWipe(text); }
};

}  // namespace

std::shared_ptr<MacSecretVault> MacSecretVault::create(MacSecretVaultStorage storage,
                                                       const MacSecretVaultPlatform& platform) {
    return std::shared_ptr<MacSecretVault>(new MacSecretVault(std::move(storage), platform));
}

MacSecretVault::MacSecretVault(MacSecretVaultStorage storage,
                               const MacSecretVaultPlatform& platform)
    : storage_(std::move(storage)), platform_(platform) {}

MacSecretVault::~MacSecretVault() {
    _discardMemory();
}

// ---- the queue ----

template <typename R>
QCoro::Task<R> MacSecretVault::_enqueue(Job<R> job) {
    auto self = shared_from_this();  // queued work keeps the vault alive
    auto step = [self, job = std::move(job)](Generation g) { return self->_runQueued<R>(g, job); };
    co_return co_await queue_.run(std::move(step));
}

// The queue has checked `g` when this starts.
template <typename R>
QCoro::Task<R> MacSecretVault::_runQueued(Generation g, Job<R> job) {
    if (failure_) std::rethrow_exception(failure_);
    try {
        if constexpr (std::is_void_v<R>) {
            co_await job(g);
            _check(g);
        } else {
            R result = co_await job(g);
            _check(g);
            co_return result;
        }
    } catch (...) {
        _check(g);  // a close or retry meanwhile turns any failure into "closed" or "cancelled"
        if (!failure_) failure_ = std::current_exception();
        throw;
    }
}

std::exception_ptr MacSecretVault::_ended(GenerationQueue::Ended why) {
    const Code code = why == GenerationQueue::Ended::closed ? Code::closed : Code::cancelled;
    return std::make_exception_ptr(MacSecretVaultException(code));
}

// ---- opening, creating, moving legacy items ----

QCoro::Task<void> MacSecretVault::_ensureOpen(Generation g) {
    _check(g);
    if (!snapshot_ || stale_) {
        std::optional<std::string> sealed = storage_.loadSealed();
        _check(g);
        if (!sealed) {
            co_await _create(g);
        } else {
            seen_ = true;
            co_await _loadMaster(g, false);
            _check(g);
            auto snapshot =
                std::make_shared<const VaultSnapshot>(VaultSeal::open(*master_, *sealed));
            _check(g);
            snapshot_ = std::move(snapshot);
            stale_ = false;
            _notifyProgress();
        }
    }
    co_await _moveLegacyItems(g);
}

QCoro::Task<void> MacSecretVault::_create(Generation g) {
    // A vault that existed must never be replaced by a new one (that would replace the identity).
    if (seen_) throw MacSecretVaultException(Code::vaultMissing);
    const bool fresh = storage_.isFreshDatabase();
    _check(g);
    if (!fresh) throw MacSecretVaultException(Code::vaultMissing);
    co_await _loadMaster(g, true);
    _check(g);
    std::vector<std::string> names = co_await storage_.listLegacyNames();
    _check(g);
    std::set<std::string> distinct;
    for (const auto& name : names) {
        if (!distinct.insert(name).second) throw MacSecretVaultException(Code::invalidLegacyList);
    }
    for (const auto& name : names) {
        if (!VaultSnapshot::isValidName(name)) throw MacSecretVaultException(Code::invalidKey);
    }
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return compareUtf16(a, b) < 0; });
    _commit(VaultSnapshot::created(std::move(names)), g);
}

QCoro::Task<void> MacSecretVault::_moveLegacyItems(Generation g) {
    for (;;) {
        _check(g);
        if (snapshot_->migrationComplete()) co_return;
        const std::string name = snapshot_->remainingLegacyKeys().front();
        std::optional<std::string> value = co_await storage_.readLegacyItem(name);
        std::string none;
        WipeText wipe{value ? *value : none};  // on every way out, a close included
        _check(g);
        if (!value) throw MacSecretVaultException(Code::legacyItemMissing);
        _commit(snapshot_->withFirstLegacyItem(*value), g);
    }
}

QCoro::Task<void> MacSecretVault::_loadMaster(Generation g, bool allowCreation) {
    if (master_) co_return;
    std::optional<SecretBytes> key = co_await platform_.readMaster();
    _check(g);
    if (!key) {
        if (!allowCreation) throw MacSecretVaultException(Code::masterMissing);
        key = co_await platform_.createMaster();
        _check(g);
    }
    if (key->size() != MacSecretVaultPlatform::kMasterKeyBytes) {
        throw MacSecretVaultException(Code::invalidMaster);
    }
    master_ = std::move(*key);
}

void MacSecretVault::_commit(VaultSnapshot snapshot, Generation g) {
    _check(g);
    const std::string text = VaultSeal::seal(*master_, snapshot);
    if (text.size() > VaultSeal::kMaxSealedLength) {
        throw MacSecretVaultException(Code::vaultTooLarge);
    }
    try {
        storage_.persistSealed(text);
    } catch (...) {
        stale_ = true;  // the database may differ from memory now: reread it next time
        throw;
    }
    seen_ = true;
    snapshot_ = std::make_shared<const VaultSnapshot>(std::move(snapshot));
    stale_ = false;
    _notifyProgress();
}

void MacSecretVault::_notifyProgress() {
    const auto remaining = static_cast<std::int64_t>(snapshot_->remainingLegacyKeys().size());
    progress_ =
        MacVaultMigrationProgress{snapshot_->migrationTotal() - remaining,
                                  snapshot_->migrationTotal(), snapshot_->migrationComplete()};
    if (!storage_.progress) return;
    try {
        storage_.progress(progress_);
    } catch (...) {  // NOLINT(bugprone-empty-catch): progress is advisory; a failing
                     // listener changes nothing
    }
}

void MacSecretVault::_discardMemory() {
    master_.reset();  // SecretBytes zero-fills itself
    snapshot_.reset();
    stale_ = true;
}

// ---- operations ----

QCoro::Task<void> MacSecretVault::open() {
    auto self = shared_from_this();
    Job<void> job = [self](Generation g) { return self->_ensureOpen(g); };
    co_await _enqueue(std::move(job));
}

QCoro::Task<std::optional<std::string>> MacSecretVault::read(std::string name) {
    auto self = shared_from_this();
    Job<std::optional<std::string>> job = [self, name](Generation g) {
        return self->_readJob(g, name);
    };
    co_return co_await _enqueue(std::move(job));
}

QCoro::Task<void> MacSecretVault::write(std::string name, std::string value) {
    auto self = shared_from_this();
    SecretText held = makeSecretText(std::move(value));
    Job<void> job = [self, name, held](Generation g) { return self->_writeJob(g, name, held); };
    co_await _enqueue(std::move(job));
}

QCoro::Task<void> MacSecretVault::remove(std::string name) {
    auto self = shared_from_this();
    Job<void> job = [self, name](Generation g) { return self->_removeJob(g, name); };
    co_await _enqueue(std::move(job));
}

QCoro::Task<std::vector<std::string>> MacSecretVault::keys() {
    auto self = shared_from_this();
    Job<std::vector<std::string>> job = [self](Generation g) { return self->_keysJob(g); };
    co_return co_await _enqueue(std::move(job));
}

QCoro::Task<std::optional<std::string>> MacSecretVault::_readJob(Generation g, std::string name) {
    co_await _ensureOpen(g);
    _check(g);
    const std::string* value = snapshot_->find(name);
    co_return value ? std::optional<std::string>(*value) : std::nullopt;
}

QCoro::Task<void> MacSecretVault::_writeJob(Generation g, std::string name, SecretText value) {
    if (!VaultSnapshot::isValidName(name)) throw MacSecretVaultException(Code::invalidKey);
    co_await _ensureOpen(g);
    _check(g);
    const std::string* stored = snapshot_->find(name);
    if (stored && *stored == *value) co_return;
    _commit(snapshot_->withSecret(name, *value), g);
}

QCoro::Task<void> MacSecretVault::_removeJob(Generation g, std::string name) {
    co_await _ensureOpen(g);
    _check(g);
    if (!snapshot_->find(name)) co_return;
    _commit(snapshot_->withoutSecret(name), g);
}

QCoro::Task<std::vector<std::string>> MacSecretVault::_keysJob(Generation g) {
    co_await _ensureOpen(g);
    _check(g);
    co_return snapshot_->names();
}

void MacSecretVault::retryAccess() {
    if (queue_.isClosed()) throw MacSecretVaultException(Code::closed);
    if (!failure_) return;
    queue_.cancelQueued();
    failure_ = nullptr;
}

void MacSecretVault::close() {
    if (queue_.isClosed()) return;
    queue_.close();
    _discardMemory();
}

}  // namespace lumavine
