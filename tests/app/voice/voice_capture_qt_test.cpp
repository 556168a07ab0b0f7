// The recording state machine on virtual time with a scripted recorder and processor, the device
// recorder's normalising of the platform input, and the background processor on its worker.
#include "app/voice/voice_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include <QThreadPool>

#include "app/async/completer.h"
#include "app/async/virtual_clock.h"
#include "app/core/errors.h"
#include "app/voice/device_voice_recorder.h"
#include "app/voice/local_voice_processor.h"
#include "app/voice/voice_wav.h"
#include "support/async_test_support.h"
#include "support/test_support.h"

namespace lumavine {
namespace {

using namespace std::chrono_literals;

// Drives the recording state machine with no audio hardware and no real time passing. A fake
// recorder keeps the stream handlers that the capture gives it, so a test plays the device by
// calling them, and a fake processor holds a run until it is answered or cancelled. Work is posted
// to the event loop, so the tests drain it before they check a result. Later tests put a scripted
// platform input under the actual device recorder, and the last ones run the actual processor on
// the thread pool.
Bytes pcmOf(std::size_t bytes, std::uint8_t value = 7) {
    return Bytes(bytes, value);
}

// Cancelling only sets the flag and leaves the handlers connected, so a test can still send events
// afterwards and check that the capture ignores them.
struct FakeSubscription final : VoiceSubscription {
    bool cancelled = false;
    void cancel() override { cancelled = true; }
};

// A recorder whose stream the test drives. `gate`, when set, holds `start` until completed.
struct FakeRecorder final : VoiceRecorder {
    bool granted = true;
    // Null lets `start` succeed. It is thrown after the gate, so a failing start can be held as
    // well.
    std::exception_ptr startFailure;
    std::optional<Completer<void>> gate;
    // Set only once `start` is past the gate and the failure, and replaced by each later start. A
    // test that needs an earlier recording's handlers has to copy them first.
    VoiceStreamHandlers handlers;
    std::shared_ptr<FakeSubscription> subscription;
    std::vector<std::string> calls;
    // Run inside `stop`, as a device delivers its last buffer while stopping.
    std::function<void()> onStop;

    QCoro::Task<bool> hasPermission() override {
        calls.emplace_back("permission");
        co_return granted;
    }
    QCoro::Task<std::shared_ptr<VoiceSubscription>> start(VoiceStreamHandlers h) override {
        // Noted before the gate, so a held start is already in the list and whatever follows it
        // there ran later.
        calls.emplace_back("start");
        if (gate) {
            auto wait = gate->task();
            co_await wait;
        }
        if (startFailure) std::rethrow_exception(startFailure);
        handlers = std::move(h);
        subscription = std::make_shared<FakeSubscription>();
        // Named: QCoro moves from an lvalue of another type given to co_return.
        std::shared_ptr<VoiceSubscription> result = subscription;
        co_return result;
    }
    QCoro::Task<void> stop() override {
        calls.emplace_back("stop");
        // Runs before `stop` completes, so events raised here reach the capture while it is still
        // waiting for the device.
        if (onStop) onStop();
        co_return;
    }
    QCoro::Task<void> cancel() override {
        calls.emplace_back("cancel");
        co_return;
    }
    QCoro::Task<void> dispose() override {
        calls.emplace_back("dispose");
        co_return;
    }
    // Needs a start that has succeeded: before that the handler is an empty std::function, and
    // calling it throws std::bad_function_call.
    void chunk(const Bytes& bytes) const { handlers.chunk(bytes); }
};

// A processor the test answers; `cancel` fails the waiting run as the real one does.
struct FakeProcessor final : VoiceProcessor {
    std::optional<Completer<SecretBytes>> pending;
    Bytes received;
    int runs = 0;

