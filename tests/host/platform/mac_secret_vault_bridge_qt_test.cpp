// The vault bridge, the vault service and the reader of older items end to end against a real
// gnome-keyring on a private session bus, through the app's vault channel client.
#include "host/platform/mac_secret_vault_bridge.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "app/async/shared_task.h"
#include "app/secrets/mac_secret_vault_platform.h"
#include "app/secrets/secret_service_legacy_storage.h"
#include "channels/channel_exception.h"
#include "channels/in_process_messenger.h"
#include "keychain/keychain_status.h"
#include "keychain/secret_service_keychain.h"
#include "support/async_test_support.h"
#include "support/private_secret_service.h"
#include "test_vault_service_digest.h"
#include "vault_service/vault_lock.h"
#include "vault_service/vault_message.h"
#include "vault_service/vault_service_core.h"
#include "vault_service/vault_service_program.h"

namespace lumavine {
namespace {

using namespace std::chrono_literals;
using S = KeychainStatus;

VaultServiceLauncher::Program testService() {
    return {test_vault_service::kBuildPath, test_vault_service::kDigest};
}

MacSecretVaultBridge::Settings serviceMode(VaultServiceLauncher::Program program = testService()) {
    MacSecretVaultBridge::Settings settings;
    settings.service = std::move(program);
    return settings;
}

// What a call ends in: the value, or the status of its "Unexpected security result code".
template <typename T>
struct Result {
    std::optional<T> value;
    std::optional<std::int64_t> status;
};

template <typename T>
Result<T> wait(QCoro::Task<T> task) {
    SharedTask<T> shared(std::move(task));
    EXPECT_TRUE(test::runEventLoopUntil([&] { return shared.isDone(); }, 60s));
    if (!shared.isDone()) return {};
    try {
        return {shared.result(), std::nullopt};
    } catch (const ChannelException& e) {
        EXPECT_EQ(e.code(), MacSecretVaultBridge::kErrorCode);
        return {std::nullopt, e.details().isInt() ? e.details().asInt() : 1};
    }
}

std::string text(const SecretBytes& key) {
    return {reinterpret_cast<const char*>(key.data()), key.size()};
}

// One host: a messenger with the bridge on one side and the app's client on the other.
struct Host {
    explicit Host(MacSecretVaultBridge::Settings settings = serviceMode())
        : bridge(messenger.host(), std::move(settings)), platform(messenger.app()) {}
    InProcessMessenger messenger;
    MacSecretVaultBridge bridge;
    MacSecretVaultPlatform platform;
};

void addItem(const std::string& account, std::string_view value) {
    SecretServiceKeychain keychain;
    ASSERT_EQ(keychain.add({account, SecretBuffer(value), "test", ""}), S::kSuccess) << account;
}

std::optional<std::string> itemValue(const std::string& account) {
    SecretServiceKeychain keychain;
    SecretBuffer value;
    if (keychain.read(account, Keychain::Interaction::Never, value) != S::kSuccess) {
        return std::nullopt;
    }
    return std::string(value.text());
}

// The processes waiting for the vault's lock file (from the kernel's table of file locks, matched
// by inode: on overlay file systems the table names the device below). The table is read in pieces
// while other programs take and drop locks, so a line can show up twice: each waiter counts once.
std::set<pid_t> lockWaiters() {
    struct stat info {};
    if (stat(VaultLock::path().c_str(), &info) != 0) return {};
    const std::string inode = ":" + std::to_string(info.st_ino);
    std::set<pid_t> pids;
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
        if (f.size() < 7 || f[1] != "->") continue;
        const std::string& id = f[6];
        if (id.size() >= inode.size() &&
            id.compare(id.size() - inode.size(), inode.size(), inode) == 0) {
            pids.insert(static_cast<pid_t>(std::stol(f[5])));
        }
    }
    return pids;
}

// The lock every vault service takes, held by the test.
class HeldLock {
public:
    HeldLock() {
        std::filesystem::create_directories(VaultLock::path().parent_path());
        fd_ = open(VaultLock::path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_EQ(flock(fd_, LOCK_EX), 0);
    }
    ~HeldLock() { release(); }
    void release() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

class VaultBridgeEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The services' lock lives in the runtime folder: a private one, so that the app started
        // by other tests meanwhile does not wait in line with these services.
        runtime_ = new test::TempDir();
        std::filesystem::permissions(runtime_->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        ::setenv("XDG_RUNTIME_DIR", runtime_->path().c_str(), 1);
        if (test::PrivateSecretService::available()) bus_ = new test::PrivateSecretService();
    }
    static void TearDownTestSuite() {
        delete bus_;
        bus_ = nullptr;
        delete runtime_;
        runtime_ = nullptr;
    }
    void SetUp() override {
        if (!bus_) GTEST_SKIP() << test::PrivateSecretService::kMissing;
        bus_->startKeyring();
    }
    void TearDown() override {
        if (bus_) bus_->stopKeyring();
    }

    static test::TempDir* runtime_;
    static test::PrivateSecretService* bus_;
};

test::TempDir* VaultBridgeEndToEnd::runtime_ = nullptr;
test::PrivateSecretService* VaultBridgeEndToEnd::bus_ = nullptr;

TEST_F(VaultBridgeEndToEnd, CreatesOnceReadsBackAndListsOnlyTheOlderItems) {
    Host host;
    auto none = wait(host.platform.readMaster());
    ASSERT_TRUE(none.value);
    EXPECT_FALSE(*none.value);

    auto created = wait(host.platform.createMaster());
    ASSERT_TRUE(created.value) << created.status.value_or(0);
    EXPECT_EQ(created.value->size(), 32u);
    EXPECT_EQ(itemValue("mac-vault-master-v2"), text(*created.value));
    EXPECT_EQ(itemValue("mac-vault-master-v2-initialized"), VaultServiceCore::kCommittedMarker);

    auto read = wait(host.platform.readMaster());
    ASSERT_TRUE(read.value && *read.value);
    EXPECT_EQ(text(**read.value), text(*created.value));

    auto again = wait(host.platform.createMaster());
    EXPECT_EQ(again.status, S::kDuplicateItem);
    EXPECT_EQ(itemValue("mac-vault-master-v2"), text(*created.value));

    addItem("identity-seed", "seed");
    addItem("group-key", "key");
    auto listed = wait(host.platform.listLegacyKeys());
    ASSERT_TRUE(listed.value);
    EXPECT_EQ(*listed.value, (std::vector<std::string>{"group-key", "identity-seed"}));
}

TEST_F(VaultBridgeEndToEnd, MovesAnOlderBinaryKeyAndReadsOlderItemsWhole) {
    std::string older(32, '\0');
    for (std::size_t i = 0; i < older.size(); i += 3) older[i] = static_cast<char>(0x80 + i);
    addItem("mac-vault-master-v1", older);
    const std::string blob("a\0b\0\0c", 6);
    addItem("identity-seed", blob);

    Host host;
    auto read = wait(host.platform.readMaster());
    ASSERT_TRUE(read.value && *read.value) << read.status.value_or(0);
    EXPECT_EQ(text(**read.value), older);
    EXPECT_EQ(itemValue("mac-vault-master-v2"), older);
    EXPECT_EQ(itemValue("mac-vault-master-v1"), older);
    EXPECT_EQ(wait(host.platform.createMaster()).status, S::kDuplicateItem);

    SecretServiceLegacyStorage legacy;
    auto seed = wait(legacy.read("identity-seed"));
    ASSERT_TRUE(seed.value && *seed.value);
    EXPECT_EQ(**seed.value, blob);
    auto missing = wait(legacy.read("display-name"));
    ASSERT_TRUE(missing.value);
    EXPECT_FALSE(*missing.value);
}

TEST_F(VaultBridgeEndToEnd, ALockedOrMissingKeyringGivesItsStatus) {
    Host host;
    ASSERT_TRUE(wait(host.platform.createMaster()).value);
    addItem("identity-seed", "seed");
    bus_->lockLogin();
    EXPECT_EQ(wait(host.platform.readMaster()).status, S::kInteractionNotAllowed);
    EXPECT_EQ(wait(host.platform.createMaster()).status, S::kInteractionNotAllowed);
    // The older item's read asks to unlock; no prompt can be shown here, as if dismissed.
    SecretServiceLegacyStorage legacy;
    EXPECT_EQ(wait(legacy.read("identity-seed")).status, S::kUserCancelled);
    auto listed = wait(host.platform.listLegacyKeys());
    ASSERT_TRUE(listed.value) << listed.status.value_or(0);
    EXPECT_EQ(*listed.value, std::vector<std::string>{"identity-seed"});

    bus_->stopKeyring();
    EXPECT_EQ(wait(host.platform.readMaster()).status, S::kNoKeychain);
    EXPECT_EQ(wait(legacy.read("identity-seed")).status, S::kNoKeychain);
    EXPECT_EQ(wait(host.platform.listLegacyKeys()).status, S::kNoKeychain);
}

// Keychain mode: the host keeps the key itself, under the older layout's item, without a service.
TEST_F(VaultBridgeEndToEnd, InKeychainModeTheHostKeepsTheKeyUnderTheOlderItem) {
    MacSecretVaultBridge::Settings keychainMode;
    keychainMode.usesStableService = false;
    keychainMode.service = VaultServiceLauncher::Program{"/nonexistent", "00"};  // never run
    Host host(keychainMode);
    auto none = wait(host.platform.readMaster());
    ASSERT_TRUE(none.value) << none.status.value_or(0);
    EXPECT_FALSE(*none.value);

    auto created = wait(host.platform.createMaster());
    ASSERT_TRUE(created.value) << created.status.value_or(0);
    EXPECT_EQ(created.value->size(), 32u);
    EXPECT_EQ(itemValue("mac-vault-master-v1"), text(*created.value));
    EXPECT_FALSE(itemValue("mac-vault-master-v2"));
    auto read = wait(host.platform.readMaster());
    ASSERT_TRUE(read.value && *read.value) << read.status.value_or(0);
    EXPECT_EQ(text(**read.value), text(*created.value));
    EXPECT_EQ(wait(host.platform.createMaster()).status, S::kDuplicateItem);
    addItem("identity-seed", "seed");
    auto listed = wait(host.platform.listLegacyKeys());
    ASSERT_TRUE(listed.value);
    EXPECT_EQ(*listed.value, std::vector<std::string>{"identity-seed"});

    // A locked keyring: the read asks to unlock it, which no prompt can do here (as if dismissed);
    // the locked item still exists; a locked keyring without it cannot take a new one.
    bus_->lockLogin();
    EXPECT_EQ(wait(host.platform.readMaster()).status, S::kUserCancelled);
    EXPECT_EQ(wait(host.platform.createMaster()).status, S::kDuplicateItem);
    bus_->startKeyring();  // a fresh, empty keyring
    bus_->lockLogin();
    EXPECT_EQ(wait(host.platform.createMaster()).status, S::kInteractionNotAllowed);

    bus_->startKeyring();
    addItem("mac-vault-master-v1", std::string("short\0key", 9));
    EXPECT_EQ(wait(host.platform.readMaster()).status, S::kMalformedData);
    EXPECT_EQ(wait(host.platform.createMaster()).status, S::kDuplicateItem);

    bus_->stopKeyring();
    EXPECT_EQ(wait(host.platform.readMaster()).status, S::kNoKeychain);
    EXPECT_EQ(wait(host.platform.createMaster()).status, S::kNoKeychain);
}

// Runs a vault service with a socket pair this test made and sends it a request: what comes back
// and how the program ended.
std::pair<std::size_t, int> runDirectly(const std::string& program) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pair[1], 0);
        execl(program.c_str(), "AmberHarborVaultService", nullptr);
        _exit(127);
    }
    close(pair[1]);
    VaultMessage request;
    request.setInt("version", 1);
    request.setText("operation", "createMaster");
    const SecretBuffer frame = request.frame();
    send(pair[0], frame.data(), frame.size(), MSG_NOSIGNAL);
    std::size_t received = 0;
    char buffer[256];
    for (ssize_t n; (n = read(pair[0], buffer, sizeof(buffer))) > 0;) received += n;
    close(pair[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {received, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST_F(VaultBridgeEndToEnd, RefusesACallerThatIsNotTheHostAndAServiceWithAnotherDigest) {
    // The product's service accepts only the Lumavine program, not this test.
    const VaultServiceLauncher::Program product = VaultServiceLauncher::Program::built();
    const int fd = open(product.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << product.path;
    EXPECT_EQ(VaultServiceLauncher::sha256Of(fd), product.sha256);  // the digest the build recorded
    close(fd);
    EXPECT_EQ(runDirectly(product.path),
              (std::pair<std::size_t, int>{0, VaultServiceProgram::kCallerRefused}));
    {
        Host host(serviceMode(product));
        EXPECT_EQ(wait(host.platform.createMaster()).status, S::kNotAvailable);
    }
    // The test's own build of the service, one byte longer: not run at all.
    test::TempDir dir;
    const auto copy = dir.path() / "AmberHarborVaultService";
    std::filesystem::copy_file(test_vault_service::kBuildPath, copy);
    std::ofstream(copy, std::ios::app) << '\0';
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    {
        Host host(serviceMode({copy.string(), test_vault_service::kDigest}));
        EXPECT_EQ(wait(host.platform.createMaster()).status, S::kNotAvailable);
    }
    EXPECT_FALSE(itemValue("mac-vault-master-v2"));
    EXPECT_FALSE(itemValue("mac-vault-master-v2-initialized"));
    {
        Host host;  // the service as built answers
        EXPECT_TRUE(wait(host.platform.createMaster()).value);
    }
}

TEST_F(VaultBridgeEndToEnd, TwoHostsAreServedOneAfterTheOther) {
    Host first;
    Host second;
    HeldLock lock;
    SharedTask<SecretBytes> a(first.platform.createMaster());
    SharedTask<SecretBytes> b(second.platform.createMaster());
    // Both services wait for the lock this test holds; neither has touched the keyring.
    ASSERT_TRUE(test::runEventLoopUntil([] { return lockWaiters().size() == 2; }, 30s));
    EXPECT_FALSE(a.isDone() || b.isDone());
    EXPECT_FALSE(itemValue("mac-vault-master-v2"));
    lock.release();
    ASSERT_TRUE(test::runEventLoopUntil([&] { return a.isDone() && b.isDone(); }, 60s));
    int created = 0;
    int duplicates = 0;
    std::string key;
    for (auto* task : {&a, &b}) {
        try {
            key = text(task->result());
            ++created;
        } catch (const ChannelException& e) {
            EXPECT_EQ(e.details(), ChannelValue(S::kDuplicateItem));
            ++duplicates;
        }
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(duplicates, 1);
    EXPECT_EQ(itemValue("mac-vault-master-v2"), key);
    auto read = wait(second.platform.readMaster());
    ASSERT_TRUE(read.value && *read.value);
    EXPECT_EQ(text(**read.value), key);
}

TEST_F(VaultBridgeEndToEnd, AServiceKilledMidRequestLeavesTheKeyIntact) {
    Host host;
    auto created = wait(host.platform.createMaster());
    ASSERT_TRUE(created.value);
    HeldLock lock;
    SharedTask<std::optional<SecretBytes>> read(host.platform.readMaster());
    ASSERT_TRUE(test::runEventLoopUntil([] { return lockWaiters().size() == 1; }, 30s));
    ASSERT_EQ(kill(*lockWaiters().begin(), SIGKILL), 0);
    ASSERT_TRUE(test::runEventLoopUntil([&] { return read.isDone(); }, 30s));
    try {
        read.result();
        ADD_FAILURE() << "a killed service answered";
    } catch (const ChannelException& e) {
        EXPECT_EQ(e.details(), ChannelValue(S::kNotAvailable));
    }
    lock.release();
    auto again = wait(host.platform.readMaster());
    ASSERT_TRUE(again.value && *again.value);
    EXPECT_EQ(text(**again.value), text(*created.value));
    EXPECT_EQ(itemValue("mac-vault-master-v2-initialized"), VaultServiceCore::kCommittedMarker);
}

}  // namespace
}  // namespace lumavine
