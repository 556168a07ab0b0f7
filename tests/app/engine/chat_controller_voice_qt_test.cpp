// The chat engine's voice messages against a loopback relay: the clip is uploaded before its
// message is posted and then kept in the cache, loads without a download, an upload the relay
// refuses for now keeps only its own message queued (with the combined error) and is tried again
// after 30 s, doubling to 15 minutes, on virtual time, and a refused post retires the message
// (and deletes its clip) only on the relay's own final refusal.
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
// What a proxy, captive portal or firewall in front of the relay answers with.
constexpr const char* kProxyPage = "<html><body><h1>Access denied</h1></body></html>";

// The answer of a case: the relay's JSON error body with `code`, or (no code) a proxy's page.
FakeRelay::Refusal answerOf(int status, const char* code) {
    if (code == nullptr) return std::pair(status, QByteArray(kProxyPage));
    return FakeRelay::refusal(status, code, "refused");
}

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
        relay.refuseMedia = [this](const std::string&) -> FakeRelay::Refusal {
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
    FakeRelay::Refusal refusal;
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
    const char* code;  // none: a proxy's page
    const char* shown;
};

class RefusedUploadTest : public VoiceTest, public ::testing::WithParamInterface<RefusedUpload> {};

// A refusal of the upload keeps the voice message queued and lets the text behind it through.
TEST_P(RefusedUploadTest, OnlyTheVoiceMessageWaitsWithTheCombinedError) {
    const RefusedUpload& c = GetParam();
    openSendable();
    refusal = answerOf(c.status, c.code);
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
    ::testing::Values(
        RefusedUpload{"unsupported_type", 415, "unsupported_media_type",
                      "当前服务尚不支持变声语音，请管理员升级；文字仍可发送"},
        RefusedUpload{"no_route", 404, "not_found",
                      "当前服务尚不支持变声语音，请管理员升级；文字仍可发送"},
        RefusedUpload{"storage_full", 507, "media_storage_full",
                      "群语音存储空间已满，文字仍可发送"},
        RefusedUpload{"media_missing", 404, "media_not_found", "语音已过期或暂时不可用"},
        RefusedUpload{"proxy_forbidden", 403, nullptr, "服务返回了无法识别的响应（403）"},
        RefusedUpload{"proxy_too_large", 413, nullptr, "服务返回了无法识别的响应（413）"}),
    [](const ::testing::TestParamInfo<RefusedUpload>& info) { return info.param.name; });

// What a refused post of a voice message leads to: the relay's own refusals that no later try can
// change retire it and delete its pending clip; any other refusal of it (a proxy's page above
// all) keeps it queued with its clip, clears `online` and arms the retry; in both the text behind
// it still goes out. A refusal of the request itself (its signature, the access code) ends the
// flush there.
enum class Outcome { retired, held, ended };

struct RefusedPost {
    const char* name;
    int status;
    const char* code;  // none: a proxy's page
    Outcome outcome;
    const char* shown;
};

class RefusedPostTest : public VoiceTest, public ::testing::WithParamInterface<RefusedPost> {};

