// Turns the recorder's raw 16-bit chunks (mono or stereo, 16 kHz) into mono PCM16. Chunks may end
// in the middle of a frame; the partial frame waits for the next chunk. One instance per
// recording: once finished, cleared or refused a format it stays closed.
#pragma once

#include <array>
#include <cstdint>

#include "app/core/bytes.h"

namespace lumavine {

class VoicePcmNormalizer {
public:
    VoicePcmNormalizer() = default;
    VoicePcmNormalizer(const VoicePcmNormalizer&) = delete;
    VoicePcmNormalizer& operator=(const VoicePcmNormalizer&) = delete;
    ~VoicePcmNormalizer();

    // Accepts the format the recorder reports; may be called again whenever it changes, but the
    // channel count may change only before the first audio. Throws StateError when closed,
    // FormatException (after clearing) for an unsupported format or a late channel change.
    void configure(int channels, bool pcm16, int sampleRate);

    // Mono PCM16 for the complete frames now available (possibly empty). Throws StateError when
    // closed.
    Bytes add(ByteView chunk);

    // Ends the stream and closes; throws FormatException when a partial frame is left.
    void finish();

    // Wipes the pending frame and closes for good.
    void clear();

    bool closed() const { return closed_; }
    int channels() const { return channels_; }

private:
    int channels_ = 1;
    bool dataSeen_ = false;
    bool closed_ = false;
    std::array<std::uint8_t, 4> frame_{};
    int frameBytes_ = 0;
};

}  // namespace lumavine
