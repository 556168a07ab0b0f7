// QtVoicePlayerBackend: Qt Multimedia's QMediaPlayer (GStreamer on Linux) on the default audio
// output. The end of a file and player errors are delivered on a later turn of the event loop,
// each naming the file that was playing when the player reported it.
#pragma once

#include <filesystem>

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QObject>

#include "app/voice/voice_playback.h"

namespace lumavine {

class QtVoicePlayerBackend final : public QObject, public VoicePlayerBackend {
    Q_OBJECT
public:
    QtVoicePlayerBackend();
    ~QtVoicePlayerBackend() override;
    QtVoicePlayerBackend(const QtVoicePlayerBackend&) = delete;
    QtVoicePlayerBackend& operator=(const QtVoicePlayerBackend&) = delete;

    void setEvents(Events events) override { events_ = std::move(events); }
    void play(const std::filesystem::path& file) override;
    void stop() override;
    void dispose() override;

private:
    void _report(bool failed);

    QMediaPlayer player_;
    QAudioOutput output_;
    std::filesystem::path file_;
    Events events_;
};

}  // namespace lumavine
