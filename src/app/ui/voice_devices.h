// VoiceDevices: where the voice composer and the voice bubbles get their recording and their
// players, and the app's lifecycle they follow (leaving the window cancels a recording and stops
// playback). The app owns one on the device's microphone and player; tests give fakes.
//
//     VoiceDevices voice(&lifecycleFeed);               // the device's recorder and player
//     context.setVoice(&voice);                         // the screens find it as ctx.voice
//     std::shared_ptr<VoiceCapture> capture = voice.makeCapture();
//
// Every player made here is a VoicePlayback, so that only one clip plays in the whole app. Main
// thread only; the makers run on it.
#pragma once

#include <QtQmlIntegration/qqmlintegration.h>
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>

#include "app/async/clock.h"
#include "app/ui/app_lifecycle_feed.h"
#include "app/voice/voice_capture.h"
#include "app/voice/voice_playback.h"

namespace lumavine {

class VoiceDevices : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the app's root")
public:
    struct Makers {
        // Empty: the device's recorder (DeviceVoiceRecorder) and processor.
        std::function<std::shared_ptr<VoiceRecorder>()> recorder;
        std::function<std::shared_ptr<VoiceProcessor>()> processor;
        // Empty: Qt Multimedia's player.
        VoicePlayback::BackendFactory player;
    };

    // `lifecycle` (none: the app counts as in front) and `clock` must outlive the devices.
    explicit VoiceDevices(AppLifecycleFeed* lifecycle, Makers makers = {},
                          Clock& clock = Clock::system(), QObject* parent = nullptr);

    std::shared_ptr<VoiceCapture> makeCapture() const;
    std::shared_ptr<VoicePlayback> makePlayer() const;
    AppLifecycleFeed* lifecycle() const { return lifecycle_; }

private:
    QPointer<AppLifecycleFeed> lifecycle_;
    Makers makers_;
    Clock& clock_;
};

// Zero-fills the bytes of a clip where they are, also when other handles share them (the adapter's
// arguments, a finished operation's result), so that no copy of the clip outlives its use.
void wipeVoiceBytes(const QByteArray& bytes);

// A length in milliseconds as the voice screens write it: seconds with one decimal ("4.2").
QString voiceSeconds(qint64 ms);

}  // namespace lumavine
