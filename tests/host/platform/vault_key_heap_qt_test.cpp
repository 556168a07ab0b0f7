// The vault master key leaves no copy in freed memory: one read through the host's bridge, the
// named channel and the app's client, with every block freed meanwhile searched for the key.
//
// This program replaces the global operator new and delete (all of the program's C++ allocations,
// the app's library and Qt included, go through them) with malloc and free plus a look at each
// block just before it goes back. That works under AddressSanitizer, which keeps owning malloc and
// free, as in a plain build.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include <gtest/gtest.h>

#include "app/async/shared_task.h"
#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/secrets/mac_secret_vault_platform.h"
#include "channels/in_process_messenger.h"
#include "host/platform/mac_secret_vault_bridge.h"
#include "keychain/keychain_status.h"
#include "support/async_test_support.h"

namespace {

// What the freed blocks are searched for, and how many held it. Nothing here allocates.
struct FreedBlocks {
    static constexpr std::size_t kMaxNeedles = 2;
    static constexpr std::size_t kMaxNeedle = 64;
    unsigned char needles[kMaxNeedles][kMaxNeedle] = {};
    std::size_t lengths[kMaxNeedles] = {};
    std::atomic<bool> recording{false};
    std::atomic<int> holding[kMaxNeedles] = {};
    std::atomic<int> seen{0};

    void inspect(void* block) {
        if (!block || !recording.load()) return;
        const std::size_t size = malloc_usable_size(block);
        seen.fetch_add(1);
        for (std::size_t i = 0; i < kMaxNeedles; ++i) {
            if (lengths[i] != 0 && memmem(block, size, needles[i], lengths[i]) != nullptr) {
                holding[i].fetch_add(1);
            }
        }
    }
};

FreedBlocks gFreed;

void* allocate(std::size_t size) {
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void release(void* p) noexcept {
    gFreed.inspect(p);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    release(p);
}

namespace lumavine {
namespace {

using namespace std::chrono_literals;

// The master-key item of keychain mode, in memory.
class OneItemKeychain final : public Keychain {
public:
    explicit OneItemKeychain(const SecretBuffer& key) : key_(key) {}
    std::int32_t read(const std::string& account, Interaction, SecretBuffer& value) override {
        if (account != "mac-vault-master-v1") return KeychainStatus::kItemNotFound;
        value = key_;
        return KeychainStatus::kSuccess;
    }
    std::int32_t add(const Item&) override { return KeychainStatus::kDuplicateItem; }
    std::int32_t listAccounts(std::vector<std::string>& accounts) override {
        accounts = {"mac-vault-master-v1"};
        return KeychainStatus::kSuccess;
    }

private:
    const SecretBuffer& key_;
};

// Records the freed blocks holding the key's base64 text or its bytes while it lives.
class Recording {
public:
    Recording(const std::string& text, const SecretBuffer& key) {
        watch(0, text.data(), text.size());
        watch(1, key.data(), key.size());
        gFreed.seen = 0;
        gFreed.recording = true;
    }
    ~Recording() { stop(); }
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    void stop() { gFreed.recording = false; }
    int textBlocks() const { return gFreed.holding[0].load(); }
    int keyBlocks() const { return gFreed.holding[1].load(); }
    int seen() const { return gFreed.seen.load(); }

private:
    static void watch(std::size_t i, const void* data, std::size_t size) {
        std::memcpy(gFreed.needles[i], data, size);
        gFreed.lengths[i] = size;
        gFreed.holding[i] = 0;
    }
};

SecretBuffer randomKey() {
    const Bytes bytes = crypto::randomBytes(MacSecretVaultPlatform::kMasterKeyBytes);
    return SecretBuffer(bytes.data(), bytes.size());
}

TEST(VaultKeyHeap, TheRecordingSeesAFreedCopyOfTheKey) {
    const SecretBuffer key = randomKey();
    const std::string text = base64Standard(key.view());
    Recording recording(text, key);
    {
        // Made by the library and freed here, so that no optimiser can leave them out.
        const std::string copy = base64Standard(key.view());
        const Bytes bytes = unbase64Standard(copy);
        ASSERT_EQ(copy, text);
        ASSERT_EQ(bytes.size(), key.size());
    }
    recording.stop();
    EXPECT_EQ(recording.textBlocks(), 1);
    EXPECT_EQ(recording.keyBlocks(), 1);
}

TEST(VaultKeyHeap, AReadOfTheMasterKeyLeavesItInNoFreedBlock) {
    const SecretBuffer key = randomKey();
    const std::string text = base64Standard(key.view());
    MacSecretVaultBridge::Settings keychainMode;
    keychainMode.usesStableService = false;
    keychainMode.keychain = [&key] { return std::make_unique<OneItemKeychain>(key); };
    InProcessMessenger messenger;
    MacSecretVaultBridge bridge(messenger.host(), keychainMode);
    MacSecretVaultPlatform platform(messenger.app());

    std::optional<SecretBytes> read;
    {
        Recording recording(text, key);
        read = test::runToEnd(platform.readMaster(), 30s);
        // The bridge's worker lets go of a request's job when it takes the next one: once this
        // second answer is in, everything of the read has been freed.
        EXPECT_EQ(test::runToEnd(platform.listLegacyKeys(), 30s), std::vector<std::string>{});
        drainPostedEvents();
        recording.stop();
        EXPECT_GT(recording.seen(), 0);
        EXPECT_EQ(recording.textBlocks(), 0) << "freed blocks held the key's base64 text";
        EXPECT_EQ(recording.keyBlocks(), 0) << "freed blocks held the key's bytes";
    }
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(read->data()), read->size()),
              std::string(key.text()));
}

}  // namespace
}  // namespace lumavine