    QCoro::Task<SecretBytes> process(SecretBytes pcm) override {
        // Ends the previous run before `pending` is replaced, so a caller still waiting for it
        // gets VoiceCancelled.
        cancel();
        ++runs;
        // A plain copy for the checks, as `pcm` goes away with this coroutine.
        received.assign(pcm.data(), pcm.data() + pcm.size());
        pending.emplace();
        auto task = pending->task();
        co_return co_await task;
    }
    void cancel() override {
        // A run is settled once: cancelling after an answer, or twice, or before the first run
        // does nothing.
        if (pending && !pending->isDone()) pending->fail(VoiceCancelled());
    }
    // Needs a waiting run. The default of 1600 samples at 16000 per second makes a clip of 100 ms.
    void answer(std::size_t samples = 1600) {
        std::vector<float> s(samples, 0.25F);
        pending->complete(SecretBytes::adopt(encodeVoiceWav(s)));
    }
};

class VoiceCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        capture = VoiceCapture::create(clock, recorder, processor);
        QObject::connect(capture.get(), &VoiceCapture::changed, [this] { ++notifications; });
    }
    // A capture left processing waits for its processor: dispose ends that wait.
    void TearDown() override {
        // Null in the test that gives up its capture itself.
        if (capture) capture->dispose();
        drainPostedEvents();
    }
    void startRecording() {
        test::finishPosted(capture->start());
        // A failed ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_EQ(capture->state(), VoiceCaptureState::recording);
    }
    void finish() {
        // Not waited for, since it can stay pending until the processor is answered. Draining
        // brings the capture as far as it gets without that answer.
        SharedTask<void> done(capture->finish());
        drainPostedEvents();
    }

    // Members are destroyed in reverse order, so declaring the clock first lets it outlast the
    // fixture's hold on the capture.
    VirtualClock clock;
    std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
    std::shared_ptr<FakeProcessor> processor = std::make_shared<FakeProcessor>();
    std::shared_ptr<VoiceCapture> capture;
    int notifications = 0;
};

TEST_F(VoiceCaptureTest, RecordsFinishesAndHandsTheExactPcmToTheProcessor) {
    startRecording();
    recorder->chunk(pcmOf(2000, 1));
    recorder->chunk(pcmOf(4000, 2));
    // One second is 16000 samples of two bytes, 32000 bytes, so 6000 bytes are 187.5 ms, cut to
    // 187.
    EXPECT_EQ(capture->elapsedMs(), 6000 * 1000 / 32000);
    finish();
    EXPECT_EQ(capture->state(), VoiceCaptureState::processing);
    EXPECT_TRUE(recorder->subscription->cancelled);
    ASSERT_EQ(processor->received.size(), 6000U);
    // The two bytes on either side of the seam between the chunks: a lost, repeated or swapped
    // byte would show here.
    EXPECT_EQ(processor->received[1999], 1);
    EXPECT_EQ(processor->received[2000], 2);
    processor->answer();
    drainPostedEvents();
    EXPECT_EQ(capture->state(), VoiceCaptureState::ready);
    ASSERT_NE(capture->wav(), nullptr);
    // The 100 ms are those of the processor's answer, not the 187 ms recorded, which shows whose
    // audio the clip holds.
    EXPECT_EQ(voiceWavDurationMs(capture->wav()->view()), 100);
    EXPECT_FALSE(capture->message());
    // The exact list also shows that a normal finish stops the device and doesn't cancel it.
    EXPECT_EQ(recorder->calls, (std::vector<std::string>{"permission", "start", "stop"}));
    EXPECT_GE(notifications, 5);

    // A start while recording or processing does nothing; one from ready wipes the old clip.
    test::finishPosted(capture->start());
    EXPECT_EQ(capture->state(), VoiceCaptureState::recording);
    EXPECT_EQ(capture->wav(), nullptr);
    // An unchanged count shows that the ignored start didn't even ask for the permission.
    const auto calls = recorder->calls.size();
    test::finishPosted(capture->start());
    EXPECT_EQ(recorder->calls.size(), calls);
}

TEST_F(VoiceCaptureTest, TooShortOrOddRecordingsAreRefused) {
    struct Case {
        std::size_t bytes;
        bool processed;
    };
    // 3200 bytes are 100 ms, the shortest recording accepted. 3198 is one sample less, 3201 is
    // long enough but ends in half a sample, and 0 means that no chunk arrived at all.
    for (const Case c : {Case{3200, true}, Case{3198, false}, Case{3201, false}, Case{0, false}}) {
        SCOPED_TRACE(c.bytes);
        // The first case leaves the capture processing, where a start does nothing, so each round
        // begins by going back to idle.
        capture->cancel();
        drainPostedEvents();
        processor->runs = 0;
        startRecording();
        if (c.bytes > 0) recorder->chunk(pcmOf(c.bytes));
        finish();
        EXPECT_EQ(processor->runs, c.processed ? 1 : 0);
        if (c.processed) {
            EXPECT_EQ(capture->state(), VoiceCaptureState::processing);
        } else {
            EXPECT_EQ(capture->state(), VoiceCaptureState::idle);
            EXPECT_EQ(capture->message(), voice_text::kTooShort);
            EXPECT_EQ(capture->elapsedMs(), 0);
        }
    }
}

