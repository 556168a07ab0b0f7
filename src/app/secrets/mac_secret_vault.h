// MacSecretVault: all of the app's secrets as one map of names to texts, sealed with AES-256-GCM
// under a 32-byte master key that the host keeps in the keychain, stored in one state row.
//
//     auto vault = MacSecretVault::create(storage, platform);
//     co_await vault->open();                       // load, or create and move legacy items in
//     co_await vault->write("identity-seed", seed);
//     std::optional<std::string> seed = co_await vault->read("identity-seed");
//     vault->close();                               // for good; the master key is zero-filled
//
// Every operation runs alone on the vault's serial queue, and each first opens the vault when it
// is not loaded (or its last persist failed). The vault is created only on a database that never
// held one (no marker row) and in a run that has not seen it; a missing sealed row otherwise, a
// missing master key, a damaged or unverifiable vault stop with MacSecretVaultException and
// write nothing. A new vault moves the legacy keychain items in, one committed item at a time, so
// an interrupted move resumes with the first name still listed.
// The first failure of any queued operation is held and repeated to every later one until
// `retryAccess`; a retry (when a failure is held) and `close` make work queued before them fail
// with "cancelled" and "closed". Queued work keeps the vault alive; the storage operations and
// the platform must outlive every operation that reaches them (after a close none does).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/async/generation_queue.h"
#include "app/core/bytes.h"
#include "app/secrets/mac_secret_vault_platform.h"
#include "app/secrets/mac_secret_vault_storage.h"
#include "app/secrets/mac_vault_migration_progress.h"
#include "app/secrets/secret_text.h"
#include "app/secrets/vault_snapshot.h"

namespace lumavine {

class MacSecretVault : public std::enable_shared_from_this<MacSecretVault> {
public:
    static std::shared_ptr<MacSecretVault> create(MacSecretVaultStorage storage,
                                                  const MacSecretVaultPlatform& platform);
    ~MacSecretVault();
    MacSecretVault(const MacSecretVault&) = delete;
    MacSecretVault& operator=(const MacSecretVault&) = delete;

    // Completes when the vault is loaded or created and every legacy item is moved.
    QCoro::Task<void> open();
    QCoro::Task<std::optional<std::string>> read(std::string name);
    // Names must hold 1 to 4096 characters ("invalidKey" otherwise). Writing the value already
    // stored writes nothing.
    QCoro::Task<void> write(std::string name, std::string value);
    // Removes the name; an absent name writes nothing.
    QCoro::Task<void> remove(std::string name);
    // Every secret name, in the order the secrets were added.
    QCoro::Task<std::vector<std::string>> keys();

    // Lifts a held failure: work queued before fails with "cancelled", the next operation loads
    // the vault again when needed. Throws "closed" after close.
    void retryAccess();
    // Ends the vault for good; later calls do nothing.
    void close();

    bool hasStandingFailure() const { return failure_ != nullptr; }
    bool isClosed() const { return queue_.isClosed(); }
    const MacVaultMigrationProgress& latestProgress() const { return progress_; }

private:
    MacSecretVault(MacSecretVaultStorage storage, const MacSecretVaultPlatform& platform);

    using Generation = GenerationQueue::Generation;
    template <typename R>
    using Job = std::function<QCoro::Task<R>(Generation)>;

    template <typename R>
    QCoro::Task<R> _enqueue(Job<R> job);
    template <typename R>
    QCoro::Task<R> _runQueued(Generation g, Job<R> job);
    // Throws "closed" after a close and "cancelled" after a retry since generation `g`.
    void _check(Generation g) const { queue_.check(g); }
    QCoro::Task<void> _ensureOpen(Generation g);
    QCoro::Task<void> _create(Generation g);
    QCoro::Task<void> _moveLegacyItems(Generation g);
    QCoro::Task<void> _loadMaster(Generation g, bool allowCreation);
    void _commit(VaultSnapshot snapshot, Generation g);
    void _notifyProgress();
    void _discardMemory();

    QCoro::Task<std::optional<std::string>> _readJob(Generation g, std::string name);
    QCoro::Task<void> _writeJob(Generation g, std::string name, SecretText value);
    QCoro::Task<void> _removeJob(Generation g, std::string name);
    QCoro::Task<std::vector<std::string>> _keysJob(Generation g);
    static std::exception_ptr _ended(GenerationQueue::Ended why);

    MacSecretVaultStorage storage_;
    const MacSecretVaultPlatform& platform_;
    GenerationQueue queue_{&MacSecretVault::_ended};
    std::optional<SecretBytes> master_;
    std::shared_ptr<const VaultSnapshot> snapshot_;
    std::exception_ptr failure_;
    bool stale_ = true;
    bool seen_ = false;
    MacVaultMigrationProgress progress_;
};

}  // namespace lumavine
