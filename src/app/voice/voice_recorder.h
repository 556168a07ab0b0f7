// The seams of voice capture: a recorder that streams mono PCM16 chunks (`VoiceRecorder`, built by
// DeviceVoiceRecorder on the platform's audio input), the platform's raw audio input itself
// (`PlatformAudioRecorder`, built on Qt Multimedia by QtAudioRecorder) and the background
// processor that turns the recording into a disguised voice WAV (`VoiceProcessor`). Tests put
// their own doubles behind each.
//
// Every handler runs on the app's event loop. A chunk handed to a handler is wiped once the
// handler returns: a listener copies what it keeps.
#pragma once

#include <exception>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "app/core/bytes.h"

namespace lumavine {

// "Superseded": thrown to those waiting for work that a later start, play, stop or cancel replaced.
// Never shown.
class VoiceCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "voice work superseded"; }
};

namespace voice_text {
inline constexpr const char* kPermissionRefused =
    "需要麦克风权限才能录制变声语音，可在系统设置中开启";
inline constexpr const char* kStartFailed = "无法启动麦克风，请检查系统权限";
inline constexpr const char* kInterrupted = "录音中断，请重新录制";
inline constexpr const char* kDeviceStopped = "录音设备已停止，请重新录制";
inline constexpr const char* kTooShort = "录音太短，请至少说一句话后再停止";
inline constexpr const char* kProcessingFailed = "变声处理失败，请重新录制";
}  // namespace voice_text

// Where a chunk stream's events go. `end` and `error` come at most once, and nothing after them.
struct VoiceStreamHandlers {
    std::function<void(ByteView)> chunk;
    std::function<void(std::exception_ptr)> error;
    std::function<void()> end;
};

// A listener's hold on a chunk stream; after `cancel` no handler runs.
class VoiceSubscription {
public:
    virtual ~VoiceSubscription() = default;
    virtual void cancel() = 0;
};

// Records mono 16 kHz PCM16. Calls are serialised by the caller.
class VoiceRecorder {
public:
    virtual ~VoiceRecorder() = default;
    // Whether the microphone may be used.
    virtual QCoro::Task<bool> hasPermission() = 0;
    // Starts recording; mono PCM16 chunks go to `handlers` until the stream ends, fails or the
    // subscription is cancelled.
    virtual QCoro::Task<std::shared_ptr<VoiceSubscription>> start(VoiceStreamHandlers handlers) = 0;
    // Stops recording: what the device still holds is delivered, then the stream ends.
    virtual QCoro::Task<void> stop() = 0;
    // Abandons the recording: nothing more is delivered.
    virtual QCoro::Task<void> cancel() = 0;
    virtual QCoro::Task<void> dispose() = 0;
};

// The format the audio input actually delivers.
struct AudioInputFormat {
    int channels = 0;
    bool pcm16 = false;
    int sampleRate = 0;
};

// The events of the platform's raw input stream. `format` comes before the first chunk and again
// whenever the format changes.
struct PlatformRecorderEvents {
    std::function<void(const AudioInputFormat&)> format;
    std::function<void(ByteView)> chunk;
    std::function<void(std::exception_ptr)> error;
    std::function<void()> end;
};

// The platform's audio input, asked for 16,000 Hz, one channel, 16-bit PCM with no automatic gain,
// echo cancellation or noise suppression.
class PlatformAudioRecorder {
public:
    virtual ~PlatformAudioRecorder() = default;
    virtual bool hasPermission() = 0;
    // Throws when the input cannot start.
    virtual void start(PlatformRecorderEvents events) = 0;
    // Delivers what is still buffered, then `end`.
    virtual void stop() = 0;
    // Stops without delivering anything more.
    virtual void cancel() = 0;
    virtual void dispose() = 0;
};

// Turns a recording into a disguised voice WAV away from the event loop.
class VoiceProcessor {
public:
    virtual ~VoiceProcessor() = default;
    // Takes the PCM over (the caller's buffer is left empty) and returns the voice WAV. A later
    // `process` or `cancel` makes it fail with VoiceCancelled.
    virtual QCoro::Task<SecretBytes> process(SecretBytes pcm) = 0;
    virtual void cancel() = 0;
};

}  // namespace lumavine
