/*
 * Stands in for a microphone, a voice processor and players, all steered through one shared State.
 * The base class receives makers whose products each hold that State: the recorder stores the
 * stream handlers in it, speak() feeds those handlers, process() answers with a WAV or waits in
 * `pending` for finishProcessing(), and players register themselves in `backends`. note() both
 * logs an event and emits logChanged, which also announces the playing count, so a player must
 * change its own state before calling it.
 */
#include "support/fake_voice_devices.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "app/async/completer.h"
#include "app/voice/voice_recorder.h"
#include "app/voice/voice_wav.h"

namespace lumavine::test {

namespace fs = std::filesystem;

namespace {

constexpr int kBytesPerMs = 32;  // 16 kHz mono PCM16

// The tone depends on the sample index alone, so equal counts give identical samples, with a peak
// of 0.25.
SecretBytes wavOfSamples(std::size_t samples) {
    std::vector<float> s(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        s[i] = 0.25F * static_cast<float>(std::sin(static_cast<double>(i) * 0.05));
    }
    return SecretBytes::adopt(encodeVoiceWav(s));
}

struct Backend;

}  // namespace

struct FakeVoiceDevices::State {
    AppLifecycleFeed feed;
    // Null once the FakeVoiceDevices is destroyed. Recorders, processors and players share State
    // and may outlive it, so note() checks this before emitting.
    FakeVoiceDevices* owner = nullptr;
    QStringList log;
    bool refused = false;
    bool hold = false;
    bool failNext = false;
    bool recording = false;
    VoiceStreamHandlers handlers;
    // Only the latest held process() call. The completer stays here after it finishes, so its
    // users test isDone() as well as presence.
    std::optional<Completer<SecretBytes>> pending;
    std::size_t pendingSamples = 0;
    std::vector<Backend*> backends;

    void note(const QString& entry) {
        log.append(entry);
        if (owner) emit owner->logChanged();
    }
};

namespace {

struct Subscription final : VoiceSubscription {
    // Weak, so a kept subscription does not keep State alive; cancelling after State is gone does
    // nothing.
    std::weak_ptr<FakeVoiceDevices::State> state;
    void cancel() override {
        if (auto s = state.lock()) {
            s->recording = false;
            s->handlers = {};
        }
    }
};

struct Recorder final : VoiceRecorder {
    std::shared_ptr<FakeVoiceDevices::State> state;

    QCoro::Task<bool> hasPermission() override {
        state->note(QStringLiteral("permission"));
        co_return !state->refused;
    }
    QCoro::Task<std::shared_ptr<VoiceSubscription>> start(VoiceStreamHandlers h) override {
        state->note(QStringLiteral("start"));
        state->handlers = std::move(h);
        state->recording = true;
        auto subscription = std::make_shared<Subscription>();
        subscription->state = state;
        std::shared_ptr<VoiceSubscription> result = subscription;
        co_return result;
    }
    QCoro::Task<void> stop() override {
        state->note(QStringLiteral("stop"));
        // The handlers stay set after a stop; the cleared flag alone makes speak() refuse further
        // chunks.
        state->recording = false;
        co_return;
    }
    QCoro::Task<void> cancel() override {
        state->note(QStringLiteral("cancel"));
        state->recording = false;
        state->handlers = {};
        co_return;
    }
    QCoro::Task<void> dispose() override { co_return; }
};

struct Processor final : VoiceProcessor {
    std::shared_ptr<FakeVoiceDevices::State> state;

    QCoro::Task<SecretBytes> process(SecretBytes pcm) override {
        // An earlier held call must fail before `pending` is replaced below, or nothing could
        // finish it any more.
        cancel();
        state->note(QStringLiteral("process"));
        // The count is taken before the wipe. PCM16 has 2 bytes a sample: 1500 ms arrive as 48000
        // bytes, giving 24000 samples and again a 1500 ms WAV.
        const std::size_t samples = pcm.size() / 2;
        pcm.wipe();
        if (!state->hold) co_return wavOfSamples(samples);
        state->pending.emplace();
        state->pendingSamples = samples;
        auto waiting = state->pending->task();
        co_return co_await waiting;
    }
    void cancel() override {
        if (state->pending && !state->pending->isDone()) state->pending->fail(VoiceCancelled());
    }
};

struct Backend final : VoicePlayerBackend {
    std::shared_ptr<FakeVoiceDevices::State> state;
    Events events;
    fs::path file;

