/*
 * Runs the vault against storage callbacks kept in memory and a master key held by an in-memory
 * host. Opening a fresh database gets a key, commits an empty sealed vault, then moves the legacy
 * items in, one commit each; reads and writes open the vault themselves when needed. A failure
 * stands until retryAccess, while close ends that vault object for good. Tests call makeVault
 * again over the same fields to act as the next run of the app, and count commits, host calls and
 * progress reports to see which steps were taken.
 */
#include "app/secrets/mac_secret_vault.h"

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/async/event_loop.h"
#include "app/async/shared_task.h"
#include "app/async/virtual_clock.h"
#include "app/secrets/mac_secret_vault_exception.h"
#include "app/secrets/vault_seal.h"
#include "channels/channel_exception.h"
#include "channels/in_process_messenger.h"
#include "support/async_test_support.h"
#include "support/in_memory_legacy_storage.h"
#include "support/in_memory_vault_host.h"

namespace lumavine {
namespace {

using Progress = MacVaultMigrationProgress;

// The vault's two state rows and its legacy items, in memory, with the host on a real channel.
class VaultTest : public ::testing::Test {
protected:
    // The storage callbacks capture this fixture, so work still waiting for the host has to finish
    // before the fields are destroyed.
    ~VaultTest() override {
        host.release();
        drainPostedEvents();
    }

    // Every vault made here shares the fixture's rows and counters. A new one finds what an
    // earlier one persisted, and persists and progress keep adding up across vaults.
    std::shared_ptr<MacSecretVault> makeVault() {
        MacSecretVaultStorage storage;
        storage.loadSealed = [this] {
            ++loads;
            return sealedRow;
        };
        // The row and the marker change together, as in one commit. The throw comes before both,
        // so a failed commit leaves the stored state as it was.
        storage.persistSealed = [this](const std::string& text) {
            if (failPersist) throw std::runtime_error("disk full");
            sealedRow = text;
            marker = true;
            ++persists;
        };
        storage.isFreshDatabase = [this] { return !marker; };
        storage.listLegacyNames = [this]() -> QCoro::Task<std::vector<std::string>> {
            // A list set by a test bypasses the platform, which would itself remove duplicates and
            // reject empty names. The list is passed as a parameter because the coroutine frame
            // keeps parameters, whereas a capture would die with the temporary lambda.
            if (legacyList)
                return [](std::vector<std::string> l) -> QCoro::Task<std::vector<std::string>> {
                    co_return l;
                }(*legacyList);
            return platform.listLegacyKeys();
        };
        storage.readLegacyItem = [this](std::string name) { return legacy.read(name); };
        storage.progress = [this](const Progress& p) { progress.push_back(p); };
        return MacSecretVault::create(std::move(storage), platform);
    }

    // The vault's code of the failure, "" when it succeeds, or "other: ..." for another failure.
    template <typename T>
    std::string codeOf(QCoro::Task<T> task) {
        try {
            test::finishPosted(std::move(task));
            return "";
        } catch (const MacSecretVaultException& e) {
            return e.code();
        } catch (const std::exception& e) {
            return std::string("other: ") + e.what();
        }
    }
    // Inspects a task that has already finished and pumps no events, so the caller has to drain
    // them first.
    template <typename T>
    static std::string codeOf(const SharedTask<T>& done) {
        try {
            done.result();
            return "";
        } catch (const MacSecretVaultException& e) {
            return e.code();
        } catch (const std::exception& e) {
            return std::string("other: ") + e.what();
        }
    }

