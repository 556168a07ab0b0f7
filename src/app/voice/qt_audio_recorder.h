// QtAudioRecorder: the default audio input through Qt Multimedia's QAudioSource (PulseAudio on
// Linux), asked for 16,000 Hz mono 16-bit PCM. The format reported is the one the source says it
// delivers once started. The microphone counts as permitted when the system has an audio input:
// the desktop has no permission prompt of its own.
#pragma once

#include <memory>

#include <QObject>

#include "app/voice/voice_recorder.h"

class QAudioSource;
class QIODevice;

namespace lumavine {

class QtAudioRecorder final : public QObject, public PlatformAudioRecorder {
    Q_OBJECT
public:
    QtAudioRecorder();
    ~QtAudioRecorder() override;
    QtAudioRecorder(const QtAudioRecorder&) = delete;
    QtAudioRecorder& operator=(const QtAudioRecorder&) = delete;

    bool hasPermission() override;
    void start(PlatformRecorderEvents events) override;
    void stop() override;
    void cancel() override;
    void dispose() override;

private:
    void _read();
    void _release();

    std::unique_ptr<QAudioSource> source_;
    QIODevice* io_ = nullptr;  // owned by source_
    PlatformRecorderEvents events_;
    bool stopping_ = false;
    int handling_ = 0;  // depth of the source's signals being handled
};

}  // namespace lumavine
