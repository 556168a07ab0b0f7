/*
 * Drives the vault's platform side against an in-memory host, with real channel encoding between
 * them over an in-process messenger. A test sets the host's fields first, then starts a call and
 * drains the posted events, which carry the request over and the answer back. The host can answer
 * normally, with a fixed value, with an error or not at all. Time comes from a virtual clock, so
 * the timeout is tested without waiting.
 */
#include "app/services/mac_secret_vault_platform.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/async/completer.h"
#include "app/async/event_loop.h"
#include "app/async/shared_task.h"
#include "app/async/timeout.h"
#include "app/async/virtual_clock.h"
#include "app/core/b64.h"
#include "app/core/errors.h"
#include "channels/channel_exception.h"
#include "channels/in_process_messenger.h"
#include "channels/method_channel.h"
#include "channels/method_dispatcher.h"

namespace lumavine {
namespace {

Bytes keyBytes(std::size_t n, std::uint8_t fill = 7) {
    return Bytes(n, fill);
}

// The host's side of the three operations, kept in memory, behind a real messenger.
class InMemoryVaultHost {
public:
    std::optional<Bytes> master;
    std::vector<std::string> legacy;
    // An engaged optional that holds a null value is still an answer, which is how a test makes
    // the host reply with null although a master exists.
    std::optional<ChannelValue> rawAnswer;  // answers every call with this value instead
    std::optional<int> failStatus;          // answers every call with a keychain error
    bool silent = false;                    // answers nothing until released
    // Filled on arrival, before a call can stall or fail, so unanswered calls are recorded too.
    std::vector<std::string> calls;

    explicit InMemoryVaultHost(BinaryMessenger& host)
        : channel_(host, "quillbay/mac_secret_vault") {
        MethodDispatcher d(ChannelError{"INVALID_ARGUMENTS", "此操作不接受参数", {}});
        // The handlers capture this, so the host has to stay at its address for as long as calls
        // can arrive.
        d.on("readMaster", ArgumentShape::none(), [this](const ChannelValue&) {
            return answer("readMaster", [this] {
                // A missing master is answered with null, which the caller can tell from an empty
                // text.
                return master ? ChannelValue(base64Standard(*master)) : ChannelValue();
            });
        });
        d.on("createMaster", ArgumentShape::none(), [this](const ChannelValue&) {
            return answer("createMaster", [this] {
                master = keyBytes(32, 0x5a);
                return ChannelValue(base64Standard(*master));
            });
        });
        d.on("listLegacyKeys", ArgumentShape::none(), [this](const ChannelValue&) {
            return answer("listLegacyKeys", [this] {
                ChannelList names;
                for (const auto& n : legacy) names.emplace_back(n);
                return ChannelValue(std::move(names));
            });
        });
        channel_.setMethodCallHandler(d.handler());
    }

    // The fixture's destructor calls this again after a test has done so, so the gate must accept
    // being completed twice.
    void release() { gate_.complete(); }

private:
    // The arguments are taken by value because the coroutine may suspend at the gate, after the
    // caller's temporaries are gone. The settings are tried in a fixed order: silence, error, raw
    // answer, then the real work. An error or raw answer skips the work, so createMaster then
    // leaves the master unchanged.
    template <typename Work>
    QCoro::Task<MethodReply> answer(std::string method, Work work) {
        calls.push_back(method);
        if (silent) co_await gate_.task();
        if (failStatus) {
            co_return MethodReply::error("Unexpected security result code", "安全存储操作失败",
                                         *failStatus);
        }
        if (rawAnswer) co_return MethodReply::success(*rawAnswer);
        co_return MethodReply::success(work());
    }

    MethodChannel channel_;
    Completer<void> gate_;
};

class VaultPlatformTest : public ::testing::Test {
protected:
    ~VaultPlatformTest() override {
        // Lets a call still held at the gate run to its end while the host, platform and messenger
        // exist, since members are destroyed after this body.
        host.release();
        drainPostedEvents();
    }

    // Runs the call to its end; the result, or rethrows its failure.
    template <typename T>
    T finish(QCoro::Task<T> task) {
        SharedTask<T> shared(std::move(task));
        drainPostedEvents();
        // With the virtual clock standing still, a call that gets no answer would never end; this
        // turns it into a failure instead of a hang.
        if (!shared.isDone()) throw std::logic_error("no answer");
        return shared.result();
    }

    template <typename T>
    std::string failureText(QCoro::Task<T> task) {
        try {
            finish(std::move(task));
        } catch (const FormatException& e) {
            return e.what();
        } catch (const std::exception& e) {
            // The prefix keeps other exceptions from passing as one of the expected texts.
            return std::string("other: ") + e.what();
        }
        return "no failure";
    }

