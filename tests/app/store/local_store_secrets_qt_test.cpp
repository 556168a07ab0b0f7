// The local store with its vault and session cache, on a real database file, with the vault
// channel answered by an in-memory host.
#include <fstream>
#include <iterator>

#include "app/async/event_loop.h"
#include "app/async/shared_task.h"
#include "app/async/virtual_clock.h"
#include "app/core/b64.h"
#include "app/secrets/mac_secret_vault_exception.h"
#include "app/secrets/secret_access_blocked_exception.h"
#include "app/secrets/secret_session_cache.h"
#include "channels/channel_exception.h"
#include "channels/in_process_messenger.h"
#include "local_store_fixture.h"
#include "support/in_memory_legacy_storage.h"
#include "support/in_memory_vault_host.h"

namespace lumavine::test {
namespace {

// The void overload lets a test write run() for an operation with or without a result.
inline void run(QCoro::Task<void> task) {
    runTask(std::move(task));
}

// Runs a task that yields a value to its end and returns the value. The value task is wrapped in a
// void one that stores the result in a shared optional. A failure comes out of runTask, as the
// tests that expect a throw from run() rely on, so the optional is read only after success.
template <typename T>
T run(QCoro::Task<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    // Task and optional are passed as parameters, not captured: a coroutine keeps its parameters
    // in its own frame, while captures would live in the lambda object.
    auto keep = [](QCoro::Task<T> t, std::shared_ptr<std::optional<T>> o) -> QCoro::Task<void> {
        o->emplace(co_await t);
    };
    runTask(keep(std::move(task), out));
    return std::move(**out);
}

// Reads in binary so that bytes are compared as stored. A file that can't be opened gives an empty
// string, in which no secret would be found either.
std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A 32-byte key of one repeated byte, so a different fill is enough to tell two keys apart.
SecretBytes keyOf(std::uint8_t fill) {
    return SecretBytes(Bytes(32, fill));
}

// Wires a store to both ends of an in-process channel: the platform calls from the app side and
// the host answers. Members are destroyed in reverse order, so the store goes before the platform
// and the legacy storage it holds pointers to.
class StoreSecretsTest : public ::testing::Test {
protected:
    ~StoreSecretsTest() override {
        // Replies the host still holds back are let go first, then the store closes, then posted
        // events run while the members they may touch still exist.
        host.release();
        if (store) store->close();
        drainPostedEvents();
    }

    std::unique_ptr<LocalStore> makeStore() {
        // Each call builds a new store over the same directory, platform and legacy items.
        // Replacing a closed store with it stands for the next run of the app.
        return std::make_unique<LocalStore>(dir.path(),
                                            LocalStore::SecretBackends{&platform, &legacy});
    }
    void openStore() {
        store = makeStore();
        // Set before open(), because opening already reports changes: the first test counts three
        // of them by the time open() is done.
        store->onChanged = [this] { ++changes; };
        runTask(store->open());
    }
    std::vector<std::string> names() { return run(store->listSecretKeys()); }
    // The value of a state row, or "<none>".
    std::string stateValue(const std::string& name) {
        // Reads the row straight from the database, past the vault, so a test sees what is really
        // stored. A NULL value gives an empty text, which keeps it apart from a missing row.
        auto rows = store->database().query("SELECT value FROM local_state WHERE name=?", {name});
        return rows.empty() ? "<none>" : rows.front().text("value").value_or("");
    }