TEST_P(RefusedPostTest, OnlyTheRelaysFinalRefusalRetiresTheMessageAndDeletesItsClip) {
    const RefusedPost& c = GetParam();
    openSendable();
    std::optional<std::string> refused;  // the first envelope posted: the voice message
    relay.refuseMessage = [&](const Json& envelope) -> FakeRelay::Refusal {
        const std::string id = envelope["messageId"].get<std::string>();
        if (!refused) refused = id;
        if (id != *refused) return std::nullopt;
        return answerOf(c.status, c.code);
    };
    const int generation = engine->networkGeneration();
    ASSERT_EQ(run(engine->sendVoice(toneWav(1.0), group.storageId())), "");
    ASSERT_EQ(run(engine->send("文字", group.storageId())), "");
    const std::optional<ChatMessage> voice = voiceMessage();
    ASSERT_TRUE(voice);
    const std::string voiceId = voice->envelope.messageId;
    std::string textId;
    for (const ChatMessage& m : engine->messages()) {
        if (!m.voice) textId = m.envelope.messageId;
    }

    if (c.outcome == Outcome::ended) {
        ASSERT_TRUE(waitFor([&] { return engine->outboxRetryScheduled(); }));
        EXPECT_EQ(stateOf(textId), "pending");
        EXPECT_TRUE(relay.storedIds(kGroupId).empty());
    } else {
        ASSERT_TRUE(waitFor([&] { return stateOf(textId) == "stored"; }));
        EXPECT_EQ(relay.storedIds(kGroupId), std::vector<std::string>{textId});
    }
    EXPECT_EQ(refused, voiceId);
    EXPECT_EQ(relay.media.count(voice->voice->mediaId), 1u);  // the clip went before its post
    EXPECT_EQ(engine->error(), c.shown);
    if (c.outcome == Outcome::retired) {
        EXPECT_EQ(stateOf(voiceId), "retired");
        EXPECT_EQ(filesIn("pending"), 0u);
        EXPECT_EQ(filesIn("cache"), 0u);
        EXPECT_TRUE(engine->online());
        EXPECT_FALSE(engine->outboxRetryScheduled());
        // Nothing is tried again.
        const int posts = relay.count("POST /v1/groups/g-voice/messages");
        pass(std::chrono::minutes(2));
        EXPECT_EQ(engine->networkGeneration(), generation);
        EXPECT_EQ(relay.count("POST /v1/groups/g-voice/messages"), posts);
    } else {
        EXPECT_EQ(stateOf(voiceId), "pending");
        EXPECT_EQ(filesIn("pending"), 1u);
        EXPECT_FALSE(engine->online());
        EXPECT_TRUE(engine->outboxRetryScheduled());
        // The retry, 2 to 3 s later, posts it once the way is clear.
        relay.refuseMessage = nullptr;
        pass(std::chrono::seconds(3));
        ASSERT_TRUE(waitFor([&] { return stateOf(voiceId) == "stored"; }));
        EXPECT_EQ(stateOf(textId), "stored");
        EXPECT_TRUE(waitFor([&] { return engine->online(); }));
        EXPECT_EQ(filesIn("pending"), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RefusedPostTest,
    ::testing::Values(
        RefusedPost{"proxy_not_found", 404, nullptr, Outcome::held,
                    "服务返回了无法识别的响应（404）"},
        RefusedPost{"proxy_forbidden", 403, nullptr, Outcome::held,
                    "服务返回了无法识别的响应（403）"},
        RefusedPost{"proxy_too_large", 413, nullptr, Outcome::held,
                    "服务返回了无法识别的响应（413）"},
        RefusedPost{"no_route", 404, "not_found", Outcome::held, "refused"},
        RefusedPost{"group_unknown", 404, "group_not_found", Outcome::held, "refused"},
        RefusedPost{"epoch_ahead", 409, "key_epoch_mismatch", Outcome::held, "refused"},
        RefusedPost{"code_on_another_status", 404, "message_exists", Outcome::held, "refused"},
        RefusedPost{"malformed", 400, "invalid_request", Outcome::retired, "refused"},
        RefusedPost{"other_sender", 403, "sender_mismatch", Outcome::retired, "refused"},
        RefusedPost{"id_taken", 409, "message_exists", Outcome::retired, "refused"},
        RefusedPost{"too_large", 413, "payload_too_large", Outcome::retired, "refused"},
        RefusedPost{"left", 403, "group_left", Outcome::retired, "你已退出本群，本机历史仍可查看"},
        RefusedPost{"closed", 410, "group_closed", Outcome::retired, "所有成员已退出，本群已关闭"},
        RefusedPost{"stale_clock", 401, "stale_request", Outcome::ended, "refused"},
        RefusedPost{"access_code", 403, "invalid_registration_code", Outcome::ended, "refused"}),
    [](const ::testing::TestParamInfo<RefusedPost>& info) { return info.param.name; });

TEST_F(VoiceTest, AServerErrorOfTheUploadEndsTheFlushForTheOutboxRetry) {
    openSendable();
    refusal = FakeRelay::refusal(500, "internal", "busy");
    ASSERT_EQ(run(engine->sendVoice(toneWav(1.0), group.storageId())), "");
    ASSERT_TRUE(waitFor([&] { return engine->outboxRetryScheduled(); }));
    EXPECT_EQ(engine->error(), "busy");
    EXPECT_FALSE(engine->mediaRetryScheduled(group.storageId()));
}

TEST_F(VoiceTest, RefusedUploadsAreTriedAgainAfterThirtySecondsDoublingToFifteenMinutes) {
    openSendable();
    refusal = FakeRelay::refusal(415, "unsupported_media_type", "json");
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
