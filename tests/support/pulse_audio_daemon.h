// A private PulseAudio daemon for tests with real audio, independent of the machine's own sound
// set-up: it runs in a temporary folder of its own (runtime, state and home folders), with no
// default script, a null sink as the default output and a pipe source as the default input, fed
// with whatever the test writes. `useInThisProcess` points this process's audio clients (Qt
// Multimedia, GStreamer) at it; Qt connects once per process, so a test program starts one
// daemon and keeps it. The daemon is stopped by its process id.
//
//     PulseAudioDaemon pulse;              // throws when it does not come up within 10 s
//     pulse.useInThisProcess();
//     pulse.feed(pcm);                     // 16 kHz mono PCM16 into the input
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <sys/types.h>

#include "app/core/bytes.h"
#include "support/test_support.h"

namespace lumavine::test {

class PulseAudioDaemon {
public:
    PulseAudioDaemon();
    ~PulseAudioDaemon();
    PulseAudioDaemon(const PulseAudioDaemon&) = delete;
    PulseAudioDaemon& operator=(const PulseAudioDaemon&) = delete;

    // "unix:<socket>".
    std::string server() const;
    void useInThisProcess() const;
    // Writes raw 16 kHz mono s16le audio into the pipe source, waiting at most `limit` for room.
    void feed(ByteView pcm, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Unloads the pipe source, leaving the daemon without any input (pactl, at most 10 s).
    void removeInput();
    // The daemon's own log, for failure messages.
    std::string log() const;

private:
    void stop();

    TempDir dir_;
    pid_t pid_ = -1;
    int feedFd_ = -1;
};

}  // namespace lumavine::test