    InProcessMessenger messenger;
    VirtualClock clock;
    test::InMemoryVaultHost host{messenger.host()};
    MacSecretVaultPlatform platform{messenger.app(), clock};
    test::InMemoryLegacyStorage legacy;
    std::optional<std::vector<std::string>> legacyList;  // replaces the host's list when set
    // The sealed text and the marker play the database: they outlast a replaced vault, and a
    // marker without a row means that a vault was lost.
    std::optional<std::string> sealedRow;
    bool marker = false;
    bool failPersist = false;
    int persists = 0;
    int loads = 0;
    std::vector<Progress> progress;
    // Declared last because makeVault uses the platform and the callbacks use the fields above,
    // which therefore exist before the vault and are destroyed after it.
    std::shared_ptr<MacSecretVault> vault = makeVault();
};

TEST_F(VaultTest, AFreshDatabaseCommitsOnceWithBothRowsAndReopensWithoutCreating) {
    test::finishPosted(vault->open());
    EXPECT_EQ(persists, 1);
    EXPECT_TRUE(marker);
    ASSERT_TRUE(sealedRow);
    // With nothing to move, the creating commit is already the end of the migration: 0 of 0,
    // complete.
    EXPECT_EQ(progress, (std::vector<Progress>{{0, 0, true}}));
    EXPECT_EQ(vault->latestProgress(), (Progress{0, 0, true}));
    EXPECT_EQ(host.calls,
              (std::vector<std::string>{"readMaster", "createMaster", "listLegacyKeys"}));
    // Opening the row directly with the host's key shows that the stored text itself is sealed
    // under that key, whatever the vault holds in memory.
    EXPECT_TRUE(VaultSeal::open(*host.master, *sealedRow).secrets().empty());

    test::finishPosted(vault->write("identity-seed", "c2VlZA"));
    EXPECT_EQ(persists, 2);
    test::finishPosted(vault->write("identity-seed", "c2VlZA"));  // unchanged: nothing written
    test::finishPosted(vault->remove("absent"));                  // absent: nothing written
    EXPECT_EQ(persists, 2);
    EXPECT_EQ(test::finishPosted(vault->read("identity-seed")), "c2VlZA");
    EXPECT_EQ(test::finishPosted(vault->read("other")), std::nullopt);

    // The next run loads what is stored: one key read, no creation, no list.
    vault->close();
    host.calls.clear();
    vault = makeVault();
    EXPECT_EQ(test::finishPosted(vault->read("identity-seed")), "c2VlZA");
    EXPECT_EQ(host.calls, std::vector<std::string>{"readMaster"});
    test::finishPosted(vault->remove("identity-seed"));
    // The count spans both vaults: one commit for the creation, one for the write and one for this
    // removal.
    EXPECT_EQ(persists, 3);
    EXPECT_TRUE(test::finishPosted(vault->keys()).empty());
}

TEST_F(VaultTest, LegacyItemsMoveInSortedOrderOneCommitEach) {
    // The host lists b first; the reads below still start with a, because the names are sorted on
    // the way.
    host.legacy = {"b", "a"};
    legacy.items = {{"a", "value-a"}, {"b", "value-b"}};
    test::finishPosted(vault->open());
    // Three commits: the creation with both names still pending, then a, then b. Progress has one
    // report for each of these states.
    EXPECT_EQ(persists, 3);
    EXPECT_EQ(legacy.reads, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(progress, (std::vector<Progress>{{0, 2, false}, {1, 2, false}, {2, 2, true}}));
    EXPECT_EQ(test::finishPosted(vault->keys()), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(test::finishPosted(vault->read("b")), "value-b");
}

TEST_F(VaultTest, AnInterruptedMoveResumesWithTheFirstNameStillListed) {
    host.legacy = {"a", "b", "c"};
    legacy.items = {{"a", "value-a"}, {"c", "value-c"}};  // b cannot be read yet
    EXPECT_EQ(codeOf(vault->open()), "legacyItemMissing");
    EXPECT_EQ(persists, 2);                                    // created, then a moved
    EXPECT_EQ(codeOf(vault->read("a")), "legacyItemMissing");  // held until a retry
    EXPECT_TRUE(vault->hasStandingFailure());

    // A later run (or a retry) goes on with b; a is not read again and nothing is recreated.
    legacy.items["b"] = "value-b";
    legacy.reads.clear();
    host.calls.clear();
    vault->close();
    vault = makeVault();
    test::finishPosted(vault->open());
    EXPECT_EQ(legacy.reads, (std::vector<std::string>{"b", "c"}));
    // The legacy list is not requested again, so the names still to be moved come from the sealed
    // row.
    EXPECT_EQ(host.calls, std::vector<std::string>{"readMaster"});
    // The total still counts a, which moved in the earlier run, so the end is 3 of 3 and not 2 of
    // 2.
    EXPECT_EQ(progress.back(), (Progress{3, 3, true}));
    EXPECT_EQ(test::finishPosted(vault->keys()), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(VaultTest, AMarkerWithoutASealedRowFailsAndNeverAsksForAKey) {
    marker = true;
    EXPECT_EQ(codeOf(vault->open()), "vaultMissing");
    // The rows are checked before the host is asked for anything, so a lost vault is not replaced
    // by a new one under a new key.
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(persists, 0);

    // A sealed row lost during a run counts the same even without the marker.
    marker = false;
    vault->retryAccess();
    // With the marker cleared the database counts as fresh, so this write first creates the vault
    // and then stores k.
    test::finishPosted(vault->write("k", "v"));
    sealedRow.reset();
    marker = false;
    // The failing commit throws before it sets the row or the marker, so storage stays empty. It
    // also forces the next access to load again instead of answering from the old snapshot.
    failPersist = true;
    EXPECT_EQ(codeOf(vault->write("k", "w")), "other: disk full");  // the snapshot is now stale
    failPersist = false;
    vault->retryAccess();
    const int created = host.count("createMaster");
    EXPECT_EQ(codeOf(vault->read("k")), "vaultMissing");
    EXPECT_EQ(host.count("createMaster"), created);
}

TEST_F(VaultTest, ASealedVaultWithoutItsKeyOrDamagedStopsWithoutWriting) {
    test::finishPosted(vault->open());
    const std::string sealed = *sealedRow;
    vault->close();

    host.master.reset();  // the host lost the key
    vault = makeVault();
    EXPECT_EQ(codeOf(vault->open()), "masterMissing");
    EXPECT_EQ(host.count("createMaster"), 1);  // only the first creation

    // The right key is back, so the failures below come from the sealed text alone.
    host.master = host.createdMaster;
    Json tampered = parseJson(sealed);
    std::string mac = tampered["mac"].get<std::string>();
    // An A becomes B and anything else becomes A, so the character is sure to change while the
    // JSON stays well formed.
    mac[0] = mac[0] == 'A' ? 'B' : 'A';
    tampered["mac"] = mac;
    sealedRow = compactJson(tampered);
    vault = makeVault();
    EXPECT_EQ(codeOf(vault->open()), "authenticationFailed");

    // Starts again from the untouched text, so the mac is the original one and the unknown member
    // alone causes the different code.
    tampered = parseJson(sealed);
    tampered["extra"] = true;
    sealedRow = compactJson(tampered);
    vault = makeVault();
    EXPECT_EQ(codeOf(vault->open()), "invalidVault");
    EXPECT_EQ(persists, 1);
}

TEST_F(VaultTest, ABadLegacyListStopsTheCreation) {
    struct Case {
        const char* name;
        std::vector<std::string> list;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"a name twice", {"a", "b", "a"}, "invalidLegacyList"},
        {"an empty name", {"a", ""}, "invalidKey"},
        {"a name of 4097 characters", {std::string(4097, 'x')}, "invalidKey"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        legacyList = c.list;
        // The key is created before the list is requested, so the host has one after the first
        // case. No row was persisted, though, so each new vault still starts from a fresh
        // database.
        vault = makeVault();
        EXPECT_EQ(codeOf(vault->open()), c.expected);
        EXPECT_EQ(persists, 0);
    }
}

TEST_F(VaultTest, AFailureIsHeldUntilRetry) {
    test::finishPosted(vault->open());
    // A rejected argument becomes a standing failure too: the valid calls that follow get the same
    // code without being judged on their own.
    EXPECT_EQ(codeOf(vault->write(std::string(4097, 'n'), "v")), "invalidKey");
    EXPECT_EQ(codeOf(vault->read("a")), "invalidKey");
    EXPECT_EQ(codeOf(vault->keys()), "invalidKey");
    EXPECT_TRUE(vault->hasStandingFailure());
    vault->retryAccess();
    EXPECT_FALSE(vault->hasStandingFailure());
    // The limit is inclusive: 4096 characters pass, 4097 do not.
    test::finishPosted(vault->write(std::string(4096, 'n'), "v"));
    EXPECT_EQ(test::finishPosted(vault->keys()).size(), 1u);

    // A keychain refusal during loading is held the same way; the retry reads the key again.
    vault->close();
    vault = makeVault();
    host.failStatus = -25293;
    try {
        test::finishPosted(vault->open());
        FAIL() << "no failure";
    } catch (const ChannelException& e) {
        EXPECT_EQ(e.details(), ChannelValue(-25293));
    }
    host.failStatus.reset();
    // The host would answer by now, but the held exception is thrown until the retry.
    EXPECT_THROW(test::finishPosted(vault->read("a")), ChannelException);
    vault->retryAccess();
    EXPECT_EQ(test::finishPosted(vault->read(std::string(4096, 'n'))), "v");
}

TEST_F(VaultTest, ACommitOverTheSizeLimitIsRefused) {
    test::finishPosted(vault->open());
    // 12.6 MB of text seals to more than 16 MiB of base64.
    EXPECT_EQ(codeOf(vault->write("big", std::string(12'600'000, 'a'))), "vaultTooLarge");
    EXPECT_EQ(persists, 1);
}

TEST_F(VaultTest, CloseAndRetryCancelQueuedWork) {
    host.silent = true;  // the open waits for the key
    SharedTask<void> opening(vault->open());
    SharedTask<std::optional<std::string>> reading(vault->read("a"));
    drainPostedEvents();
    vault->close();
    // The key arrives after the close, and the resumed open must fail without committing anything.
    host.release();
    drainPostedEvents();
    EXPECT_EQ(codeOf(opening), "closed");
    EXPECT_EQ(codeOf(reading), "closed");
    EXPECT_EQ(persists, 0);
    EXPECT_EQ(codeOf(vault->keys()), "closed");
    // A retry does not revive a closed vault; a new object is needed.
    EXPECT_THROW(vault->retryAccess(), MacSecretVaultException);

    // A retry that lifts a held failure cancels what was queued before it.
    host.silent = false;
    vault = makeVault();
    test::finishPosted(vault->open());
    host.failStatus = -25300;
    vault->close();
    vault = makeVault();
    SharedTask<void> failing(vault->open());
    SharedTask<void> writing(vault->write("k", "v"));
    // The retry has to run between the failed open and the queued write. Without it the write
    // would get the held channel failure instead of "cancelled".
    failing.onDone([this] { vault->retryAccess(); });
    drainPostedEvents();
    EXPECT_THROW(failing.result(), ChannelException);
    EXPECT_EQ(codeOf(writing), "cancelled");
    host.failStatus.reset();
    test::finishPosted(vault->write("k", "v"));
    EXPECT_EQ(test::finishPosted(vault->read("k")), "v");
}

}  // namespace
}  // namespace lumavine
