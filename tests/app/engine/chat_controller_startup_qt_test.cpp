// The chat engine's start-up, shutdown and failure texts: what a fresh install stores, which
// existing data start-up refuses to overwrite, the keychain block and its retry, dispose during
// start-up, the enrolment marker, and the one mapping from failures to the screens' words.
#include <gtest/gtest.h>

#include "app/async/timeout.h"
#include "app/core/errors.h"
#include "app/secrets/secret_access_blocked_exception.h"
#include "chat_controller_fixture.h"

namespace lumavine::test {
namespace {

using namespace std::chrono_literals;

// Runs the chat engine's start-up on a local store and a fake relay, then checks three things
// against each other: the secrets left in the store, the engine's flags and error text, and the
// requests the relay saw. Stored data, host failures and held relay routes are set up before the
// engine starts, because start-up reads them as it goes. Some tests start twice or retry on the
// same data to show that nothing is replaced. The failure-text test needs no engine, since the
// mapping is static.
constexpr const char* kKeychainText =
    "钥匙串访问已暂停，不会继续弹窗。确认系统已允许访问后，点击重新尝试或重新连接；原身份和聊天记"
    "录保留。";

// Takes its argument by value, so the caller's list keeps its order. Sorting makes two listings
// comparable whatever order the store returns the names in.
std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// Starts twice on the same data. The first start must create and save everything; the second must
// load exactly that, so a changed device id or key here would mean an existing user silently lost
// their identity.
TEST_F(ChatControllerTest, FreshInstallStoresBothIdentitiesAndTheDefaultConnection) {
    startOnline();
    EXPECT_EQ(engine->error(), std::nullopt);
    EXPECT_EQ(engine->server(), kRelayServer);
    EXPECT_TRUE(engine->configured());
    ASSERT_TRUE(engine->identity() && engine->encryptionIdentity());
    EXPECT_EQ(secret("identity-seed"), b64(engine->identity()->seed().view()));
    EXPECT_EQ(secret("encryption-identity-x25519-v1"),
              b64(engine->encryptionIdentity()->seed().view()));
    const std::optional<std::string> saved = secret("connection-settings-v1");
    ASSERT_TRUE(saved);
    // Compared as parsed JSON, so spacing in the saved text does not matter.
    EXPECT_EQ(parseJson(*saved), (Json{{"v", 1}, {"server", kRelayServer}, {"code", kAccessCode}}));
    // The relay was told the device's name and key; the key is marked as enrolled.
    ASSERT_EQ(relay.count("POST /v1/devices"), 1);
    EXPECT_EQ(secret("encryption-identity-enrolled-v1"),
              engine->encryptionIdentity()->encryptionPublicKey());

    // The next start reads everything back unchanged.
    const std::string deviceId = engine->identity()->deviceId();
    const std::string encryptionKey = engine->encryptionIdentity()->encryptionPublicKey();
    // Taken before the second start, so the comparison at the end catches a secret that was added
    // as well as one that was lost.
    const std::vector<std::string> names =
        sorted(finish(engine->store().listSecretKeys()).result());
    startOnline();
    EXPECT_EQ(engine->identity()->deviceId(), deviceId);
    EXPECT_EQ(engine->encryptionIdentity()->encryptionPublicKey(), encryptionKey);
    EXPECT_EQ(secret("connection-settings-v1"), saved);
    EXPECT_EQ(sorted(finish(engine->store().listSecretKeys()).result()), names);
}

TEST_F(ChatControllerTest, EnrolmentMarkerFollowsEverySuccessfulDeviceUpdate) {
    // An identity from an older build: both keys stored, the marker never written.
    const CryptoService crypto;
    const Identity identity = crypto.identity();
    const EncryptionIdentity encryption = crypto.encryptionIdentity();
    prepare([&](LocalStore& store) {
        put(store, "identity-seed", b64(identity.seed().view()));
        // The extra "=" turns the key into padded base64: 32 bytes give 43 characters, and one "="
        // fills the last group to 44. Start-up has to accept this form, or it would treat a good
        // key as unreadable.
        put(store, "encryption-identity-x25519-v1", b64(encryption.seed().view()) + "=");
    });
    // Held before the start, so the test can look at the store between the request and its answer.
    // A marker written too early would claim an enrolment the relay never confirmed.
    relay.hold.insert("POST /v1/devices");
    start();
    ASSERT_TRUE(waitFor([&] { return relay.heldCount("POST /v1/devices") == 1; }));
    EXPECT_EQ(secret("encryption-identity-enrolled-v1"), std::nullopt);  // not before the answer
    relay.release("POST /v1/devices");
    ASSERT_TRUE(settle());
    EXPECT_TRUE(engine->online());
    EXPECT_EQ(engine->encryptionIdentity()->encryptionPublicKey(),
              encryption.encryptionPublicKey());  // the padded key text was read
    EXPECT_EQ(secret("encryption-identity-enrolled-v1"), encryption.encryptionPublicKey());
}

TEST_F(ChatControllerTest, RefusedStartUpsWriteNothing) {
    const std::string seed = b64(CryptoService().identity().seed().view());
    struct Case {
        const char* name;
        std::function<void(LocalStore&)> prepare;
        std::string error;
        // False when an identity key is missing, which stops the start-up. True when only the
        // saved connection is bad: the identities load and the engine runs unconfigured, so the
        // user can repair the settings.
        bool ready;
    };
    const std::vector<Case> cases = {
        {"chat data without a seed", [](LocalStore& store) { store.saveGroup(localGroup("g1")); },
         "已有聊天记录或连接配置，但无法读取原来的设备密钥。请检查安全存储访问权限并重新打开应用；"
         "现有记录不会被新身份覆盖。",
         false},
        {"saved connection without a seed",
         [](LocalStore& store) {
             put(store, "connection-settings-v1",
                 R"({"v":1,"server":"https://relay.test","code":"c"})");
         },
         "已有聊天记录或连接配置，但无法读取原来的设备密钥。请检查安全存储访问权限并重新打开应用；"
         "现有记录不会被新身份覆盖。",
         false},
        {"enrolment marker without the key",
         [&](LocalStore& store) {
             put(store, "identity-seed", seed);
             // The marker proves that an encryption key once existed. With the key gone, start-up
             // must report a loss instead of treating this as a first run and generating a new
             // key.
             put(store, "encryption-identity-enrolled-v1", "enrolled-key");
         },
         "无法读取原来的群加密私钥。请恢复安全存储访问权限；不会用新密钥覆盖身份。", false},
        {"saved code with a line feed",
         [&](LocalStore& store) {
             put(store, "identity-seed", seed);
             // In the raw string, \n is a backslash and an n, so the JSON itself is valid. Only
             // the decoded code contains a line feed, and that is what gets the connection
             // refused.
             put(store, "connection-settings-v1",
                 R"({"v":1,"server":"https://relay.test","code":"ab\ncd"})");
         },
         "已保存的连接配置损坏，请在设置中修复；现有身份和聊天记录已保留", true},
        {"saved connection of another version",
         [&](LocalStore& store) {
             put(store, "identity-seed", seed);
             put(store, "connection-settings-v1",
                 R"({"v":2,"server":"https://relay.test","code":"c"})");
         },
         "已保存的连接配置损坏，请在设置中修复；现有身份和聊天记录已保留", true},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder, run-1 to run-5, so secrets left by one case cannot change
        // the outcome of the next.
        folder = dir.path() / ("run-" + std::to_string(++run));
        std::filesystem::create_directories(folder);
        prepare(c.prepare);
        std::map<std::string, std::optional<std::string>> before;
        prepare([&](LocalStore& store) {
            const std::vector<std::string> names = finish(store.listSecretKeys()).result();
            for (const std::string& name : names) {
                before[name] = finish(store.readSecret(name)).result();
            }
        });
        // The relay's request list grows across all cases, so only the difference from this count
        // shows whether a refused start contacted it.
        const std::size_t requests = relay.http.requests().size();

        start();
        EXPECT_EQ(engine->error(), "初始化失败：" + c.error);
        EXPECT_EQ(engine->ready(), c.ready);
        EXPECT_FALSE(engine->configured());
        EXPECT_FALSE(engine->reconnecting());
        // What was stored stays as it was; a refusal before the identities are loaded adds
        // nothing either.
        for (const auto& [name, value] : before) EXPECT_EQ(secret(name), value) << name;
        // The ready cases hold a seed but no encryption key, so their start may add one; the
        // number of secrets is therefore compared only for the others.
        if (!c.ready) {
            EXPECT_EQ(finish(engine->store().listSecretKeys()).result().size(), before.size());
        }
        // The name is wrapped in std::string because comparing two const char* values would
        // compare addresses, not text.
        EXPECT_EQ(engine->store().groups(kRelayServer).size(),
                  std::string(c.name) == "chat data without a seed" ? 1u : 0u);
        // Runs work already queued, so a late request would be counted below.
        drainPostedEvents();
        EXPECT_EQ(relay.http.requests().size(), requests);
        engine->dispose();
    }
}

TEST_F(ChatControllerTest, KeychainBlockClearsReadyAndTheRetryStartsAgain) {
    host.failStatus = -25293;
    start();
    EXPECT_FALSE(engine->ready());
    EXPECT_EQ(engine->error(), std::string("初始化失败：") + kKeychainText);
    EXPECT_FALSE(engine->identity());
    EXPECT_TRUE(engine->store().secretAccessBlocked());

    host.failStatus.reset();
    // Counted from here, because the failed start may have notified already.
    const int before = notifications;
    SharedTask<void> retry = finish(engine->retryInitialization());
    EXPECT_NO_THROW(retry.result());
    EXPECT_TRUE(engine->ready());
    EXPECT_EQ(engine->error(), std::nullopt);
    EXPECT_GE(notifications, before + 2);  // the cleared banner, then the finished start-up
    ASSERT_TRUE(settle());
    EXPECT_TRUE(engine->online());
    EXPECT_TRUE(secret("identity-seed"));
}

TEST_F(ChatControllerTest, DisposeDuringStartUpStopsWithoutANotification) {
    host.silent = true;  // the vault waits for its master key
    makeEngine();
    SharedTask<void> init(engine->initialize());
    drainPostedEvents();
    // Proves the start is really suspended; otherwise dispose would run after it and the test
    // would show nothing.
    ASSERT_FALSE(init.isDone());
    engine->dispose();
    // Released only after dispose, so the start resumes on a disposed engine and has to stop
    // there, finishing normally without storing an identity.
    host.release();
    ASSERT_TRUE(waitFor([&] { return init.isDone(); }));
    EXPECT_NO_THROW(init.result());
    EXPECT_EQ(notifications, 0);
    EXPECT_FALSE(engine->ready());
    EXPECT_FALSE(engine->identity());
    EXPECT_TRUE(relay.http.requests().empty());
    engine.reset();
    prepare([&](LocalStore& store) {
        EXPECT_EQ(finish(store.readSecret("identity-seed")).result(), std::nullopt);
    });
}

TEST(ChatControllerFriendly, EveryFailureKindHasItsText) {
    // Takes the failure by value with its concrete type, because make_exception_ptr stores the
    // static type of its argument and friendly depends on that type.
    const auto of = [](auto failure) {
        return ChatController::friendly(std::make_exception_ptr(failure));
    };
    EXPECT_EQ(of(SecretAccessBlockedException()), kKeychainText);
    EXPECT_EQ(of(FormatException("群名称需要 1～60 个字符")), "群名称需要 1～60 个字符");
    // Every row is thrown with the same relay message. The first six codes replace it with a fixed
    // text; the last two let the relay's words through.
    const std::vector<std::pair<std::string, std::string>> codes = {
        {"media_storage_full", "群语音存储空间已满，文字仍可发送"},
        {"media_not_found", "语音已过期或暂时不可用"},
        {"group_client_upgrade_required", "请安装最新的 0.4.0 修订包后参与本群"},
        {"group_left", "你已退出本群，本机历史仍可查看"},
        {"group_closed", "所有成员已退出，本群已关闭"},
        {"rate_limited", "请求过于频繁，稍后会自动重试"},
        {"not_found", "relay's own words"},
        {"request_failed", "relay's own words"},
    };
    for (const auto& [code, text] : codes) {
        SCOPED_TRACE(code);
        EXPECT_EQ(of(ApiException("relay's own words", code, 400)), text);
    }
    EXPECT_EQ(of(UpgradeRequiredException::standardBlock()),
              UpgradeRequiredException::kUpdateMessage);
    // pointer() already gives an exception_ptr, so it bypasses the helper. The expected text is
    // read by rethrowing it and catching it as an ApiException.
    EXPECT_EQ(ChatController::friendly(StorageQuotaException::pointer()), [] {
        try {
            std::rethrow_exception(StorageQuotaException::pointer());
        } catch (const ApiException& e) {
            return std::string(e.what());
        }
    }());
    EXPECT_EQ(of(TimeoutException(20s)), "连接超时，消息已保存在本机，联网后会重试");
    EXPECT_EQ(of(std::runtime_error("disk I/O error")), "网络或本机存储暂时不可用，请稍后重试");
    EXPECT_EQ(of(RecordTypeError("group")), "网络或本机存储暂时不可用，请稍后重试");
    // An int is not a std::exception, so this reaches the fallback only if the mapping also
    // handles foreign types.
    EXPECT_EQ(ChatController::friendly(std::make_exception_ptr(42)),
              "网络或本机存储暂时不可用，请稍后重试");

    // Only the two cancellations are silent.
    EXPECT_TRUE(
        ChatController::isSilent(std::make_exception_ptr(ChatController::ConnectionChanged())));
    EXPECT_FALSE(ChatController::isSilent(std::make_exception_ptr(FormatException("x"))));
}

TEST_F(ChatControllerTest, WithoutARelayInvitesAreRefusedInsteadOfEndingQuietly) {
    // No built-in relay and nothing saved: the engine starts without a relay client.
    defaultConnection = DefaultConnection("", "");
    start();
    ASSERT_TRUE(engine->ready()) << engine->error().value_or("");
    EXPECT_FALSE(engine->configured());
    // Turns a finished task into text: "ok" if it succeeded, else the ApiException's message. Any
    // other exception type escapes and fails the test.
    const auto failure = [](const auto& task) {
        try {
            task.result();
            return std::string("ok");
        } catch (const ApiException& e) {
            return e.message();
        }
    };
    // A revoke that reached no relay must not look done: the invite would stay valid there.
    EXPECT_EQ(failure(finish(engine->revokeInvite(localGroup("g"), "invite-1"))), "请先连接服务");
}

}  // namespace
}  // namespace lumavine::test