TEST_F(VoiceCaptureTest, FinishesByItselfAfterThirtySecondsOrAFullBuffer) {
    startRecording();
    // One second of audio, while the clock runs for thirty: the limit follows the time passed, not
    // the bytes received.
    recorder->chunk(pcmOf(32000));
    clock.advance(29s);
    EXPECT_EQ(capture->state(), VoiceCaptureState::recording);
    clock.advance(1s);
    EXPECT_EQ(capture->state(), VoiceCaptureState::processing);
    EXPECT_EQ(processor->received.size(), 32000U);

    capture->cancel();
    drainPostedEvents();
    startRecording();
    // The chunks add up to 992000 bytes and the buffer ends at 960000, which is 30000 ms. The
    // thirtieth chunk fills it and the last one is dropped.
    for (int i = 0; i < 31; ++i) recorder->chunk(pcmOf(32000));  // 31 s of audio in under 30
    drainPostedEvents();
    EXPECT_EQ(capture->state(), VoiceCaptureState::processing);
    EXPECT_EQ(processor->received.size(), VoiceCapture::kBufferBytes);
    EXPECT_EQ(capture->elapsedMs(), 30000);
    // Finishing on a full buffer also has to drop the thirty-second timer, which could otherwise
    // fire into a later recording.
    EXPECT_EQ(clock.pendingTimers(), 0U);
}

TEST_F(VoiceCaptureTest, CancelDuringProcessingIsSilentAndLateEventsChangeNothing) {
    startRecording();
    auto handlers = recorder->handlers;
    recorder->chunk(pcmOf(6400));
    finish();
    ASSERT_EQ(capture->state(), VoiceCaptureState::processing);
    // A second handle on the waiting run, taken before the cancel so that its outcome can be read
    // afterwards.
    auto stale = processor->pending->task();
    capture->cancel();
    drainPostedEvents();
    EXPECT_THROW(stale.result(), VoiceCancelled);
    EXPECT_EQ(capture->state(), VoiceCaptureState::idle);
    // The VoiceCancelled that ends the run must not turn into a failure text.
    EXPECT_FALSE(capture->message());
    EXPECT_EQ(recorder->calls.back(), "cancel");

    // Each event would leave a trace if it were accepted: the chunk 100 ms of elapsed time, the
    // error a message.
    handlers.chunk(pcmOf(3200));
    handlers.error(std::make_exception_ptr(std::runtime_error("late")));
    handlers.end();
    EXPECT_EQ(capture->state(), VoiceCaptureState::idle);
    EXPECT_FALSE(capture->message());
    EXPECT_EQ(capture->elapsedMs(), 0);
}

TEST_F(VoiceCaptureTest, ASupersededStartEndsQuietly) {
    recorder->gate.emplace();
    // Kept as a task and not run to its end, because it can't end before the gate opens.
    SharedTask<void> first(capture->start());
    drainPostedEvents();
    ASSERT_EQ(capture->state(), VoiceCaptureState::starting);
    capture->cancel("gone");
    recorder->gate->complete();
    drainPostedEvents();
    EXPECT_TRUE(first.isDone());
    EXPECT_NO_THROW(first.result());
    EXPECT_EQ(capture->state(), VoiceCaptureState::idle);
    // The start that succeeds late must not wipe the text given to the cancel.
    EXPECT_EQ(capture->message(), "gone");
    ASSERT_TRUE(recorder->subscription);
    // The stream came into being after the cancel, so the superseded start itself has to cancel
    // it. Otherwise it would go on with nobody to end it.
    EXPECT_TRUE(recorder->subscription->cancelled);
    // The device work of the cancel runs after the start it superseded.
    EXPECT_EQ(recorder->calls, (std::vector<std::string>{"permission", "start", "cancel"}));
}

