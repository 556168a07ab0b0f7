// Voice messages between chat engines, each with its own store, through a real quillbay-relay on
// loopback with real TLS: a disguised clip (made from a known tone, as capture would hand it over)
// is sent by one device and downloaded, decrypted and checked by another; a damaged copy on the
// device is replaced by a fresh download, a damaged file at the relay is never served; and the
// clips of a group everyone left are gone from the relay and from the devices.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <variant>

#include "app/async/virtual_clock.h"
#include "app/core/errors.h"
#include "app/voice/voice_capture.h"
#include "app/voice/voice_disguise.h"
#include "app/voice/voice_playback.h"
#include "app/voice/voice_wav.h"
#include "e2e/engine_device.h"
#include "e2e/relay_time_clock.h"
#include "relay/media_store.h"
#include "relay/relay_harness.h"
#include "support/async_test_support.h"
#include "support/pulse_audio_daemon.h"

namespace lumavine {
namespace {

using namespace std::chrono_literals;
using relay::test::RelayHarness;
namespace fs = std::filesystem;

constexpr const char* kAccessCode = "Access-Code-0123456789ab";

template <typename T>
T run(QCoro::Task<T> task) {
    return test::runToEnd(std::move(task));
}

// A voice WAV of `seconds` of a voiced tone (a fundamental and two overtones).
Bytes toneWav(double seconds) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * kVoiceSampleRate));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / kVoiceSampleRate;
        const double w = 2 * std::numbers::pi * 180.0 * t;
        samples[i] =
            static_cast<float>(0.4 * std::sin(w) + 0.2 * std::sin(2 * w) + 0.1 * std::sin(3 * w));
    }
    return encodeVoiceWav(samples);
}

