// The local store's secrets: the vault and the session cache it is reached through, the secret
// operations and the group keys.
#include <algorithm>

#include "app/core/b64.h"
#include "app/core/errors.h"
#include "app/core/state_error.h"
#include "app/secrets/mac_secret_vault.h"
#include "app/secrets/secret_session_cache.h"
#include "app/secrets/secret_text.h"
#include "app/store/local_store.h"

namespace lumavine {
namespace {

// Reaches secrets through two layers made on first use: a vault whose sealed text lives in a state
// row of this database, and a session cache in front of it. Reads, writes and deletes pass through
// the cache, while listing names asks the vault directly. Group keys are ordinary secrets kept as
// text under names built from the group's storage id and key epoch, and saving or deleting them
// runs through groupSecrets_. Coroutines hold the cache or vault by shared pointer, and those that
// use the store again after a suspension first check lifetime_.
constexpr const char* kPendingPrefix = "pending:";
constexpr const char* kEpochInfix = ":epoch:";
constexpr const char* kIdentitySeed = "identity-seed";

// A text shorter than the prefix compares unequal, so it gives false rather than reading past its
// end.
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The key as its secret text: b64 (unpadded base64url) of the bytes.
std::string keyText(const SecretBytes& key) {
    return b64(key.view());
}

}  // namespace

// ---- the vault and the cache ----

MacSecretVault& LocalStore::_vault() {
    if (!secretBackends_ || !secretBackends_->vaultPlatform) {
        throw StateError("this store was made without a secret vault");
    }
    if (!macVault_) {
        // The callbacks capture the store by plain pointer, so they are valid only while it
        // exists.
        MacSecretVaultStorage storage;
        storage.loadSealed = [this] { return _loadSealedVault(); };
        storage.persistSealed = [this](const std::string& sealed) { _persistSealedVault(sealed); };
        // Freshness is judged by the marker row, not the vault row: if the vault row is lost but
        // the marker remains, the database does not count as new.
        storage.isFreshDatabase = [this] { return !readState(kVaultMarkerRow).has_value(); };
        storage.listLegacyNames = [this] { return _listLegacyNames(); };
        LegacySecureStorage* legacy = secretBackends_->legacyStorage;
        storage.readLegacyItem =
            [legacy](std::string name) -> QCoro::Task<std::optional<std::string>> {
            // Missing legacy storage is an error only once an item is read from it; the vault can
            // still be created without it.
            if (!legacy) throw StateError("no legacy secure storage");
            return legacy->read(std::move(name));
        };
        storage.progress = [this](const MacVaultMigrationProgress& p) { _reportProgress(p); };
        macVault_ = MacSecretVault::create(std::move(storage), *secretBackends_->vaultPlatform);
    }
    return *macVault_;
}

SecretSessionCache& LocalStore::_session() {
    if (!secretSession_) {
        // Each callback holds its own shared pointer to the vault, so the vault lives at least as
        // long as the cache that calls it.
        std::shared_ptr<MacSecretVault> vault = _vault().shared_from_this();
        secretSession_ = SecretSessionCache::create(
            [vault](std::string name) { return vault->remove(std::move(name)); },
            [vault](std::string name) { return vault->read(std::move(name)); },
            [vault](std::string name, std::string value) {
                return vault->write(std::move(name), std::move(value));
            });
    }
    return *secretSession_;
}

std::optional<std::string> LocalStore::_loadSealedVault() {
    std::optional<Json> record = readState(kVaultRow);
    if (!record) return std::nullopt;
    const Json* sealed = jsonField(*record, "sealed");
    // The row must be an object with exactly one field, a text "sealed". Any other shape throws
    // instead of returning nullopt, which is kept for an absent row, so a damaged row is not taken
    // for a missing one.
    if (record->size() != 1 || !sealed || !sealed->is_string()) {
        throw FormatException(kInvalidVaultRowError);
    }
    return sealed->get<std::string>();
}

void LocalStore::_persistSealedVault(const std::string& sealed) {
    Json row = Json::object();
    row["sealed"] = sealed;
    Json marker = Json::object();
    marker["v"] = 1;
    // Both rows are written in one transaction, so a failure cannot leave the vault row without
    // its marker or the marker without its row.
    database().transaction([&](SqliteDatabase& txn) {
        putStateRow(txn, kVaultRow, compactJson(row), ConflictRule::replace);
        putStateRow(txn, kVaultMarkerRow, compactJson(marker), ConflictRule::replace);
    });
}

QCoro::Task<std::vector<std::string>> LocalStore::_listLegacyNames() {
    // The weak pointer is copied before the first suspension, because the member itself cannot be
    // read once the store is gone.
    std::weak_ptr<const bool> lifetime = lifetime_;
    const MacSecretVaultPlatform& platform = *secretBackends_->vaultPlatform;
    std::vector<std::string> names = co_await platform.listLegacyKeys();
    _requireLive(lifetime);
    const bool hasSeed = std::find(names.begin(), names.end(), kIdentitySeed) != names.end();
    // Without the old identity a new one would be made, and the history would belong to nobody.
    if (!hasSeed && (hasChatData() || readAliasState().has_value())) {
        throw FormatException(kMissingIdentityError);
    }
    co_return names;
}

void LocalStore::_reportProgress(const MacVaultMigrationProgress& progress) {
    // Stored before the callback, so a listener that reads migrationProgress sees the new value.
    migrationProgress = progress;
    if (onChanged) onChanged();
}

void LocalStore::_requireLive(const std::weak_ptr<const bool>& lifetime) const {
    if (lifetime.expired()) throw StateError(SecretSessionCache::kEndedText);
}

bool LocalStore::secretAccessBlocked() const {
    // Looks only at a cache and vault that already exist and creates neither, so it is false
    // before the first secret is used.
    return (secretSession_ && secretSession_->isBlocked()) ||
           (macVault_ && macVault_->hasStandingFailure());
}

void LocalStore::retrySecretAccess() {
    if (secretSession_) secretSession_->liftBlock();
    if (secretBackends_) _vault().retryAccess();
}

// ---- plain secrets ----

QCoro::Task<std::optional<std::string>> LocalStore::readSecret(std::string name) {
    std::shared_ptr<SecretSessionCache> session = _session().shared_from_this();
    co_return co_await session->read(std::move(name));
}

QCoro::Task<void> LocalStore::writeSecret(std::string name, std::string value) {
    // The text stays in the coroutine frame until the write has finished, so the reference passed
    // on remains valid across the suspension.
    SecretText held = makeSecretText(std::move(value));
    std::shared_ptr<SecretSessionCache> session = _session().shared_from_this();
    co_await session->write(std::move(name), *held);
}

QCoro::Task<void> LocalStore::deleteSecret(std::string name) {
    std::shared_ptr<SecretSessionCache> session = _session().shared_from_this();
    co_await session->remove(std::move(name));
}

QCoro::Task<std::vector<std::string>> LocalStore::listSecretKeys() {
    std::shared_ptr<MacSecretVault> vault = _vault().shared_from_this();
    co_return co_await vault->keys();
}

// ---- group keys ----

std::string LocalStore::_keyName(const Group& group, std::optional<std::int64_t> epoch) {
    // Without an explicit epoch the group's current one is used. Epoch 0 adds no suffix: it gives
    // "group-key:<b64>", while epoch 3 gives "group-key:<b64>:epoch:3". Keys already stored are
    // found only while this format stays the same.
    const std::int64_t n = epoch.value_or(group.keyEpoch);
    std::string base = "group-key:" + b64(toBytes(group.storageId()));
    if (n == 0) return base;
    return base + kEpochInfix + std::to_string(n);
}

QCoro::Task<std::optional<SecretBytes>> LocalStore::groupKey(Group group,
                                                             std::optional<std::int64_t> epoch) {
    std::optional<std::string> text = co_await readSecret(_keyName(group, epoch));
    if (!text) co_return std::nullopt;
    SecretText held = makeSecretText(std::move(*text));
    co_return SecretBytes::adopt(unb64(*held));
}

QCoro::Task<void> LocalStore::_groupSecrets(std::function<QCoro::Task<void>()> action) {
    // Taken while the store exists but checked when the step starts, which may be later.
    std::weak_ptr<const bool> lifetime = lifetime_;
    auto step = [this, lifetime, action = std::move(action)]() -> QCoro::Task<void> {
        _requireLive(lifetime);  // a step queued before the store went away must not touch it
        return action();
    };
    co_await groupSecrets_.run(std::move(step));
}

QCoro::Task<void> LocalStore::_saveKeyStep(Group group, std::string name, SecretBytes key) {
    // Checked inside the step rather than in the calling method, so a group deleted while the step
    // was waiting gets no key written.
    if (_isDeleted(database(), group, true)) throw StateError(kDeletedGroupError);
    co_await writeSecret(std::move(name), keyText(key));
}

QCoro::Task<void> LocalStore::saveKey(Group group, SecretBytes key) {
    auto action = [this, group, key]() { return _saveKeyStep(group, _keyName(group), key); };
    co_await _groupSecrets(std::move(action));
}

QCoro::Task<void> LocalStore::savePendingKey(Group group, SecretBytes key) {
    auto action = [this, group, key]() {
        // The pending key keeps the epoch in its name, as in "pending:group-key:<b64>:epoch:2",
        // and so sits beside the current key without replacing it.
        return _saveKeyStep(group, kPendingPrefix + _keyName(group), key);
    };
    co_await _groupSecrets(std::move(action));
}

QCoro::Task<void> LocalStore::recoverPendingKey(Group group) {
    std::weak_ptr<const bool> lifetime = lifetime_;
    std::optional<std::string> pending = co_await readSecret(kPendingPrefix + _keyName(group));
    if (!pending) co_return;
    SecretText held = makeSecretText(std::move(*pending));
    _requireLive(lifetime);
    std::optional<SecretBytes> current = co_await groupKey(group);
    _requireLive(lifetime);
    // An existing current key wins and the pending one is then just dropped. The pending copy is
    // deleted only after the save has succeeded, so an interrupted or failed recovery can be run
    // again.
    if (!current) co_await saveKey(group, SecretBytes::adopt(unb64(*held)));
    _requireLive(lifetime);
    co_await discardPendingKey(group);
}

QCoro::Task<void> LocalStore::discardPendingKey(Group group) {
    co_await deleteSecret(kPendingPrefix + _keyName(group));
}

QCoro::Task<void> LocalStore::_deleteKeysStep(Group group) {
    std::weak_ptr<const bool> lifetime = lifetime_;
    // Asking for epoch 0 gives the name without a suffix, which is the common start of the group's
    // names for every epoch.
    const std::string base = _keyName(group, 0);
    const std::string pending = kPendingPrefix + base;
    std::vector<std::string> names = co_await listSecretKeys();
    for (const std::string& name : names) {
        // The b64 part of a name ends before ":epoch:", so another group's names never match.
        if (name == base || startsWith(name, base + kEpochInfix) || name == pending ||
            startsWith(name, pending + kEpochInfix)) {
            // Repeated for each name, since the store may go away during any of the deletions.
            _requireLive(lifetime);
            co_await deleteSecret(name);
        }
    }
}

QCoro::Task<void> LocalStore::deleteGroupKeys(Group group) {
    auto action = [this, group]() { return _deleteKeysStep(group); };
    co_await _groupSecrets(std::move(action));
}

}  // namespace lumavine