TEST_F(VoiceCaptureTest, AStartAfterACancelWaitsForTheDeviceAndTheOldStreamIsIgnored) {
    recorder->gate.emplace();
    SharedTask<void> first(capture->start());
    drainPostedEvents();
    capture->cancel();
    SharedTask<void> second(capture->start());  // waits for the cancel's device work
    drainPostedEvents();
    // Still idle and not starting: the second start has to queue behind the device work of the
    // cancel, which in turn waits for the first start.
    EXPECT_EQ(capture->state(), VoiceCaptureState::idle);
    recorder->gate->complete();
    // Copied before draining, as the second start then puts its own handlers in their place.
    const auto stale = recorder->handlers;  // the first recording's
    recorder->gate.reset();
    drainPostedEvents();
    ASSERT_TRUE(first.isDone() && second.isDone());
    EXPECT_EQ(capture->state(), VoiceCaptureState::recording);
    EXPECT_EQ(recorder->calls,
              (std::vector<std::string>{"permission", "start", "cancel", "permission", "start"}));
    stale.chunk(pcmOf(3200));  // the first recording's stream
    EXPECT_EQ(capture->elapsedMs(), 0);
    recorder->chunk(pcmOf(3200));
    // 3200 bytes are 100 ms. A result of 200 would mean that the old stream's chunk was counted
    // too.
    EXPECT_EQ(capture->elapsedMs(), 100);
}