    // The messenger and clock come first because the host and platform are built from them and
    // must be destroyed before them.
    InProcessMessenger messenger;
    VirtualClock clock;
    InMemoryVaultHost host{messenger.host()};
    MacSecretVaultPlatform platform{messenger.app(), clock};
};

TEST_F(VaultPlatformTest, ReadsNoneThenCreatesAndReadsTheSameKey) {
    EXPECT_EQ(finish(platform.readMaster()), std::nullopt);
    SecretBytes created = finish(platform.createMaster());
    EXPECT_EQ(created, SecretBytes(keyBytes(32, 0x5a)));
    std::optional<SecretBytes> read = finish(platform.readMaster());
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, created);
    // One host call for each operation: creating a key does not read first.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"readMaster", "createMaster", "readMaster"}));
}

TEST_F(VaultPlatformTest, KeyAnswersOfTheWrongShapeFailWithTheirTexts) {
    struct Case {
        const char* name;
        ChannelValue answer;
        const char* expected;
    };
    // Text that decodes to anything but 32 bytes gets the length error, and the empty text counts
    // as 0 bytes. A value that is not text gets the format error, even when it holds a usable key,
    // as the list and the raw bytes do.
    const std::vector<Case> cases = {
        {"31 bytes", base64Standard(keyBytes(31)), "密钥库主密钥长度无效"},
        {"33 bytes", base64Standard(keyBytes(33)), "密钥库主密钥长度无效"},
        {"empty text", "", "密钥库主密钥长度无效"},
        {"a number", 32, "密钥库主密钥格式无效"},
        {"a list", ChannelList{base64Standard(keyBytes(32))}, "密钥库主密钥格式无效"},
        {"raw bytes", keyBytes(32), "密钥库主密钥格式无效"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.rawAnswer = c.answer;
        EXPECT_EQ(failureText(platform.readMaster()), c.expected);
        EXPECT_EQ(failureText(platform.createMaster()), c.expected);
    }
    // Bytes of 0xfb need the two characters in which the alphabets differ, so decoding fails
    // before the length is looked at.
    host.rawAnswer = ChannelValue(b64(keyBytes(32, 0xfb)));
    EXPECT_THROW(finish(platform.readMaster()), Base64Exception);  // not standard base64

    host.rawAnswer = ChannelValue();
    EXPECT_EQ(finish(platform.readMaster()), std::nullopt);  // none is fine for a read...
    EXPECT_EQ(failureText(platform.createMaster()), "密钥库主密钥格式无效");  // ...not a creation
}

TEST_F(VaultPlatformTest, LegacyNamesAreCheckedFilteredDeduplicatedAndSorted) {
    // Of six entries, the repeated "identity-seed" is merged and three names that are not legacy
    // secrets are dropped, leaving two in sorted order.
    host.legacy = {"identity-seed", "display-name",  "identity-seed",
                   "group-key:abc", "appearance-v1", "mac-vault-master-v2"};
    EXPECT_EQ(finish(platform.listLegacyKeys()),
              (std::vector<std::string>{"group-key:abc", "identity-seed"}));
    host.legacy = {};
    EXPECT_TRUE(finish(platform.listLegacyKeys()).empty());

    // One bad entry refuses the whole list, good names included, and null is not taken for an
    // empty list.
    for (const ChannelValue& bad :
         {ChannelValue(ChannelList{"identity-seed", ""}),
          ChannelValue(ChannelList{"identity-seed", 5}), ChannelValue(ChannelList{ChannelValue()}),
          ChannelValue(), ChannelValue("identity-seed")}) {
        SCOPED_TRACE(bad.debugString());
        host.rawAnswer = bad;
        EXPECT_EQ(failureText(platform.listLegacyKeys()), "无法确认原密钥项目，已停止迁移");
    }
}

TEST_F(VaultPlatformTest, ChannelErrorsPassThroughUnchanged) {
    host.failStatus = -25293;
    try {
        finish(platform.readMaster());
        FAIL() << "no error";
    } catch (const ChannelException& e) {
        EXPECT_EQ(e.code(), "Unexpected security result code");
        EXPECT_EQ(e.message(), "安全存储操作失败");
        EXPECT_EQ(e.details(), ChannelValue(-25293));
    }
    // A host without the channel gives the not-implemented answer, which passes through too.
    InProcessMessenger bare;
    MacSecretVaultPlatform unserved(bare.app(), clock);
    EXPECT_THROW(finish(unserved.listLegacyKeys()), ChannelNotImplementedException);
}

TEST_F(VaultPlatformTest, ASilentHostFailsTheCallAfter190Seconds) {
    host.silent = true;
    SharedTask<SecretBytes> created(platform.createMaster());
    drainPostedEvents();
    // The limit is exact: 189,999 ms leaves the call open, and one more makes 190,000 ms and ends
    // it.
    clock.advance(std::chrono::milliseconds(189'999));
    EXPECT_FALSE(created.isDone());
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(created.isDone());
    EXPECT_THROW(created.result(), TimeoutException);
    host.release();  // the late answer changes nothing
    drainPostedEvents();
    EXPECT_THROW(created.result(), TimeoutException);
}

}  // namespace
}  // namespace lumavine