    // The list holds raw pointers, so the constructor adds and the destructor removes this object,
    // and copying is deleted to keep the two in step.
    explicit Backend(std::shared_ptr<FakeVoiceDevices::State> s) : state(std::move(s)) {
        state->backends.push_back(this);
    }
    ~Backend() override { std::erase(state->backends, this); }
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    void setEvents(Events e) override { events = std::move(e); }
    void play(const fs::path& f) override {
        if (state->failNext) {
            // Cleared before the throw, so exactly one play fails; `file` is left as it was and
            // nothing is logged.
            state->failNext = false;
            throw std::runtime_error("the player refused the clip");
        }
        // A non-empty `file` is what marks this player as playing.
        file = f;
        std::ifstream in(f, std::ios::binary);
        const Bytes wav{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        state->note(QStringLiteral("play %1").arg(voiceWavDurationMs(wav)));
    }
    void stop() override {
        // An idle player logs nothing, so dispose() after stop() adds no second "stop player".
        if (file.empty()) return;
        file.clear();
        state->note(QStringLiteral("stop player"));
    }
    void dispose() override { stop(); }
};

}  // namespace

// Delegates so that State exists before the base class is built: the feed pointer and the three
// makers passed to the base all refer to it.
FakeVoiceDevices::FakeVoiceDevices(Clock& clock, QObject* parent)
    : FakeVoiceDevices(std::make_shared<State>(), clock, parent) {}

FakeVoiceDevices::FakeVoiceDevices(const std::shared_ptr<State>& state, Clock& clock,
                                   QObject* parent)
    : VoiceDevices(&state->feed,
                   Makers{[state] {
                              auto r = std::make_shared<Recorder>();
                              r->state = state;
                              return std::shared_ptr<VoiceRecorder>(r);
                          },
                          [state] {
                              auto p = std::make_shared<Processor>();
                              p->state = state;
                              return std::shared_ptr<VoiceProcessor>(p);
                          },
                          [state] { return std::make_unique<Backend>(state); }},
                   clock, parent),
      state_(state) {
    state_->owner = this;
    state_->feed.report(AppLifecycleState::resumed);
}

FakeVoiceDevices::~FakeVoiceDevices() {
    state_->owner = nullptr;
}

AppLifecycleFeed& FakeVoiceDevices::feed() {
    return state_->feed;
}

QStringList FakeVoiceDevices::log() const {
    return state_->log;
}

int FakeVoiceDevices::playingCount() const {
    return static_cast<int>(
        std::ranges::count_if(state_->backends, [](const Backend* b) { return !b->file.empty(); }));
}

// For 250 ms the handler gets chunks of 100, 100 and 50 ms, that is 3200, 3200 and 1600 bytes. If
// the recording ends after the first chunk, the rest is dropped and the result is still true.
bool FakeVoiceDevices::speak(int ms) {
    // In chunks of 100 ms, as a device delivers them; a full buffer may end the recording.
    for (int done = 0; done < ms; done += 100) {
        if (!state_->recording || !state_->handlers.chunk) return done > 0;
        const int part = std::min(100, ms - done);
        Bytes chunk(static_cast<std::size_t>(part) * kBytesPerMs);
        // Sets the high byte of each little-endian sample, so every sample is 0x1000 (4096) and
        // the chunk is not silence.
        for (std::size_t i = 0; i < chunk.size(); i += 2) chunk[i + 1] = 0x10;
        // Called through a copy, because the handler may cancel the recording, which resets the
        // stored handlers while it is still running.
        auto handler = state_->handlers.chunk;
        handler(chunk);
    }
    return true;
}

void FakeVoiceDevices::refuseMicrophone(bool refused) {
    state_->refused = refused;
}

void FakeVoiceDevices::holdProcessing(bool hold) {
    // Read when process() is entered: turning it off does not release a call that already waits.
    state_->hold = hold;
}

bool FakeVoiceDevices::finishProcessing() {
    // A cancelled call counts as done, so it gives false here and is never completed a second
    // time.
    if (!state_->pending || state_->pending->isDone()) return false;
    state_->pending->complete(wavOfSamples(state_->pendingSamples));
    return true;
}

void FakeVoiceDevices::failNextPlay() {
    state_->failNext = true;
}

bool FakeVoiceDevices::endPlayback() {
    for (Backend* backend : state_->backends) {
        if (backend->file.empty()) continue;
        // The path and handler are copied and the loop is left right after the call, since the
        // handler may stop or destroy this player and so change `backends`. `file` is not cleared
        // here: the clip counts as playing until the player is stopped.
        const fs::path file = backend->file;
        auto ended = backend->events.ended;
        if (ended) ended(file);
        return true;
    }
    return false;
}

QByteArray FakeVoiceDevices::clip(int ms) {
    // 16 samples make a millisecond, so 1000 ms need 16000. The returned array copies the bytes,
    // as `wav` ends with this function.
    const SecretBytes wav = wavOfSamples(static_cast<std::size_t>(ms) * 16);
    return {reinterpret_cast<const char*>(wav.data()), static_cast<qsizetype>(wav.size())};
}

void FakeVoiceDevices::leaveWindow() {
    state_->feed.report(AppLifecycleState::paused);
}

void FakeVoiceDevices::returnToWindow() {
    state_->feed.report(AppLifecycleState::resumed);
}

}  // namespace lumavine::test
