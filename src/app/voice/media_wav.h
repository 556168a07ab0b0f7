// The media store's strict check of a voice WAV before it is encrypted or after it is decrypted.
#pragma once

#include "app/core/bytes.h"

namespace lumavine {

class MediaWav {
public:
    // Largest file the store accepts: 1 MiB minus the 16-byte cipher tag.
    static constexpr std::size_t kMaxBytes = 1048576 - 16;
    static constexpr int kMaxDurationMs = 30000;

    // Duration in whole milliseconds (1 to 30,000). Throws FormatException: a length outside
    // 46..1,048,560 bytes, then any header or size mismatch, then a duration above 30 seconds,
    // each with its own text.
    static int durationMs(ByteView wav);
};

}  // namespace lumavine
