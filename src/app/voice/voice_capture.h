// VoiceCapture: the recording behind the voice composer. It asks for the microphone, collects at
// most 30 seconds of 16 kHz mono PCM16 in one buffer allocated once, and on `finish` (also run by
// the 30-second limit and when the buffer is full) has the recording disguised into a voice WAV
// away from the event loop.
//
//     auto capture = VoiceCapture::create();
//     QObject::connect(capture.get(), &VoiceCapture::changed, ...);  // state, message, elapsedMs
//     co_await capture->start();            // never fails: failures become `message`
//     co_await capture->finish();           // ready: capture->wav() holds the clip
//     capture->cancel();                    // idle again, every buffer wiped
//     capture->dispose();
//
// States: idle -> starting -> recording -> processing -> ready; any failure or `cancel` returns to
// idle with a message (none for a plain cancel). Every start and cancel raises the generation, and
// every step checks it after each wait, so late device events, late processing results and
// superseded starts change nothing. Recorder calls run one at a time on the device chain, and a new
// start waits for the device work of the last cancel. Audio is wiped wherever it is dropped.
// Steps that wait hold the capture alive; handlers and the limit timer hold it weakly.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QObject>

#include "app/async/clock.h"
#include "app/async/serial_chain.h"
#include "app/async/shared_task.h"
#include "app/core/bytes.h"
#include "app/voice/voice_recorder.h"

namespace lumavine {

enum class VoiceCaptureState { idle, starting, recording, processing, ready };

class VoiceCapture final : public QObject, public std::enable_shared_from_this<VoiceCapture> {
    Q_OBJECT
public:
    static constexpr std::size_t kBufferBytes = 960000;  // 30 s of 16 kHz mono PCM16
    static constexpr std::size_t kMinimumBytes = 3200;   // 0.1 s
    static constexpr std::chrono::seconds kLimit{30};

    // Empty recorder or processor: the device's (DeviceVoiceRecorder, LocalVoiceProcessor).
    static std::shared_ptr<VoiceCapture> create(Clock& clock = Clock::system(),
                                                std::shared_ptr<VoiceRecorder> recorder = {},
                                                std::shared_ptr<VoiceProcessor> processor = {});
    ~VoiceCapture() override;
    VoiceCapture(const VoiceCapture&) = delete;
    VoiceCapture& operator=(const VoiceCapture&) = delete;

    VoiceCaptureState state() const { return state_; }
    const std::optional<std::string>& message() const { return message_; }
    // The disguised clip while the state is ready, else null.
    const SecretBytes* wav() const { return wav_ ? &*wav_ : nullptr; }
    int elapsedMs() const { return elapsedMs_; }

    QCoro::Task<void> start();
    QCoro::Task<void> finish();
    // Abandons whatever runs; the task ends when the recorder's clean-up has.
    SharedTask<void> cancel(std::optional<std::string> message = std::nullopt);
    void dispose();

signals:
    void changed();

private:
    VoiceCapture(Clock& clock, std::shared_ptr<VoiceRecorder> recorder,
                 std::shared_ptr<VoiceProcessor> processor);

    bool _stale(std::uint64_t g) const { return disposed_ || g != generation_; }
    VoiceStreamHandlers _handlers(std::uint64_t g);
    // The recorder's start, on the device chain; VoiceCancelled when superseded meanwhile.
    QCoro::Task<std::shared_ptr<VoiceSubscription>> _startDevice(std::uint64_t g,
                                                                 VoiceStreamHandlers handlers);
    void _onChunk(std::uint64_t g, ByteView chunk);
    void _onError(std::uint64_t g, const std::exception_ptr& error);
    void _onEnd(std::uint64_t g);
    void _clearBuffers();
    void _changed();

    Clock& clock_;
    std::shared_ptr<VoiceRecorder> recorder_;
    std::shared_ptr<VoiceProcessor> processor_;
    VoiceCaptureState state_ = VoiceCaptureState::idle;
    std::optional<std::string> message_;
    std::optional<SecretBytes> wav_;
    int elapsedMs_ = 0;
    SecretBytes buffer_;
    std::size_t recorded_ = 0;
    std::uint64_t generation_ = 0;
    bool disposed_ = false;
    bool capturing_ = false;
    TimerHandle limitTimer_;
    std::shared_ptr<VoiceSubscription> subscription_;
    SharedTask<void> lastCancel_ = SharedTask<void>::ready();
    SerialChain native_;  // the device chain: recorder calls, one at a time
};

// The text a failure leaves: a format failure's own, else `fallback`.
std::string voiceFailureText(const std::exception_ptr& error, const char* fallback);

}  // namespace lumavine
