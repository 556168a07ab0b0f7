// LocalVoiceProcessor: disguises a recording on a worker thread of Qt's global pool with a random
// shift of 3 to 5 semitones up or down. The PCM is moved to the worker and the WAV moved back; the
// worker shares nothing else with the app. A cancelled run cannot be interrupted mid-transform:
// its late result is wiped and dropped when it arrives.
#pragma once

#include <cstdint>
#include <memory>

#include "app/async/completer.h"
#include "app/voice/voice_recorder.h"

namespace lumavine {

class LocalVoiceProcessor final : public VoiceProcessor {
public:
    LocalVoiceProcessor() = default;
    ~LocalVoiceProcessor() override;
    LocalVoiceProcessor(const LocalVoiceProcessor&) = delete;
    LocalVoiceProcessor& operator=(const LocalVoiceProcessor&) = delete;

    QCoro::Task<SecretBytes> process(SecretBytes pcm) override;
    void cancel() override;

    // The worker's work: the disguised WAV of `pcm` (wiped in every case). Fails with
    // "变声处理失败，请重新录制".
    static SecretBytes _transformInWorker(SecretBytes pcm, double semitones);

    // A shift drawn from the secure random source: magnitude uniform in 3..5, either sign.
    static double randomSemitones();

private:
    struct Run;

    std::shared_ptr<Run> run_;
};

}  // namespace lumavine
