/*
 * Converts 16 kHz mono or stereo PCM16 chunks to mono PCM16, wherever the chunks split a frame.
 * configure sets the channel count, add carries an incomplete frame over in frame_, and finish
 * reports one left at the end. finish, clear and a rejected format close the object, after which
 * configure and add throw.
 */
#include "app/voice/voice_pcm_normalizer.h"

#include <algorithm>
#include <cmath>

#include "app/core/errors.h"
#include "app/core/state_error.h"

namespace lumavine {

namespace {

void throwIfClosed(bool closed) {
    if (closed) throw StateError("PCM normalizer closed");
}

// Low byte first; the cast restores the sign, so FF FF gives -1.
int frameSample(const std::array<std::uint8_t, 4>& frame, int at) {
    return static_cast<std::int16_t>(frame[at] | frame[at + 1] << 8);
}

}  // namespace

VoicePcmNormalizer::~VoicePcmNormalizer() {
    secureWipe(frame_.data(), frame_.size());
}

void VoicePcmNormalizer::configure(int channels, bool pcm16, int sampleRate) {
    throwIfClosed(closed_);
    if (!pcm16 || sampleRate != 16000 || (channels != 1 && channels != 2)) {
        clear();
        throw FormatException("录音设备不支持 16 kHz 单声道或双声道 PCM16，请更换输入设备");
    }
    // The channel count may change until the first non-empty chunk; repeating the same format is
    // accepted later too.
    if (!dataSeen_ || channels == channels_) {
        channels_ = channels;
        return;
    }
    clear();
    throw FormatException("录音过程中输入格式发生变化，请重新录制");
}

Bytes VoicePcmNormalizer::add(ByteView chunk) {
    throwIfClosed(closed_);
    if (!chunk.empty()) dataSeen_ = true;
    const std::size_t frameSize = 2 * static_cast<std::size_t>(channels_);
    // Exact output size: in stereo, 3 bytes held plus 6 new ones make 2 frames, so 4 bytes out and
    // 1 byte kept.
    Bytes out(((frameBytes_ + chunk.size()) / frameSize) * 2);
    std::size_t written = 0;
    for (std::uint8_t byte : chunk) {
        frame_[frameBytes_++] = byte;
        if (static_cast<std::size_t>(frameBytes_) < frameSize) continue;
        int value = frameSample(frame_, 0);
        if (channels_ == 2) {
            // The mean of two 16-bit values; std::round takes halves away from zero.
            value = static_cast<int>(std::round((value + frameSample(frame_, 2)) / 2.0));
        }
        value = std::clamp(value, -32768, 32767);
        out[written++] = static_cast<std::uint8_t>(value & 0xFF);
        out[written++] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
        secureWipe(frame_.data(), frame_.size());
        frameBytes_ = 0;
    }
    return out;
}

void VoicePcmNormalizer::finish() {
    // Read before clear, which resets the count.
    const int pending = frameBytes_;
    clear();
    if (pending != 0) throw FormatException("录音数据不完整，请重新录制");
}

void VoicePcmNormalizer::clear() {
    secureWipe(frame_.data(), frame_.size());
    frameBytes_ = 0;
    closed_ = true;
}

}  // namespace lumavine
