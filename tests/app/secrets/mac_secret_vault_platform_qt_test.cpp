/*
 * Calls the Mac vault platform over an in-process messenger with an in-memory host at the other
 * end, and checks what comes back for master keys and legacy names. A test sets the host's answer,
 * error or silence, makes a call, then compares the value or the exception. Calls are coroutines
 * answered through posted events, so finishPosted or drainPostedEvents has to pump them. Time
 * comes from a virtual clock that a test advances by hand.
 */
#include "app/secrets/mac_secret_vault_platform.h"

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
#include "support/async_test_support.h"
#include "support/in_memory_vault_host.h"

namespace lumavine {
namespace {

// A master key must be 32 bytes, so lengths 31 and 33 probe both sides of the rule.
Bytes keyBytes(std::size_t n, std::uint8_t fill = 7) {
    return Bytes(n, fill);
}

class VaultPlatformTest : public ::testing::Test {
protected:
    // A silent host may still hold a call. It is released and drained here, while the messenger,
    // clock and platform still exist for the resumed coroutine.
    ~VaultPlatformTest() override {
        host.release();
        drainPostedEvents();
    }

    // A FormatException yields its bare text and other exceptions get a prefix, so an expected
    // text cannot match when the failure has the wrong type.
    template <typename T>
    std::string failureText(QCoro::Task<T> task) {
        try {
            test::finishPosted(std::move(task));
        } catch (const FormatException& e) {
            return e.what();
        } catch (const std::exception& e) {
            return std::string("other: ") + e.what();
        }
        return "no failure";
    }

    InProcessMessenger messenger;
    VirtualClock clock;
    test::InMemoryVaultHost host{messenger.host()};
    MacSecretVaultPlatform platform{messenger.app(), clock};
};

TEST_F(VaultPlatformTest, ReadsNoneThenCreatesAndReadsTheSameKey) {
    EXPECT_EQ(test::finishPosted(platform.readMaster()), std::nullopt);
    SecretBytes created = test::finishPosted(platform.createMaster());
    EXPECT_EQ(created, SecretBytes(keyBytes(32, 0x5a)));
    std::optional<SecretBytes> read = test::finishPosted(platform.readMaster());
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, created);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"readMaster", "createMaster", "readMaster"}));
}

TEST_F(VaultPlatformTest, KeyAnswersOfTheWrongShapeFailWithTheirTexts) {
    struct Case {
        const char* name;
        ChannelValue answer;
        const char* expected;
    };
    // Text that decodes to the wrong number of bytes gets the length message; an answer that is
    // not text gets the format message, even when it carries 32 good bytes in a list or as raw
    // bytes.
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
    // The fill byte matters: three bytes of 0xfb are "+/v7" in standard base64, while the default
    // fill 7 gives "BwcH", which has no character that differs in the URL-safe alphabet.
    host.rawAnswer = ChannelValue(b64(keyBytes(32, 0xfb)));
    EXPECT_THROW(test::finishPosted(platform.readMaster()),
                 Base64Exception);  // not standard base64

    host.rawAnswer = ChannelValue();
    EXPECT_EQ(test::finishPosted(platform.readMaster()),
              std::nullopt);  // none is fine for a read...
    EXPECT_EQ(failureText(platform.createMaster()), "密钥库主密钥格式无效");  // ...not a creation
}

TEST_F(VaultPlatformTest, LegacyNamesAreCheckedFilteredDeduplicatedAndSorted) {
    // Six names go in and two come out: the repeated seed collapses to one, and the display,
    // appearance and vault master names are dropped.
    host.legacy = {"identity-seed", "display-name",  "identity-seed",
                   "group-key:abc", "appearance-v1", "mac-vault-master-v2"};
    EXPECT_EQ(test::finishPosted(platform.listLegacyKeys()),
              (std::vector<std::string>{"group-key:abc", "identity-seed"}));
    // U+1F600 is stored as the UTF-16 pair D83D DE00, so it sorts before U+FF21.
    host.legacy = {"\uFF21", "\U0001F600", "z"};
    // Comparing the UTF-8 bytes would swap the last two names, because U+1F600 starts with F0 and
    // U+FF21 with EF.
    EXPECT_EQ(test::finishPosted(platform.listLegacyKeys()),
              (std::vector<std::string>{"z", "\U0001F600", "\uFF21"}));
    host.legacy = {};
    EXPECT_TRUE(test::finishPosted(platform.listLegacyKeys()).empty());

    // One bad item rejects the whole list instead of being skipped, and a null answer is an error
    // although an empty list is a valid result.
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
        test::finishPosted(platform.readMaster());
        FAIL() << "no error";
    } catch (const ChannelException& e) {
        EXPECT_EQ(e.code(), "Unexpected security result code");
        EXPECT_EQ(e.message(), "安全存储操作失败");
        EXPECT_EQ(e.details(), ChannelValue(-25293));
    }
    // A host without the channel gives the not-implemented answer, which passes through too.
    InProcessMessenger bare;
    MacSecretVaultPlatform unserved(bare.app(), clock);
    EXPECT_THROW(test::finishPosted(unserved.listLegacyKeys()), ChannelNotImplementedException);
}

TEST_F(VaultPlatformTest, ASilentHostFailsTheCallAfter190Seconds) {
    host.silent = true;
    SharedTask<SecretBytes> created(platform.createMaster());
    drainPostedEvents();
    // 189,999 ms plus 1 ms is exactly 190 s, so the two checks pin the limit to the millisecond.
    // The drain before them lets the request go out before time moves.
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