// The bytes of a file, or empty when it cannot be read.
Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Flips one byte in the middle of a file.
void damage(const fs::path& path) {
    Bytes bytes = readFile(path);
    ASSERT_FALSE(bytes.empty()) << path;
    bytes[bytes.size() / 2] ^= 0x5a;
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// The regular files of a voice folder ("pending" or "cache") of a device.
std::size_t voiceFiles(const test::EngineDevice& device, const char* where) {
    const fs::path path = device.folder() / "voice-v1" / where;
    std::error_code error;
    std::size_t n = 0;
    for (const auto& item : fs::directory_iterator(path, error))
        n += item.is_regular_file() ? 1 : 0;
    return n;
}

struct EngineDevice : test::EngineDevice {
    EngineDevice(const RelayHarness& relay, Clock& clock)
        : test::EngineDevice(test::RelayEndpoint::of(relay, kAccessCode), clock) {}

    // Syncs the open group until `seen` holds.
    bool syncUntil(const std::function<bool()>& seen) {
        return test::runEventLoopUntil(
            [&] {
                test::runToEnd(engine->syncActive());
                return seen();
            },
            20s);
    }
    void posted(const Group& group) {
        ASSERT_TRUE(
            test::runEventLoopUntil([&] { return engine->store().outbox(group).empty(); }, 20s));
    }
    // The first voice message of the open group, if any.
    std::optional<ChatMessage> voiceMessage() const {
        for (const ChatMessage& m : engine->messages()) {
            if (m.voice) return m;
        }
        return std::nullopt;
    }
    fs::path cached(const Group& group, const VoiceAttachment& voice) const {
        return folder() / "voice-v1" / "cache" /
               MediaService::fileName(group.storageId(), voice.mediaId);
    }
};

class VoiceEngineTest : public ::testing::Test {
protected:
    VoiceEngineTest() { relay.start(); }

    std::unique_ptr<EngineDevice> device() {
        auto d = std::make_unique<EngineDevice>(relay, clock);
        EXPECT_TRUE(d->start()) << d->engine->error().value_or("");
        return d;
    }

    // A group of A that B has joined, open on both.
    Group twoMembers(EngineDevice& a, EngineDevice& b) {
        const Group group = run(a.engine->createGroup("语音"));
        run(b.engine->join(run(a.engine->createInvite(*a.listed(group.groupId)))));
        run(a.engine->openGroup(*a.listed(group.groupId)));
        run(b.engine->openGroup(*b.listed(group.groupId)));
        return group;
    }

    fs::path relayFile(const Group& group, const VoiceAttachment& voice) const {
        return relay.folder.mediaFolder() /
               relay::MediaStore::relativePath(group.groupId, voice.mediaId);
    }

    // The clip B loads; the failure's "code status" or text when it fails.
    static std::variant<SecretBytes, std::string> load(EngineDevice& d, const ChatMessage& m) {
        try {
            return run(d.engine->loadVoice(m));
        } catch (const ApiException& e) {
            return e.code() + " " + std::to_string(e.status().value_or(0));
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    }

    RelayHarness relay{[](relay::RelayConfig& c) { c.accessCodes = {kAccessCode}; }};
    test::RelayTimeClock clock{relay};
};

TEST_F(VoiceEngineTest, ADisguisedClipReachesTheOtherDeviceAndDamagedCopiesAreNeverPlayed) {
    auto a = device();
    auto b = device();
    const Group group = twoMembers(*a, *b);

    // The disguise keeps the clip's length and changes its sound.
    const Bytes original = toneWav(2.0);
    const Bytes pcm(original.begin() + kVoiceWavHeaderBytes, original.end());
    const Bytes disguised = transformVoicePcm(pcm, 4.0);
    ASSERT_EQ(disguised.size(), original.size());
    EXPECT_EQ(voiceWavDurationMs(disguised), 2000);
    EXPECT_FALSE(std::equal(disguised.begin() + kVoiceWavHeaderBytes, disguised.end(),
                            original.begin() + kVoiceWavHeaderBytes));

    run(a->engine->sendVoice(disguised, group.storageId()));
    a->posted(group);
    EXPECT_EQ(a->engine->error(), std::nullopt);
    EXPECT_EQ(voiceFiles(*a, "pending"), 0u);
    EXPECT_EQ(voiceFiles(*a, "cache"), 1u);

    ASSERT_TRUE(b->syncUntil([&] { return b->voiceMessage().has_value(); }));
    const ChatMessage message = *b->voiceMessage();
    EXPECT_EQ(message.voice->durationMs, 2000);
    const fs::path atRelay = relayFile(group, *message.voice);
    ASSERT_TRUE(fs::exists(atRelay));
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(atRelay)), message.voice->byteLength);

    // Downloaded, checked and decrypted: the very clip A sent, now in B's cache.
    auto first = load(*b, message);
    ASSERT_TRUE(std::holds_alternative<SecretBytes>(first)) << std::get<std::string>(first);
    const SecretBytes& clip = std::get<SecretBytes>(first);
    EXPECT_TRUE(std::ranges::equal(clip.view(), disguised));
    const fs::path cached = b->cached(group, *message.voice);
    EXPECT_EQ(readFile(cached), readFile(atRelay));

    // A damaged copy in B's cache is deleted and the clip downloaded again.
    damage(cached);
    auto second = load(*b, message);
    ASSERT_TRUE(std::holds_alternative<SecretBytes>(second)) << std::get<std::string>(second);
    EXPECT_TRUE(std::ranges::equal(std::get<SecretBytes>(second).view(), disguised));
    EXPECT_EQ(readFile(cached), readFile(atRelay));

    // A damaged file at the relay is not served: B, without a copy of its own, is refused.
    damage(atRelay);
    fs::remove(cached);
    auto third = load(*b, message);
    ASSERT_TRUE(std::holds_alternative<std::string>(third));
    EXPECT_EQ(std::get<std::string>(third), "media_not_found 404");
    EXPECT_FALSE(fs::exists(cached));
}

