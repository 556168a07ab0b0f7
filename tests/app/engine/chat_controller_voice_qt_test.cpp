// The chat engine's voice messages against a loopback relay: the clip is uploaded before its
// message is posted and then kept in the cache, loads without a download, and an upload the relay
// refuses for now keeps only its own message queued (with the combined error) and is tried again
// after 30 s, doubling to 15 minutes, on virtual time.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "app/core/crypto_service.h"
#include "app/voice/voice_wav.h"
#include "chat_controller_fixture.h"

namespace lumavine::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGroupId = "g-voice";
constexpr const char* kKept = "；语音保留在待发队列，其他消息可以继续发送";

// A voice WAV of `seconds` of a 220 Hz tone.
Bytes toneWav(double seconds) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * kVoiceSampleRate));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = 0.5F * static_cast<float>(std::sin(2 * std::numbers::pi * 220.0 *
                                                        static_cast<double>(i) / kVoiceSampleRate));
    }
    return encodeVoiceWav(samples);
}

std::string failureText(const SharedTask<void>& task) {
    try {
        task.result();
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

class VoiceTest : public ChatControllerTest {
protected:
    void SetUp() override {
        relay.refuseMedia = [this](const std::string&) -> std::optional<std::pair<int, Json>> {
            uploads += 1;
            return refusal;
        };
    }

    void openSendable() {
        relay.groups = {groupRecord(kGroupId, 1000, "owner-device")};
        startOnline();
        relay.members = Json::array({ownMember()});
        group = engine->groups().at(0);
        ASSERT_NO_THROW(finish(engine->store().saveKey(group, SecretBytes(Bytes(32, 7)))).result());
        finish(engine->openGroup(group));
        // The open session's socket answers for the connection while virtual time runs.
        ASSERT_TRUE(waitFor([&] { return sessionGroup() == kGroupId && quiet(); }));
        ASSERT_TRUE(engine->peerSession()->socketOpen());
    }

    std::string run(QCoro::Task<void> write) { return failureText(finish(std::move(write))); }

    std::string stateOf(const std::string& messageId) {
        const auto row = engine->store().messageRecord(group, messageId);
        return row ? row->state : "<none>";
    }
    // The queued or shown voice message, if any.
    std::optional<ChatMessage> voiceMessage() const {
        for (const ChatMessage& m : engine->messages()) {
            if (m.voice) return m;
        }
        return std::nullopt;
    }
    std::size_t filesIn(const char* where) const {
        const std::filesystem::path path = folder / "voice-v1" / where;
        if (!std::filesystem::exists(path)) return 0;
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(path),
                                                      std::filesystem::directory_iterator()));
    }

    Group group;
    // PUT requests of media so far, and the answer they get instead of being stored.
    int uploads = 0;
    std::optional<std::pair<int, Json>> refusal;
};

TEST_F(VoiceTest, TheClipIsUploadedBeforeItsMessageAndThenLoadsFromTheCache) {
    openSendable();
    // What is not a voice clip is refused before anything is kept or queued.
    EXPECT_EQ(run(engine->sendVoice(Bytes(10, 1), group.storageId())),
              "语音长度无效，变声语音最多 30 秒");
    EXPECT_TRUE(engine->store().outbox(group).empty());
    EXPECT_EQ(filesIn("pending"), 0u);

    Bytes wav = toneWav(1.5);
    const Bytes original = wav;
    SharedTask<void> send(engine->sendVoice(wav, group.storageId()));
    // The engine took its copy at the call.
    std::fill(wav.begin(), wav.end(), 0);
    EXPECT_EQ(failureText(finish(send)), "");
    ASSERT_TRUE(waitFor([&] { return relay.storedIds(kGroupId).size() == 1; }));
    ASSERT_TRUE(waitFor([&] { return engine->store().outbox(group).empty(); }));

    const std::optional<ChatMessage> message = voiceMessage();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->envelope.messageId, relay.storedIds(kGroupId).front());
    EXPECT_EQ(message->voice->durationMs, 1500);
    ASSERT_EQ(relay.media.size(), 1u);
    EXPECT_EQ(relay.media.begin()->first, message->voice->mediaId);
    EXPECT_EQ(relay.media.begin()->second["sha256"], message->voice->sha256);
    EXPECT_EQ(filesIn("pending"), 0u);
    EXPECT_EQ(filesIn("cache"), 1u);
    EXPECT_EQ(engine->error(), std::nullopt);

    // From the cache: the same clip, without a download.
    const SharedTask<SecretBytes> load = finish(engine->loadVoice(*message));
    ASSERT_NO_THROW(load.result());
    EXPECT_EQ(load.result().view().size(), original.size());
    EXPECT_TRUE(std::equal(original.begin(), original.end(), load.result().view().begin()));
    EXPECT_EQ(relay.count("GET /v1/groups/" + std::string(kGroupId) + "/media/" +
                          message->voice->mediaId),
              0);

    // A message of another chat, or none at all, is refused.
    ChatMessage stranger = *message;
    stranger.envelope.messageId = "unknown";
    const SharedTask<SecretBytes> refused = finish(engine->loadVoice(stranger));
    EXPECT_THROW(refused.result(), FormatException);
}