TEST_F(VoiceCaptureTest, FailuresLeaveTheirTexts) {
    // A FormatException carries a text meant for the user, which becomes the message unchanged.
    // Other exceptions are replaced by a fixed text for the step that failed.
    const char* format = "录音设备不支持 16 kHz 单声道或双声道 PCM16，请更换输入设备";
    // An empty function skips its step. Cases without `during` fail in the start and never reach
    // the recording state.
    struct Case {
        const char* name;
        std::function<void(FakeRecorder&)> before;  // before start
        std::function<void(FakeRecorder&)> during;  // while recording
        std::string text;
    };
    const std::vector<Case> cases = {
        {"permission refused",
         [](FakeRecorder& r) { r.granted = false; },
         {},
         voice_text::kPermissionRefused},
        {"start failed",
         [](FakeRecorder& r) { r.startFailure = std::make_exception_ptr(std::runtime_error("x")); },
         {},
         voice_text::kStartFailed},
        {"start format failure",
         [format](FakeRecorder& r) {
             r.startFailure = std::make_exception_ptr(FormatException(format));
         },
         {},
         format},
        {"stream error",
         {},
         [](FakeRecorder& r) {
             r.handlers.error(std::make_exception_ptr(std::runtime_error("x")));
         },
         voice_text::kInterrupted},
        {"stream format failure",
         {},
         [format](FakeRecorder& r) {
             r.handlers.error(std::make_exception_ptr(FormatException(format)));
         },
         format},
        {"stream ended", {}, [](FakeRecorder& r) { r.handlers.end(); }, voice_text::kDeviceStopped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = std::make_shared<FakeRecorder>();
        auto p = std::make_shared<FakeProcessor>();
        auto cap = VoiceCapture::create(clock, r, p);
        if (c.before) c.before(*r);
        test::finishPosted(cap->start());
        if (c.during) {
            ASSERT_EQ(cap->state(), VoiceCaptureState::recording);
            r->chunk(pcmOf(3200));
            c.during(*r);
        }
        drainPostedEvents();
        EXPECT_EQ(cap->state(), VoiceCaptureState::idle);
        EXPECT_EQ(cap->message(), c.text);
        EXPECT_EQ(cap->elapsedMs(), 0);
        // The 3200 bytes of the stream cases would be long enough to process, yet a failed
        // recording is discarded and not handed on.
        EXPECT_EQ(p->runs, 0);
    }
}

TEST_F(VoiceCaptureTest, AStreamErrorWhileProcessingCancels) {
    const char* incomplete = "录音数据不完整，请重新录制";
    struct Case {
        const char* name;
        bool whileStopping;  // else once the processor has the recording
        std::exception_ptr error;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"error while stopping", true, std::make_exception_ptr(std::runtime_error("x")),
         voice_text::kInterrupted},
        {"format failure while stopping", true,
         std::make_exception_ptr(FormatException(incomplete)), incomplete},
        {"error while disguising", false, std::make_exception_ptr(std::runtime_error("x")),
         voice_text::kInterrupted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = std::make_shared<FakeRecorder>();
        auto p = std::make_shared<FakeProcessor>();
        auto cap = VoiceCapture::create(clock, r, p);
        test::finishPosted(cap->start());
        r->chunk(pcmOf(3200));
        // Captured by reference: a copy of `r` stored inside the recorder it points to would keep
        // that recorder alive for good.
        if (c.whileStopping) r->onStop = [&] { r->handlers.error(c.error); };
        SharedTask<void> done(cap->finish());
        drainPostedEvents();
        if (!c.whileStopping) {
            ASSERT_EQ(cap->state(), VoiceCaptureState::processing);
            // Taken before the error, which cancels the run, so that the exception can be seen
            // from outside.
            auto waiting = p->pending->task();
            r->handlers.error(c.error);
            drainPostedEvents();
            EXPECT_THROW(waiting.result(), VoiceCancelled);
        }
        EXPECT_TRUE(done.isDone());
        EXPECT_EQ(cap->state(), VoiceCaptureState::idle);
        EXPECT_EQ(cap->message(), c.text);
        // An error during the stop comes before the processor is called, so it has no run. The
        // later one interrupts a run already counted.
        EXPECT_EQ(p->runs, c.whileStopping ? 0 : 1);
        // The device is cancelled even though it was asked to stop before.
        EXPECT_EQ(r->calls.back(), "cancel");
        cap->dispose();
        drainPostedEvents();
    }
}

TEST_F(VoiceCaptureTest, AnErrorOfAnEarlierRecordingLeavesProcessingAlone) {
    startRecording();
    const auto stale = recorder->handlers;
    capture->cancel();
    startRecording();
    recorder->chunk(pcmOf(3200));
    // The old handlers report an error twice, here inside the stop and again below while
    // processing. The state alone can't tell them from the current ones, so handlers have to be
    // tied to their own recording.
    recorder->onStop = [&] { stale.error(std::make_exception_ptr(std::runtime_error("x"))); };
    finish();
    ASSERT_EQ(capture->state(), VoiceCaptureState::processing);
    stale.error(std::make_exception_ptr(std::runtime_error("x")));
    drainPostedEvents();
    EXPECT_EQ(capture->state(), VoiceCaptureState::processing);
    EXPECT_EQ(processor->received.size(), 3200U);
    processor->answer();
    drainPostedEvents();
    EXPECT_EQ(capture->state(), VoiceCaptureState::ready);
    EXPECT_FALSE(capture->message());
}

TEST_F(VoiceCaptureTest, DisposeCancelsAndStaysQuiet) {
    startRecording();
    recorder->chunk(pcmOf(3200));
    // Dispose brings the capture to idle without a change signal, so a listener being torn down
    // along with it hears nothing.
    const int before = notifications;
    capture->dispose();
    drainPostedEvents();
    EXPECT_EQ(notifications, before);
    EXPECT_EQ(capture->state(), VoiceCaptureState::idle);
    EXPECT_EQ(recorder->calls.back(), "dispose");
    // After a dispose a start still completes but has no effect.
    test::finishPosted(capture->start());
    EXPECT_EQ(capture->state(), VoiceCaptureState::idle);
}

TEST_F(VoiceCaptureTest, HandlersOutliveNoCapture) {
    startRecording();
    auto handlers = recorder->handlers;
    std::weak_ptr<VoiceCapture> weak = capture;
    // This was the test's only owning reference. If the weak pointer expires, neither the copied
    // handlers nor the running time limit keeps the capture alive.
    capture.reset();
    drainPostedEvents();
    EXPECT_TRUE(weak.expired());
    handlers.chunk(pcmOf(3200));  // nothing to reach, nothing breaks
    handlers.end();
    // Goes past the thirty-second limit, where a timer left behind by the capture would fire.
    clock.advance(31s);
}

// The platform input the device recorder reads, scripted by the test.
struct FakePlatform final : PlatformAudioRecorder {
    // Emptied by stop, cancel and dispose, so the functions have to be checked before a call that
    // may follow one of these.
    PlatformRecorderEvents events;
    AudioInputFormat format{1, true, 16000};
    int cancels = 0;
    std::vector<Bytes> onStop;  // chunks the input still delivers when stopped

    bool hasPermission() override { return true; }
    void start(PlatformRecorderEvents e) override {
        events = std::move(e);
        auto onFormat = events.format;  // a refused format cancels, which clears `events`
        onFormat(format);
    }
    void stop() override {
        // Delivery goes through a copy, because a handler that cancels the input clears `events`
        // while its own function is still running.
        auto copy = events;
        for (const auto& c : onStop) copy.chunk(c);
        events = {};
        // Empty when the input was never started or was cancelled before.
        if (copy.end) copy.end();
    }
    void cancel() override {
        ++cancels;
        events = {};
    }
    void dispose() override { events = {}; }
};

TEST(DeviceVoiceRecorderTest, NormalisesTheInputAndRefusesOtherFormats) {
    struct Case {
        AudioInputFormat format;
        std::vector<Bytes> chunks;
        Bytes mono;
        std::string failure;
    };
    // In the stereo case the first frame holds 10 and 20, which average to 15. The second holds FE
    // FF, which is -2, and 0, giving -1 or FF FF. The first chunk stops in the middle of a sample,
    // so the recorder has to carry the rest over to the next chunk.
    const std::vector<Case> cases = {
        {{1, true, 16000}, {{1, 2, 3}, {4}}, {1, 2, 3, 4}, ""},
        // Stereo frames split across chunks: each frame's two samples averaged.
        {{2, true, 16000}, {{10, 0, 20}, {0, 0xFE, 0xFF, 0, 0}}, {15, 0, 0xFF, 0xFF}, ""},
        {{1, true, 44100},
         {{1, 2}},
         {},
         "录音设备不支持 16 kHz 单声道或双声道 PCM16，请更换输入设备"},
        {{1, false, 16000},
         {{1, 2}},
         {},
         "录音设备不支持 16 kHz 单声道或双声道 PCM16，请更换输入设备"},
    };
    for (const auto& c : cases) {
        auto platform = std::make_unique<FakePlatform>();
        // Taken before the recorder becomes the owner, and valid for as long as the recorder keeps
        // the input.
        auto* device = platform.get();
        device->format = c.format;
        // The factory moves the input out, so it can supply it only once.
        DeviceVoiceRecorder recorder([&platform] { return std::move(platform); });
        Bytes mono;
        std::string failure;
        VoiceStreamHandlers handlers;
        handlers.chunk = [&](ByteView chunk) {
            mono.insert(mono.end(), chunk.begin(), chunk.end());
        };
        handlers.error = [&](std::exception_ptr e) {
            failure = test::failureOf([&] { std::rethrow_exception(e); });
        };
        test::finishPosted(recorder.start(handlers));
        for (const auto& chunk : c.chunks) {
            // A refused format has already cancelled the input and emptied `events`, so there is
            // nothing left to call.
            if (device->events.chunk) device->events.chunk(chunk);
        }
        EXPECT_EQ(mono, c.mono);
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(device->cancels, c.failure.empty() ? 0 : 1);
    }
}

TEST(DeviceVoiceRecorderTest, AHalfFrameEndsTheStreamQuietlyOnlyAfterStop) {
    for (const bool stopped : {true, false}) {
        SCOPED_TRACE(stopped);
        auto platform = std::make_unique<FakePlatform>();
        auto* device = platform.get();
        device->format = {2, true, 16000};
        DeviceVoiceRecorder recorder([&platform] { return std::move(platform); });
        bool ended = false;
        std::string failure;
        VoiceStreamHandlers handlers;
        handlers.chunk = [](ByteView) {};
        handlers.end = [&] { ended = true; };
        handlers.error = [&](std::exception_ptr e) {
            failure = test::failureOf([&] { std::rethrow_exception(e); });
        };
        test::finishPosted(recorder.start(handlers));
        device->events.chunk(Bytes{1, 0, 1, 0, 9, 9});  // one frame and a half
        if (stopped) {
            test::finishPosted(recorder.stop());
        } else {
            device->events.end();
        }
        // Exactly one of the two endings is reported. After a stop the two leftover bytes are
        // dropped and the stream ends normally, while an input that ends by itself in mid-frame is
        // an error and no end follows.
        EXPECT_EQ(ended, stopped);
        EXPECT_EQ(failure, stopped ? "" : "录音数据不完整，请重新录制");
    }
}

TEST_F(VoiceCaptureTest, AStereoDeviceEndingMidFrameAfterFinishKeepsTheRecording) {
    auto platform = std::make_unique<FakePlatform>();
    auto* device = platform.get();
    device->format = {2, true, 16000};
    device->onStop = {Bytes(3, 1)};  // half a stereo frame and a byte more, after `finish`
    auto deviceRecorder =
        std::make_shared<DeviceVoiceRecorder>([&platform] { return std::move(platform); });
    auto cap = VoiceCapture::create(clock, deviceRecorder, processor);
    test::finishPosted(cap->start());
    ASSERT_EQ(cap->state(), VoiceCaptureState::recording);
    // 6400 stereo bytes are 1600 frames, which become 3200 mono bytes, just enough to be accepted.
    // The three bytes sent during the stop don't fill a frame and add nothing.
    device->events.chunk(Bytes(6400, 2));
    SharedTask<void> done(cap->finish());
    drainPostedEvents();
    EXPECT_EQ(cap->state(), VoiceCaptureState::processing);
    EXPECT_EQ(processor->received.size(), 3200U);
    processor->answer();
    drainPostedEvents();
    EXPECT_EQ(cap->state(), VoiceCaptureState::ready);
    EXPECT_FALSE(cap->message());
}

TEST_F(VoiceCaptureTest, AnInputOfAnotherFormatEndsTheRecordingWithItsText) {
    auto platform = std::make_unique<FakePlatform>();
    platform->format = {1, true, 44100};  // reported while the recorder starts
    auto deviceRecorder =
        std::make_shared<DeviceVoiceRecorder>([&platform] { return std::move(platform); });
    auto cap = VoiceCapture::create(clock, deviceRecorder, processor);
    test::finishPosted(cap->start());
    EXPECT_EQ(cap->state(), VoiceCaptureState::idle);
    // The refusal arrives while the start is still under way, and its own text has to win over the
    // general one for a failed start.
    EXPECT_EQ(cap->message(), "录音设备不支持 16 kHz 单声道或双声道 PCM16，请更换输入设备");
    EXPECT_EQ(clock.pendingTimers(), 0U);
}

std::vector<float> tone(double hz, std::size_t samples) {
    std::vector<float> s(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        s[i] = static_cast<float>(
            0.5 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 16000));
    }
    return s;
}

