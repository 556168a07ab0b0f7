/*
 * Turns the platform input's events into normalized chunks for one listener at a time. start()
 * creates a Stream with its own normalizer and connects the device's events to it through weak
 * pointers. Each event first passes current(), so whatever an ended or replaced recording still
 * reports is dropped. The recorder and the caller share the Stream, which may therefore outlive
 * the recorder; its owner pointer is cleared for that case.
 */
#include "app/voice/device_voice_recorder.h"

#include <utility>

#include "app/core/errors.h"
#include "app/core/state_error.h"
#include "app/voice/qt_audio_recorder.h"

namespace lumavine {

// One recording's stream: the listener, the normalizer and whether it still delivers.
struct DeviceVoiceRecorder::Stream final : VoiceSubscription {
    DeviceVoiceRecorder* owner = nullptr;  // cleared when the owner goes
    std::uint64_t generation = 0;
    std::shared_ptr<VoicePcmNormalizer> normalizer;
    VoiceStreamHandlers handlers;
    bool open = true;
    bool stopping = false;  // `stop` was called: a trailing half frame is dropped
    // Set before the device is cancelled, so an error or end reported during that cancel carries
    // the format failure and not its own.
    std::exception_ptr formatFailure;

    // If this stream has generation 3 and a new start raises the owner's to 4, its late events
    // stop here.
    bool current() const { return open && owner != nullptr && owner->generation_ == generation; }

    // Ends the stream; nothing is delivered afterwards.
    void close() {
        if (!open) return;
        open = false;
        if (owner != nullptr) {
            // Goes through the owner so that its reference is released too; without an owner the
            // audio left in the normalizer is cleared directly.
            owner->_dropNormalizer(normalizer);
        } else if (normalizer) {
            normalizer->clear();
        }
    }

    // Closes before calling the listener, so a listener that cancels or starts again from its
    // handler finds this stream already ended.
    void fail(std::exception_ptr error) {
        auto onError = handlers.error;
        close();
        if (onError) onError(std::move(error));
    }

    // Ends delivery only; the device itself is not told to stop.
    void cancel() override { close(); }

    void onFormat(const AudioInputFormat& format) {
        if (!current() || formatFailure) return;
        try {
            normalizer->configure(format.channels, format.pcm16, format.sampleRate);
        } catch (const FormatException&) {
            formatFailure = std::current_exception();
            auto keep = formatFailure;
            try {
                owner->_device().cancel();
            } catch (...) {  // NOLINT(bugprone-empty-catch): the format failure is what counts
            }
            fail(keep);
        }
    }

    void onChunk(ByteView raw) {
        if (!current()) return;
        if (formatFailure) {
            fail(formatFailure);
            return;
        }
        Bytes out;
        try {
            out = normalizer->add(raw);
        } catch (...) {
            fail(std::current_exception());
            return;
        }
        // Possible when a chunk completes no frame; one stereo PCM16 frame takes 4 bytes.
        if (out.empty()) return;
        auto onChunk = handlers.chunk;
        if (onChunk) onChunk(out);
        // The listener must copy what it wants to keep during the call, because the bytes are
        // wiped when it returns.
        secureWipe(out);
    }

    void onError(std::exception_ptr error) {
        if (!current()) return;
        fail(formatFailure ? formatFailure : std::move(error));
    }

    void onEnd() {
        if (!current()) return;
        if (formatFailure) {
            fail(formatFailure);
            return;
        }
        if (stopping) {
            // A deliberate stop: whatever half frame the input left is wiped with the normalizer.
            auto onEnd = handlers.end;
            close();
            if (onEnd) onEnd();
            return;
        }
        try {
            // Throws when the input ended by itself inside a frame, which turns the end into an
            // error.
            normalizer->finish();
        } catch (...) {
            fail(std::current_exception());
            return;
        }
        auto onEnd = handlers.end;
        close();
        if (onEnd) onEnd();
    }
};

DeviceVoiceRecorder::DeviceVoiceRecorder(Factory factory) : factory_(std::move(factory)) {}

DeviceVoiceRecorder::~DeviceVoiceRecorder() {
    _stopStream();
    if (device_) device_->dispose();
}

// Creates the device on first use. After dispose it throws, so hasPermission and start fail, while
// stop and cancel use device_ directly and stay harmless.
PlatformAudioRecorder& DeviceVoiceRecorder::_device() {
    if (disposed_) throw StateError("voice recorder disposed");
    if (!device_) device_ = factory_ ? factory_() : std::make_unique<QtAudioRecorder>();
    return *device_;
}

void DeviceVoiceRecorder::_dropNormalizer(const std::shared_ptr<VoicePcmNormalizer>& normalizer) {
    if (!normalizer) return;
    normalizer->clear();
    // Compares first, because an older stream closing late must not take away the normalizer of a
    // newer one.
    if (normalizer_ == normalizer) normalizer_.reset();
}

void DeviceVoiceRecorder::_stopStream() {
    if (normalizer_) normalizer_->clear();
    normalizer_.reset();
    if (stream_) {
        stream_->close();
        // Cut after close(), which still needs the owner. A subscription the caller keeps can then
        // no longer reach this recorder.
        stream_->owner = nullptr;
    }
    stream_.reset();
}

QCoro::Task<bool> DeviceVoiceRecorder::hasPermission() {
    co_return _device().hasPermission();
}

QCoro::Task<std::shared_ptr<VoiceSubscription>> DeviceVoiceRecorder::start(
    VoiceStreamHandlers handlers) {
    // Comes first so that a disposed recorder or a failing factory throws before the running
    // stream is touched.
    auto& device = _device();
    ++generation_;
    _stopStream();
    auto stream = std::make_shared<Stream>();
    stream->owner = this;
    stream->generation = generation_;
    stream->normalizer = std::make_shared<VoicePcmNormalizer>();
    stream->handlers = std::move(handlers);
    normalizer_ = stream->normalizer;
    stream_ = stream;

    // The device's callbacks must not keep the stream alive; once it is released they do nothing.
    std::weak_ptr<Stream> weak = stream;
    PlatformRecorderEvents events;
    events.format = [weak](const AudioInputFormat& format) {
        if (auto s = weak.lock()) s->onFormat(format);
    };
    events.chunk = [weak](ByteView raw) {
        if (auto s = weak.lock()) s->onChunk(raw);
    };
    events.error = [weak](std::exception_ptr error) {
        if (auto s = weak.lock()) s->onError(std::move(error));
    };
    events.end = [weak]() {
        if (auto s = weak.lock()) s->onEnd();
    };
    try {
        device.start(std::move(events));
    } catch (...) {
        // Closed without calling the error handler, since the rethrown exception already tells the
        // caller.
        stream->open = false;
        _dropNormalizer(stream->normalizer);
        if (stream_ == stream) stream_.reset();
        throw;
    }
    co_return stream;
}

// Keeps the stream and the generation, so the last chunks and the end event still reach the
// listener.
QCoro::Task<void> DeviceVoiceRecorder::stop() {
    if (stream_) stream_->stopping = true;
    if (device_) device_->stop();
    co_return;
}

// Unlike stop, it closes the stream before the device is told, so the listener gets neither an end
// nor an error.
QCoro::Task<void> DeviceVoiceRecorder::cancel() {
    ++generation_;
    _stopStream();
    if (device_) device_->cancel();
    co_return;
}

QCoro::Task<void> DeviceVoiceRecorder::dispose() {
    ++generation_;
    _stopStream();
    disposed_ = true;
    if (device_) device_->dispose();
    co_return;
}

}  // namespace lumavine