struct RefusedUpload {
    const char* name;
    int status;
    const char* code;
    const char* shown;
};

class RefusedUploadTest : public VoiceTest, public ::testing::WithParamInterface<RefusedUpload> {};

// A refusal of the upload keeps the voice message queued and lets the text behind it through.
TEST_P(RefusedUploadTest, OnlyTheVoiceMessageWaitsWithTheCombinedError) {
    const RefusedUpload& c = GetParam();
    openSendable();
    refusal = std::pair(c.status, FakeRelay::errorBody(c.code, "refused"));
    // Voice first, text behind it.
    ASSERT_EQ(run(engine->sendVoice(toneWav(1.0), group.storageId())), "");
    ASSERT_EQ(run(engine->send("文字", group.storageId())), "");
    ASSERT_TRUE(waitFor([&] { return relay.storedIds(kGroupId).size() == 1; }));
    ASSERT_TRUE(waitFor([&] { return engine->mediaRetryScheduled(group.storageId()); }));

    const std::optional<ChatMessage> voice = voiceMessage();
    ASSERT_TRUE(voice);
    EXPECT_EQ(stateOf(voice->envelope.messageId), "pending");
    EXPECT_NE(relay.storedIds(kGroupId).front(), voice->envelope.messageId);
    EXPECT_EQ(engine->error(), std::string(c.shown) + kKept);
    EXPECT_FALSE(engine->outboxRetryScheduled());
    EXPECT_TRUE(engine->online());
    EXPECT_EQ(filesIn("pending"), 1u);

    // While the retry waits, new text goes out and the clip is not tried again.
    const int tries = uploads;
    ASSERT_EQ(run(engine->send("又一条", group.storageId())), "");
    ASSERT_TRUE(waitFor([&] { return relay.storedIds(kGroupId).size() == 2; }));
    EXPECT_EQ(uploads, tries);
    EXPECT_EQ(stateOf(voice->envelope.messageId), "pending");
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedUploadTest,
    ::testing::Values(RefusedUpload{"unsupported_type", 415, "unsupported_media_type",
                                    "当前服务尚不支持变声语音，请管理员升级；文字仍可发送"},
                      RefusedUpload{"no_route", 404, "not_found",
                                    "当前服务尚不支持变声语音，请管理员升级；文字仍可发送"},
                      RefusedUpload{"storage_full", 507, "media_storage_full",
                                    "群语音存储空间已满，文字仍可发送"},
                      RefusedUpload{"media_missing", 404, "media_not_found",
                                    "语音已过期或暂时不可用"}),
    [](const ::testing::TestParamInfo<RefusedUpload>& info) { return info.param.name; });

TEST_F(VoiceTest, AServerErrorOfTheUploadEndsTheFlushForTheOutboxRetry) {
    openSendable();
    refusal = std::pair(500, FakeRelay::errorBody("internal", "busy"));
    ASSERT_EQ(run(engine->sendVoice(toneWav(1.0), group.storageId())), "");
    ASSERT_TRUE(waitFor([&] { return engine->outboxRetryScheduled(); }));
    EXPECT_EQ(engine->error(), "busy");
    EXPECT_FALSE(engine->mediaRetryScheduled(group.storageId()));
}

TEST_F(VoiceTest, RefusedUploadsAreTriedAgainAfterThirtySecondsDoublingToFifteenMinutes) {
    openSendable();
    refusal = std::pair(415, FakeRelay::errorBody("unsupported_media_type", "json"));
    ASSERT_EQ(run(engine->sendVoice(toneWav(1.0), group.storageId())), "");
    ASSERT_TRUE(waitFor([&] { return engine->mediaRetryScheduled(group.storageId()); }));
    ASSERT_EQ(uploads, 1);

    for (const int seconds : {30, 60, 120, 240, 480, 900, 900}) {
        SCOPED_TRACE(seconds);
        const int before = uploads;
        pass(std::chrono::seconds(seconds) - 1ms);
        EXPECT_EQ(uploads, before);
        pass(1ms);
        ASSERT_TRUE(waitFor([&] {
            return uploads == before + 1 && engine->mediaRetryScheduled(group.storageId());
        }));
    }
    EXPECT_EQ(engine->mediaRetryDelayMs(group.storageId()), 900000);

    // A network reset cancels the waiting retry; its delay stays.
    refusal.reset();
    engine->onAppLifecycleChanged(AppLifecycleState::detached);
    EXPECT_FALSE(engine->mediaRetryScheduled(group.storageId()));
    EXPECT_EQ(engine->mediaRetryDelayMs(group.storageId()), 900000);

    // Back in the foreground the reconnect flushes the group at once; the relay takes the clip
    // now, the message is posted and the delay starts at 30 s again.
    engine->onAppLifecycleChanged(AppLifecycleState::resumed);
    ASSERT_TRUE(waitFor([&] { return relay.storedIds(kGroupId).size() == 1; }));
    ASSERT_TRUE(waitFor([&] { return engine->store().outbox(group).empty(); }));
    EXPECT_FALSE(engine->mediaRetryScheduled(group.storageId()));
    EXPECT_EQ(engine->mediaRetryDelayMs(group.storageId()), 30000);
    EXPECT_EQ(filesIn("pending"), 0u);
}

}  // namespace
}  // namespace lumavine::test
