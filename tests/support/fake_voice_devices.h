// FakeVoiceDevices: the voice screens' microphone, disguise and player for tests, driven by the
// test (from C++ or, as ctx.voice, from QML). Recordings are fed by `speak`; the disguise gives a
// WAV as long as what was recorded, at once or when `finishProcessing` is called; players write
// their files as the real playback does but play nothing: a clip plays until `endPlayback`.
//
//     FakeVoiceDevices voice(clock);
//     context.setVoice(&voice);
//     composer.record(); voice.speak(1500); composer.finish();   // ready: a 1.5 s clip
//     voice.leaveWindow();                                       // the lifecycle leaves "resumed"
//
// The players made here are VoicePlayback instances, so one clip plays at a time in the app.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

#include "app/ui/app_lifecycle_feed.h"
#include "app/ui/voice_devices.h"

namespace lumavine::test {

class FakeVoiceDevices final : public VoiceDevices {
    Q_OBJECT
    // What happened, in order: "permission", "start", "stop", "cancel", "process", "play <ms>",
    // "stop player".
    Q_PROPERTY(QStringList log READ log NOTIFY logChanged)
    // How many of the players made here play now (at most one).
    Q_PROPERTY(int playing READ playingCount NOTIFY logChanged)
public:
    struct State;

    explicit FakeVoiceDevices(Clock& clock, QObject* parent = nullptr);
    ~FakeVoiceDevices() override;

    AppLifecycleFeed& feed();
    QStringList log() const;
    int playingCount() const;

    // Feeds `ms` of speech to the recording; false when none runs.
    Q_INVOKABLE bool speak(int ms);
    // The microphone is refused from now on (or granted again).
    Q_INVOKABLE void refuseMicrophone(bool refused);
    // The disguise waits for `finishProcessing` (true when one was waiting).
    Q_INVOKABLE void holdProcessing(bool hold);
    Q_INVOKABLE bool finishProcessing();
    // The next clip the player is asked to play fails to start.
    Q_INVOKABLE void failNextPlay();
    // The clip playing ends; false when none plays.
    Q_INVOKABLE bool endPlayback();
    // A voice WAV of `ms` milliseconds, as the engine's loadVoice gives it.
    Q_INVOKABLE static QByteArray clip(int ms);
    // The app leaves the front ("paused") and comes back ("resumed").
    Q_INVOKABLE void leaveWindow();
    Q_INVOKABLE void returnToWindow();

signals:
    void logChanged();

private:
    FakeVoiceDevices(const std::shared_ptr<State>& state, Clock& clock, QObject* parent);

    std::shared_ptr<State> state_;
};

}  // namespace lumavine::test
