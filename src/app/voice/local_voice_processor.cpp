/*
 * Runs the voice transform on a pool thread and hands the result back to the app's thread, where
 * the waiting process() call resumes. One run is current at a time: a new process() or cancel()
 * fails the previous one with VoiceCancelled. The worker sees a Run only as a weak pointer and
 * locks it back on the app's thread, so the Run needs no mutex.
 */
#include "app/voice/local_voice_processor.h"

#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>

#include "app/voice/voice_disguise.h"

namespace lumavine {

// One transform: the result the app waits for. Touched on the app's thread only; the worker
// sends its reply there.
struct LocalVoiceProcessor::Run {
    Completer<SecretBytes> result;
    bool cancelled = false;
};

LocalVoiceProcessor::~LocalVoiceProcessor() {
    try {
        cancel();
    } catch (...) {  // NOLINT(bugprone-empty-catch): a waiter's failure is its own
    }
}

// Eight random bytes give the size of the shift and the ninth its sign. With d = 0.25 the size is
// 2 * 0.25 + 3 = 3.5, so an odd ninth byte gives +3.5 and an even one -3.5.
double LocalVoiceProcessor::randomSemitones() {
    std::array<unsigned char, 9> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("secure random source failed");
    }
    std::uint64_t bits = 0;
    std::memcpy(&bits, bytes.data(), sizeof bits);
    // Dropping 11 of 64 bits leaves 53, as many as a double holds exactly, so d never rounds up to
    // 1.
    const double d = static_cast<double>(bits >> 11U) * 0x1.0p-53;  // uniform in [0, 1)
    const bool up = (bytes[8] & 1U) != 0;
    return (2 * d + 3) * (up ? 1 : -1);
}

// Replaces every failure by the one text meant for the user, and releases the recording on both
// paths.
SecretBytes LocalVoiceProcessor::_transformInWorker(SecretBytes pcm, double semitones) {
    try {
        Bytes wav = transformVoicePcm(pcm.view(), semitones);
        pcm = SecretBytes();
        return SecretBytes::adopt(std::move(wav));
    } catch (...) {
        pcm = SecretBytes();
        throw std::runtime_error(voice_text::kProcessingFailed);
    }
}

QCoro::Task<SecretBytes> LocalVoiceProcessor::process(SecretBytes pcm) {
    cancel();
    auto run = std::make_shared<Run>();
    run_ = run;
    auto input = std::make_shared<SecretBytes>(std::move(pcm));
    const double semitones = randomSemitones();
    std::weak_ptr<Run> weak = run;
    // The pool's tasks are copyable: the audio travels in shared holders, never copied.
    auto work = [weak, input, semitones]() {
        auto reply = std::make_shared<SecretBytes>();
        bool ok = true;
        try {
            *reply = _transformInWorker(std::move(*input), semitones);
        } catch (...) {
            ok = false;
        }
        auto* app = QCoreApplication::instance();
        if (app == nullptr) return;  // the reply wipes itself
        // Queued to the app's thread because the completer and the cancelled flag may only be
        // touched there.
        QMetaObject::invokeMethod(
            app,
            [weak, reply, ok]() {
                auto run = weak.lock();
                if (!run || run->cancelled) {
                    *reply = SecretBytes();  // a cancelled run's late result is dropped
                    return;
                }
                if (ok) {
                    run->result.complete(std::move(*reply));
                } else {
                    run->result.fail(std::runtime_error(voice_text::kProcessingFailed));
                }
            },
            Qt::QueuedConnection);
    };
    QThreadPool::globalInstance()->start(std::move(work));
    auto task = run->result.task();
    // The exception is held back so that run_ is released after a failure as well as after a
    // success.
    std::exception_ptr failure;
    SecretBytes wav;
    try {
        wav = co_await task;
    } catch (...) {
        failure = std::current_exception();
    }
    // A newer process() may have put its own run here during the wait, and that one must stay.
    if (run_ == run) run_.reset();
    if (failure) std::rethrow_exception(failure);
    co_return wav;
}

void LocalVoiceProcessor::cancel() {
    // Moved out before the waiter is failed, so code that resumes from it finds no current run and
    // may start a new one.
    auto run = std::move(run_);
    if (!run) return;
    run->cancelled = true;
    run->result.fail(VoiceCancelled());
}

}  // namespace lumavine