    TempDir dir;
    InProcessMessenger messenger;
    VirtualClock clock;
    InMemoryVaultHost host{messenger.host()};
    MacSecretVaultPlatform platform{messenger.app(), clock};
    InMemoryLegacyStorage legacy;
    std::unique_ptr<LocalStore> store;
    int changes = 0;
    Group group = makeGroup();
};

// Moves two old secrets into the vault, adds new ones, then searches the database files for each
// of them and reads the secrets back in a second run.
TEST_F(StoreSecretsTest, EverySecretStaysSealedInTheDatabaseFile) {
    const Bytes seed(32, 0xa7);
    const std::string legacyText = "legacy-display-secret-5f2c";
    const std::string accessCode = "access-code-3b9e1d";
    // The host lists the names of the old items and the legacy storage holds their values, so the
    // two must name the same items for the move to count 2 of 2.
    host.legacy = {"identity-seed", "registration-code"};
    legacy.items = {{"identity-seed", b64(seed)}, {"registration-code", legacyText}};
    openStore();
    EXPECT_EQ(store->migrationProgress, (MacVaultMigrationProgress{2, 2, true}));
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(stateValue("mac-secret-vault-initialized-v1"), R"({"v":1})");
    const Json sealedRow = parseJson(stateValue("mac-secret-vault-v1"));
    ASSERT_EQ(sealedRow.size(), 1u);
    // The row is an object whose single field, "sealed", holds JSON as text, hence the second
    // parse.
    EXPECT_EQ(parseJson(sealedRow["sealed"].get<std::string>()).size(), 4u);

    run(store->writeSecret(
        "connection-settings-v1",
        R"({"v":1,"server":"https://relay.test","code":")" + accessCode + "\"}"));
    run(store->saveKey(group, keyOf(0xc4)));
    run(store->savePendingKey(group, keyOf(0xd5)));
    store->close();

    // Nothing secret in the clear, in any file of the database.
    EXPECT_NE(fileText(dir.path() / "quillbay-v1.db").find("mac-secret-vault-v1"),
              std::string::npos);  // the scan does read the rows
    // The whole directory is walked, not just the main file, so a side file that SQLite leaves
    // there is searched too.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        SCOPED_TRACE(entry.path().string());
        const std::string bytes = fileText(entry.path());
        // Binary secrets are looked for both as raw bytes and as base64, since either form would
        // give them away.
        for (const std::string& secret :
             {b64(seed), toString(seed), legacyText, accessCode, b64(Bytes(32, 0xc4)),
              toString(Bytes(32, 0xc4)), b64(Bytes(32, 0xd5)), toString(Bytes(32, 0xd5))}) {
            EXPECT_EQ(bytes.find(secret), std::string::npos);
        }
    }

    // ...and all of it back in the next run.
    openStore();
    EXPECT_EQ(run(store->readSecret("identity-seed")), b64(seed));
    EXPECT_EQ(run(store->readSecret("registration-code")), legacyText);
    EXPECT_EQ(run(store->groupKey(group)), keyOf(0xc4));
    // Still one after two runs: the second run read the existing master key. A new one could not
    // have opened the row sealed in the first run.
    EXPECT_EQ(host.count("createMaster"), 1);
}

// A refused vault fails open() but keeps the database connection, and a later open() on the same
// store picks up from there. Only close() ends the store.
TEST_F(StoreSecretsTest, AVaultFailureLeavesTheDatabaseOpenForTheRetry) {
    host.failStatus = -25308;
    store = makeStore();
    store->onChanged = [] {};
    EXPECT_THROW(runTask(store->open()), ChannelException);
    EXPECT_TRUE(store->isOpen());
    EXPECT_TRUE(store->secretAccessBlocked());  // the vault holds the refusal
    // The address is kept to show that the second open() goes on with this connection and does not
    // make another.
    SqliteConnection* first = &store->database();
    host.failStatus.reset();
    store->retrySecretAccess();
    EXPECT_FALSE(store->secretAccessBlocked());
    runTask(store->open());
    EXPECT_EQ(&store->database(), first);
    store->close();
    // Closing also drops the callback, so a closed store can't call into an owner that may be
    // gone.
    EXPECT_FALSE(store->onChanged);
    EXPECT_FALSE(store->isOpen());
    EXPECT_THROW(runTask(store->open()), StateError);  // closed for good
}

// For each status the store is refused at start-up, refused again after a retry, and then stays
// blocked although the host has recovered, until the next retry.
TEST_F(StoreSecretsTest, TheFourRefusalStatusesBlockUntilRetry) {
    // One clean opening first, because each pass of the loop begins by closing the current store.
    openStore();
    for (int status : {-128, -25293, -25308, -25294}) {
        SCOPED_TRACE(status);
        // A new run whose start-up meets the refusal, then a retry that meets it again.
        store->close();
        store = makeStore();
        host.failStatus = status;
        EXPECT_THROW(runTask(store->open()), ChannelException);
        EXPECT_TRUE(store->secretAccessBlocked());
        store->retrySecretAccess();
        // Counted after the retry and before the read, so the later "before + 1" stands for
        // exactly the one attempt that read makes.
        const int before = host.count("readMaster");
        EXPECT_THROW(run(store->readSecret("identity-seed")), SecretAccessBlockedException);
        EXPECT_TRUE(store->secretAccessBlocked());
        host.failStatus.reset();
        // A name not tried before is refused as well, and so is a write: the block covers the
        // whole store, not the one secret that met the refusal.
        EXPECT_THROW(run(store->readSecret("other")), SecretAccessBlockedException);
        EXPECT_THROW(run(store->writeSecret("other", "v")), SecretAccessBlockedException);
        EXPECT_EQ(host.count("readMaster"), before + 1);  // nothing reached the keychain again
        store->retrySecretAccess();
        EXPECT_FALSE(store->secretAccessBlocked());
        // An empty result, not an exception, shows that access works again; this secret was never
        // written.
        EXPECT_EQ(run(store->readSecret("identity-seed")), std::nullopt);
    }
    // Another keychain status is an ordinary failure: the vault holds it, the cache does not.
    store->close();
    store = makeStore();
    host.failStatus = -25300;
    EXPECT_THROW(runTask(store->open()), ChannelException);
    // The retry clears the failure held since open(), so the next read asks the host and fails
    // anew. That failure is held in turn, which is why the read after it throws although the host
    // is well.
    store->retrySecretAccess();
    EXPECT_THROW(run(store->readSecret("x")), ChannelException);
    host.failStatus.reset();
    EXPECT_THROW(run(store->readSecret("x")), ChannelException);  // the vault's held failure
    store->retrySecretAccess();
    EXPECT_EQ(run(store->readSecret("x")), std::nullopt);
}

// Closing while the vault waits for its key ends every waiting operation, with an error that tells
// where each one stood.
TEST_F(StoreSecretsTest, CloseEndsQueuedSecretWork) {
    // A complete first run leaves a vault behind, so the second store has one to load.
    openStore();
    store->close();
    store = makeStore();
    host.silent = true;  // loading the vault waits for the key
    SharedTask<void> opening(store->open());
    SharedTask<std::optional<std::string>> first(store->readSecret("a"));
    SharedTask<std::optional<std::string>> second(store->readSecret("b"));
    // Lets the three operations get as far as they can before the close: the opening and the first
    // read wait in the vault, the second read is queued behind the first.
    drainPostedEvents();
    store->close();
    // The reply comes only after the close, and must not bring the ended operations back to life.
    host.release();
    drainPostedEvents();
    const std::string closed = "密钥库会话已结束。";
    // The texts are compared because they differ by layer: work inside the vault ends with the
    // vault's message, while a queued or later read gets the other one.
    EXPECT_EQ(errorText<MacSecretVaultException>([&] { opening.result(); }), closed);
    EXPECT_EQ(errorText<MacSecretVaultException>([&] { first.result(); }), closed);
    EXPECT_EQ(errorText<StateError>([&] { second.result(); }), "安全存储会话已结束，操作已取消");
    EXPECT_EQ(errorText<StateError>([&] { run(store->readSecret("c")); }),
              "安全存储会话已结束，操作已取消");
}

// With chat rows in the database but no old identity seed, the move must stop; with an empty
// database the same old items move over.
TEST_F(StoreSecretsTest, MissingOldIdentityStopsTheMoveOnlyWhenHistoryExists) {
    {
        // This store has no secret backends, so it writes the history without starting a vault.
        // The scope ends it before the real store opens the same file.
        LocalStore rowsOnly(dir.path());
        runTask(rowsOnly.open());
        rowsOnly.saveGroup(group);
    }
    host.legacy = {"group-key:abc"};
    legacy.items = {{"group-key:abc", "a2V5"}};
    store = makeStore();
    EXPECT_EQ(errorText<FormatException>([&] { runTask(store->open()); }),
              "找不到原身份密钥，已停止迁移并保留聊天记录");
    // Neither row exists, so the stopped move left no half-made vault that a later run could take
    // for a finished one.
    EXPECT_EQ(stateValue("mac-secret-vault-v1"), "<none>");
    EXPECT_EQ(stateValue("mac-secret-vault-initialized-v1"), "<none>");
    store->close();

    TempDir empty;
    // Same host and legacy items, but a directory without groups. That the key arrives also shows
    // the stopped move had left the old item in place.
    LocalStore fresh(empty.path(), LocalStore::SecretBackends{&platform, &legacy});
    runTask(fresh.open());
    EXPECT_EQ(run(fresh.readSecret("group-key:abc")), "a2V5");
    fresh.close();
}

// Epoch 0 uses the bare name and epoch 3 adds ":epoch:3", so keys of several epochs stand side by
// side.
TEST_F(StoreSecretsTest, GroupKeysAreNamedPerEpoch) {
    openStore();
    const std::string base = "group-key:" + b64(toBytes(group.storageId()));
    EXPECT_EQ(LocalStore::_keyName(group), base);
    run(store->saveKey(group, keyOf(1)));
    Group later = group;
    later.keyEpoch = 3;
    EXPECT_EQ(LocalStore::_keyName(later), base + ":epoch:3");
    run(store->saveKey(later, keyOf(3)));
    EXPECT_EQ(names(), (std::vector<std::string>{base, base + ":epoch:3"}));
    EXPECT_EQ(run(store->groupKey(later)), keyOf(3));
    // An epoch passed in wins over the group's own: the group is at 3, yet 0 finds the first key.
    // Epoch 2 has no key and gives nothing, with no fall back to a neighbour.
    EXPECT_EQ(run(store->groupKey(later, 0)), keyOf(1));
    EXPECT_EQ(run(store->groupKey(later, 2)), std::nullopt);
    // Written as plain text under the name of epoch 4. A damaged key must raise an error, since an
    // empty result would look like a key that was never stored.
    run(store->writeSecret(base + ":epoch:4", "not base64!"));
    EXPECT_THROW(run(store->groupKey(later, 4)), Base64Exception);
}

// A pending key lives under "pending:" plus the normal name. Recovery promotes it when there is no
// current key and otherwise drops it; either way the pending entry is gone afterwards.
TEST_F(StoreSecretsTest, PendingKeysAreRecoveredOnlyWithoutACurrentKey) {
    openStore();
    const std::string pending = "pending:" + LocalStore::_keyName(group);
    run(store->recoverPendingKey(group));  // nothing pending: nothing happens
    EXPECT_TRUE(names().empty());

    run(store->savePendingKey(group, keyOf(7)));
    EXPECT_EQ(names(), std::vector<std::string>{pending});
    run(store->recoverPendingKey(group));
    EXPECT_EQ(run(store->groupKey(group)), keyOf(7));
    EXPECT_EQ(names(), std::vector<std::string>{LocalStore::_keyName(group)});

    run(store->savePendingKey(group, keyOf(8)));
    run(store->recoverPendingKey(group));  // the current key stays
    EXPECT_EQ(run(store->groupKey(group)), keyOf(7));
    EXPECT_EQ(names(), std::vector<std::string>{LocalStore::_keyName(group)});

    run(store->savePendingKey(group, keyOf(9)));
    run(store->discardPendingKey(group));
    EXPECT_EQ(run(store->readSecret(pending)), std::nullopt);
}

// Deleting one group's keys must match whole names, because another group's key name can begin
// with the same characters.
TEST_F(StoreSecretsTest, DeleteGroupKeysLeavesAGroupWhoseNameSharesThePrefix) {
    openStore();
    // 21 characters: the base64url of this storage id is a prefix of the longer one's.
    Group other = makeGroup("g10");
    // Base64 turns 3 bytes into 4 characters, so 21 bytes give exactly 28 with no padding. A
    // longer id that starts with the same 21 bytes then starts with the same 28 characters.
    ASSERT_EQ(group.storageId().size() % 3, 0u);
    const std::string base = LocalStore::_keyName(group, 0);
    const std::string otherBase = LocalStore::_keyName(other, 0);
    // Without this overlap the test would pass even if the deletion compared only prefixes.
    ASSERT_EQ(otherBase.compare(0, base.size(), base), 0);

    // Two epochs, each with a current and a pending key, make four keys per group. With the
    // identity seed that is nine names, of which five must remain.
    for (std::int64_t epoch : {0, 2}) {
        Group g = group;
        g.keyEpoch = epoch;
        Group o = other;
        o.keyEpoch = epoch;
        run(store->saveKey(g, keyOf(1)));
        run(store->savePendingKey(g, keyOf(2)));
        run(store->saveKey(o, keyOf(3)));
        run(store->savePendingKey(o, keyOf(4)));
    }
    run(store->writeSecret("identity-seed", "c2VlZA"));
    run(store->deleteGroupKeys(group));
    // The list is compared in order too: the survivors keep the order in which they were written.
    EXPECT_EQ(names(),
              (std::vector<std::string>{otherBase, "pending:" + otherBase, otherBase + ":epoch:2",
                                        "pending:" + otherBase + ":epoch:2", "identity-seed"}));
}

// Once deletion is finished, both current and pending keys are refused, so a late write can't
// bring back keys of a deleted group. Preparing to join again lifts this.
TEST_F(StoreSecretsTest, ADeletedGroupTakesKeysOnlyWhileRejoining) {
    openStore();
    // The steps build on each other: marked as left, confirmed, marked as deleted, then finished.
    store->markGroupLeft(group, "L1");
    store->confirmGroupLeft(group, "L1");
    store->markGroupDeleted(group, "L1");
    store->finishGroupDeletion(group);
    EXPECT_EQ(errorText<StateError>([&] { run(store->saveKey(group, keyOf(1))); }),
              "此聊天空间已删除");
    EXPECT_EQ(errorText<StateError>([&] { run(store->savePendingKey(group, keyOf(1))); }),
              "此聊天空间已删除");
    run(store->saveKey(makeGroup("g2"), keyOf(2)));  // the chain goes on after a failure
    // Only the key of the other group is there; the two refused writes left nothing behind.
    EXPECT_EQ(names().size(), 1u);

    store->prepareGroupJoin(group, std::string("L1"), 5000, true);
    run(store->saveKey(group, keyOf(1)));
    EXPECT_EQ(run(store->groupKey(group)), keyOf(1));
}

}  // namespace
}  // namespace lumavine::test
