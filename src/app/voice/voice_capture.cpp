/*
 * Runs a microphone recording as coroutines on the event loop. Recorder chunks reach _onChunk
 * through generation-tagged handlers and fill buffer_; finish stops the device, passes the bytes
 * to the processor and keeps the result in wav_. Failures and an unexpected end of the stream go
 * through cancel, which resets the state at once and leaves the device work to a task kept in
 * lastCancel_. start waits for that task before it touches the recorder.
 */
#include "app/voice/voice_capture.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "app/async/detached.h"
#include "app/async/event_loop.h"
#include "app/core/errors.h"
#include "app/voice/device_voice_recorder.h"
#include "app/voice/local_voice_processor.h"
#include "app/voice/voice_wav.h"

namespace lumavine {

namespace {

bool isCancelled(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const VoiceCancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The device work of a cancel: after the previous cancel's, the recorder's cancel on the device
// chain (its failure ignored), then the end of the taken subscription.
QCoro::Task<void> cancelDevice(SharedTask<void> previous, std::shared_ptr<VoiceRecorder> recorder,
                               SerialChain chain, std::shared_ptr<VoiceSubscription> subscription) {
    try {
        co_await previous;
    } catch (...) {  // NOLINT(bugprone-empty-catch): a failed clean-up does not stop the next
    }
    auto step = [recorder]() { return recorder->cancel(); };
    try {
        co_await chain.run(std::move(step));
    } catch (...) {  // NOLINT(bugprone-empty-catch): the recorder is abandoned either way
    }
    if (subscription) subscription->cancel();
}

}  // namespace

std::string voiceFailureText(const std::exception_ptr& error, const char* fallback) {
    try {
        std::rethrow_exception(error);
    } catch (const FormatException& e) {
        return e.message();
    } catch (...) {
        return fallback;
    }
}

std::shared_ptr<VoiceCapture> VoiceCapture::create(Clock& clock,
                                                   std::shared_ptr<VoiceRecorder> recorder,
                                                   std::shared_ptr<VoiceProcessor> processor) {
    if (!recorder) recorder = std::make_shared<DeviceVoiceRecorder>();
    if (!processor) processor = std::make_shared<LocalVoiceProcessor>();
    return std::shared_ptr<VoiceCapture>(
        new VoiceCapture(clock, std::move(recorder), std::move(processor)));
}

// The buffer gets its full size here and never grows, so collecting audio cannot leave unwiped
// copies behind in memory freed by a reallocation.
VoiceCapture::VoiceCapture(Clock& clock, std::shared_ptr<VoiceRecorder> recorder,
                           std::shared_ptr<VoiceProcessor> processor)
    : clock_(clock),
      recorder_(std::move(recorder)),
      processor_(std::move(processor)),
      buffer_(kBufferBytes) {}

VoiceCapture::~VoiceCapture() {
    // Nothing waits for this object any more (waiting steps hold it); handlers hold it weakly.
    if (subscription_) subscription_->cancel();
    processor_->cancel();
}

VoiceStreamHandlers VoiceCapture::_handlers(std::uint64_t g) {
    std::weak_ptr<VoiceCapture> weak = weak_from_this();
    VoiceStreamHandlers handlers;
    handlers.chunk = [weak, g](ByteView chunk) {
        if (auto self = weak.lock()) self->_onChunk(g, chunk);
    };
    handlers.error = [weak, g](std::exception_ptr error) {
        if (auto self = weak.lock()) self->_onError(g, error);
    };
    handlers.end = [weak, g]() {
        if (auto self = weak.lock()) self->_onEnd(g);
    };
    return handlers;
}

QCoro::Task<void> VoiceCapture::start() {
    auto self = shared_from_this();
    if (disposed_ || state_ == VoiceCaptureState::starting ||
        state_ == VoiceCaptureState::recording || state_ == VoiceCaptureState::processing) {
        co_return;
    }
    // The state stays as it was until the wait below is over, so a second start in that time also
    // gets past the check above; its higher generation then makes the first one stop.
    const std::uint64_t g = ++generation_;
    auto lastCancel = lastCancel_;
    co_await lastCancel;
    if (_stale(g)) co_return;
    _clearBuffers();
    message_.reset();
    state_ = VoiceCaptureState::starting;
    _changed();

    std::exception_ptr failure;
    try {
        const bool granted = co_await recorder_->hasPermission();
        if (_stale(g)) co_return;
        if (!granted) {
            cancel(voice_text::kPermissionRefused);
            co_return;
        }
        auto handlers = _handlers(g);
        auto step = [self, g, handlers]() { return self->_startDevice(g, handlers); };
        auto subscription = co_await native_.run(std::move(step));
        if (_stale(g)) {
            // The cancel that moved the generation on stops the recorder on the device chain.
            if (subscription) subscription->cancel();
            co_return;
        }
        state_ = VoiceCaptureState::recording;
        capturing_ = true;
        subscription_ = std::move(subscription);
        std::weak_ptr<VoiceCapture> weak = self;
        limitTimer_ = clock_.startTimer(kLimit, [weak]() {
            if (auto capture = weak.lock())
                startDetached(capture->finish(), "finish voice recording");
        });
        _changed();
    } catch (...) {
        failure = std::current_exception();
    }
    // A superseded start stays silent, including on the VoiceCancelled from _startDevice: a cancel
    // here would abort the newer attempt or overwrite the message of the cancel that replaced it.
    if (failure && !_stale(g)) cancel(voiceFailureText(failure, voice_text::kStartFailed));
}

QCoro::Task<std::shared_ptr<VoiceSubscription>> VoiceCapture::_startDevice(
    std::uint64_t g, VoiceStreamHandlers handlers) {
    auto self = shared_from_this();
    // Other recorder calls may hold up the chain after start has queued this step. Without a check
    // when its turn comes, a start cancelled meanwhile would still open the device.
    if (_stale(g)) throw VoiceCancelled();
    auto recorder = recorder_;
    co_return co_await recorder->start(std::move(handlers));
}

void VoiceCapture::_onChunk(std::uint64_t g, ByteView chunk) {
    // capturing_ decides here rather than the state, because it stays true while finish waits for
    // the recorder to stop; the last chunks delivered then still count.
    if (_stale(g) || !capturing_) return;
    const std::size_t n = std::min(chunk.size(), kBufferBytes - recorded_);
    if (n > 0) std::memcpy(buffer_.data() + recorded_, chunk.data(), n);
    recorded_ += n;
    // 16,000 samples of 2 bytes make 32,000 bytes a second, so 48,000 bytes give 1500 ms.
    elapsedMs_ = static_cast<int>(recorded_ * 1000 / 32000);
    _changed();
    if (recorded_ == kBufferBytes && state_ == VoiceCaptureState::recording) {
        // On the next turn: the device is not stopped from inside its own delivery.
        std::weak_ptr<VoiceCapture> weak = weak_from_this();
        postToEventLoop([weak, g]() {
            auto self = weak.lock();
            // Without the generation check, a finish posted for this recording could end a later
            // one. Posting twice does no harm, as finish returns unless the state is recording.
            if (self && !self->_stale(g))
                startDetached(self->finish(), "finish full voice recording");
        });
    }
}

void VoiceCapture::_onError(std::uint64_t g, const std::exception_ptr& error) {
    // An error of the current stream cancels in every state, processing included: the audio
    // delivered before it cannot be trusted to be whole.
    if (_stale(g)) return;
    cancel(voiceFailureText(error, voice_text::kInterrupted));
}

void VoiceCapture::_onEnd(std::uint64_t g) {
    // Once finish has set processing, an end of the stream is what stopping leads to, not an
    // interruption.
    if (_stale(g) || state_ != VoiceCaptureState::recording) return;
    cancel(voice_text::kDeviceStopped);
}

QCoro::Task<void> VoiceCapture::finish() {
    auto self = shared_from_this();
    if (disposed_ || state_ != VoiceCaptureState::recording) co_return;
    const std::uint64_t g = generation_;
    limitTimer_.cancel();
    // Set before the first wait, so that a second finish from the caller, the timer or the full
    // buffer returns at once.
    state_ = VoiceCaptureState::processing;
    _changed();

    std::exception_ptr failure;
    try {
        auto recorder = recorder_;
        auto step = [recorder]() { return recorder->stop(); };
        co_await native_.run(std::move(step));
        if (_stale(g)) co_return;
        capturing_ = false;
        if (auto subscription = std::move(subscription_)) subscription->cancel();
        // 3,200 bytes are the 1,600 samples transformVoicePcm needs at least; an odd count means
        // half a 16-bit sample. Throwing FormatException makes this text the message instead of
        // the fallback.
        if (recorded_ < kMinimumBytes || recorded_ % 2 != 0) {
            throw FormatException(voice_text::kTooShort);
        }
        SecretBytes pcm(ByteView(buffer_.data(), recorded_));
        secureWipe(buffer_.data(), buffer_.size());
        recorded_ = 0;
        auto processor = processor_;
        SecretBytes wav = co_await processor->process(std::move(pcm));
        if (_stale(g)) co_return;  // `wav` wipes itself
        voiceWavDurationMs(wav.view());
        wav_ = std::move(wav);
        state_ = VoiceCaptureState::ready;
        _changed();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !isCancelled(failure) && !_stale(g)) {
        cancel(voiceFailureText(failure, voice_text::kProcessingFailed));
    }
}

SharedTask<void> VoiceCapture::cancel(std::optional<std::string> message) {
    // Raised first, so a step still waiting finds itself stale when it resumes and leaves the
    // state set below untouched.
    ++generation_;
    limitTimer_.cancel();
    capturing_ = false;
    processor_->cancel();
    _clearBuffers();
    state_ = VoiceCaptureState::idle;
    message_ = std::move(message);
    auto subscription = std::move(subscription_);
    // The new task waits for the previous one first, so clean-ups run in the order of the cancels
    // and waiting for the latest covers the earlier ones.
    lastCancel_ =
        SharedTask<void>(cancelDevice(lastCancel_, recorder_, native_, std::move(subscription)));
    _changed();
    return lastCancel_;
}

void VoiceCapture::dispose() {
    if (disposed_) return;
    // Set before cancel, so that cancel resets everything without emitting changed.
    disposed_ = true;
    auto done = cancel();
    auto recorder = recorder_;
    // Holds the recorder, not this object, so the recorder is disposed after its last cancel even
    // if the capture is gone by then.
    done.onDone([recorder]() { startDetached(recorder->dispose(), "dispose voice recorder"); });
    disconnect(this, nullptr, nullptr, nullptr);
}

void VoiceCapture::_clearBuffers() {
    secureWipe(buffer_.data(), buffer_.size());
    recorded_ = 0;
    elapsedMs_ = 0;
    wav_.reset();  // SecretBytes wipes itself
}

void VoiceCapture::_changed() {
    if (!disposed_) emit changed();
}

}  // namespace lumavine