// Encodes the tone as a clip and cuts the header off, which leaves the bare samples that the
// processor takes.
SecretBytes pcmTone(double hz, std::size_t samples) {
    Bytes wav = encodeVoiceWav(tone(hz, samples));
    return SecretBytes(ByteView(wav).subspan(kVoiceWavHeaderBytes));
}

TEST(LocalVoiceProcessorTest, DisguisesOnAWorkerAndDropsCancelledResults) {
    LocalVoiceProcessor processor;
    SecretBytes pcm = pcmTone(300, 16000);
    SharedTask<SecretBytes> run(processor.process(std::move(pcm)));
    EXPECT_TRUE(pcm.empty());  // NOLINT(bugprone-use-after-move): the buffer was taken over
    const SecretBytes wav = test::runToEnd(run, 20s);
    // 16000 samples are one second before and after, so the shift changes the pitch and not the
    // length.
    EXPECT_EQ(voiceWavDurationMs(wav.view()), 1000);

    // A run superseded by another, and one cancelled: both end with VoiceCancelled at once; the
    // workers' late results are dropped.
    SharedTask<SecretBytes> first(processor.process(pcmTone(300, 16000)));
    SharedTask<SecretBytes> second(processor.process(pcmTone(300, 32000)));
    // Checked without running the event loop: starting the second run has to end the first within
    // the call.
    EXPECT_THROW(first.result(), VoiceCancelled);
    processor.cancel();
    EXPECT_THROW(second.result(), VoiceCancelled);
    // Cancelling doesn't wait for the workers. Letting them finish and draining what they posted
    // brings the late results in now, when no run is waiting, and not in the middle of the third.
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(20000));
    drainPostedEvents();
    SharedTask<SecretBytes> third(processor.process(pcmTone(300, 1000)));  // too short to disguise
    EXPECT_EQ(test::failureOf([&] { test::runToEnd(third, 20s); }),
              "other: 变声处理失败，请重新录制");
}

TEST(LocalVoiceProcessorTest, ShiftsAreThreeToFiveSemitonesEitherWay) {
    bool up = false;
    bool down = false;
    for (int i = 0; i < 200; ++i) {
        const double s = LocalVoiceProcessor::randomSemitones();
        EXPECT_GE(std::abs(s), 3.0);
        EXPECT_LE(std::abs(s), 5.0);
        (s > 0 ? up : down) = true;
    }
    // If both directions are equally likely, 200 draws all going one way have a chance of about 1
    // in 2^199, so this doesn't fail by accident.
    EXPECT_TRUE(up && down);
}

}  // namespace
}  // namespace lumavine