TEST_F(VoiceEngineTest, TheClipsOfAGroupEveryoneLeftAreGoneFromTheRelayAndTheDevices) {
    auto a = device();
    auto b = device();
    const Group group = twoMembers(*a, *b);
    run(a->engine->sendVoice(toneWav(1.0), group.storageId()));
    a->posted(group);
    ASSERT_TRUE(b->syncUntil([&] { return b->voiceMessage().has_value(); }));
    const ChatMessage message = *b->voiceMessage();
    ASSERT_TRUE(std::holds_alternative<SecretBytes>(load(*b, message)));
    const fs::path atRelay = relayFile(group, *message.voice);
    ASSERT_TRUE(fs::exists(atRelay));
    EXPECT_EQ(voiceFiles(*b, "cache"), 1u);

    // B deletes the group from its device: its clips go; the relay keeps them for A.
    run(b->engine->deleteGroupLocallyAndLeave(group.storageId()));
    EXPECT_EQ(voiceFiles(*b, "cache"), 0u);
    EXPECT_TRUE(fs::exists(atRelay));

    // A, the last member, leaves as well: the relay closes the group and removes its clips.
    run(a->engine->deleteGroupLocallyAndLeave(group.storageId()));
    EXPECT_EQ(voiceFiles(*a, "cache") + voiceFiles(*a, "pending"), 0u);
    EXPECT_FALSE(fs::exists(atRelay));
    EXPECT_FALSE(fs::exists(atRelay.parent_path()));
}

// The whole road of a voice message: A records a tone fed into a private PulseAudio daemon's input,
// the disguised clip goes through the relay, and B plays the very clip to its end.
TEST_F(VoiceEngineTest, AClipRecordedFromTheInputPlaysOnTheOtherDevice) {
    test::PulseAudioDaemon pulse;
    pulse.useInThisProcess();
    test::TempDir runtime;  // playback folders: private, as the runtime folder must be
    fs::permissions(runtime.path(), fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    auto a = device();
    auto b = device();
    const Group group = twoMembers(*a, *b);

    VirtualClock captureClock;  // the 30-second limit stays out of the way
    auto capture = VoiceCapture::create(captureClock);
    SharedTask<void> started(capture->start());
    ASSERT_TRUE(test::runEventLoopUntil([&] {
        return capture->state() == VoiceCaptureState::recording;
    })) << capture->message().value_or("")
        << pulse.log();
    const Bytes tone = toneWav(1.5);
    pulse.feed(ByteView(tone).subspan(kVoiceWavHeaderBytes));
    ASSERT_TRUE(test::runEventLoopUntil([&] { return capture->elapsedMs() >= 1500; }))
        << capture->elapsedMs() << " ms; " << pulse.log();
    SharedTask<void> finished(capture->finish());
    ASSERT_TRUE(
        test::runEventLoopUntil([&] { return capture->state() == VoiceCaptureState::ready; }, 30s))
        << capture->message().value_or("");
    const Bytes recorded(capture->wav()->view().begin(), capture->wav()->view().end());
    EXPECT_GE(voiceWavDurationMs(recorded), 1400);

    run(a->engine->sendVoice(recorded, group.storageId()));
    a->posted(group);
    ASSERT_TRUE(b->syncUntil([&] { return b->voiceMessage().has_value(); }));
    auto loaded = load(*b, *b->voiceMessage());
    ASSERT_TRUE(std::holds_alternative<SecretBytes>(loaded)) << std::get<std::string>(loaded);
    EXPECT_TRUE(std::ranges::equal(std::get<SecretBytes>(loaded).view(), recorded));

    auto player = VoicePlayback::create();
    test::runToEnd(player->play(std::move(std::get<SecretBytes>(loaded))));
    EXPECT_TRUE(player->playing());
    EXPECT_TRUE(test::runEventLoopUntil([&] { return !player->playing(); }, 15s)) << pulse.log();
    player->dispose();
    capture->dispose();
    test::runEventLoopUntil([] { return false; }, 50ms);
}

}  // namespace
}  // namespace lumavine
