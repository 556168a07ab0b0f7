// DeviceVoiceRecorder: the platform's audio input as a stream of mono PCM16 chunks. The raw chunks
// (mono or stereo, possibly ending mid-frame) go through a VoicePcmNormalizer made fresh for each
// recording and configured from the format the input reports; an unsupported or changed format
// cancels the input and fails the stream with the normalizer's message.
//
// A recording ended by `stop` ends quietly even when the input's last chunk stopped in the middle
// of a stereo frame: that half frame is wiped and dropped, since everything before it is complete.
// A stream that ends by itself with a half frame fails ("录音数据不完整，请重新录制").
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "app/voice/voice_pcm_normalizer.h"
#include "app/voice/voice_recorder.h"

namespace lumavine {

class DeviceVoiceRecorder final : public VoiceRecorder {
public:
    using Factory = std::function<std::unique_ptr<PlatformAudioRecorder>()>;

    // `factory` makes the platform input on first use; empty means Qt Multimedia's.
    explicit DeviceVoiceRecorder(Factory factory = {});
    ~DeviceVoiceRecorder() override;
    DeviceVoiceRecorder(const DeviceVoiceRecorder&) = delete;
    DeviceVoiceRecorder& operator=(const DeviceVoiceRecorder&) = delete;

    QCoro::Task<bool> hasPermission() override;
    QCoro::Task<std::shared_ptr<VoiceSubscription>> start(VoiceStreamHandlers handlers) override;
    QCoro::Task<void> stop() override;
    QCoro::Task<void> cancel() override;
    QCoro::Task<void> dispose() override;

private:
    struct Stream;

    PlatformAudioRecorder& _device();
    // Clears the normalizer and forgets it when it is still the current one.
    void _dropNormalizer(const std::shared_ptr<VoicePcmNormalizer>& normalizer);
    void _stopStream();

    Factory factory_;
    std::unique_ptr<PlatformAudioRecorder> device_;
    std::shared_ptr<VoicePcmNormalizer> normalizer_;
    std::shared_ptr<Stream> stream_;
    std::uint64_t generation_ = 0;
    bool disposed_ = false;
};

}  // namespace lumavine
