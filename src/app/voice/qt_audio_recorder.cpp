/*
 * Captures microphone audio and hands it on through the event handlers given to start. _read
 * passes on what Qt has buffered, stop drains that buffer and then reports the end, while cancel
 * and dispose finish silently. These endings meet in _release, which clears the handlers, so an
 * end or error handler still to be called is taken out of events_ first.
 */
#include "app/voice/qt_audio_recorder.h"

#include <stdexcept>
#include <utility>

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QIODevice>
#include <QMediaDevices>

namespace lumavine {

namespace {

QAudioFormat requestedFormat() {
    QAudioFormat format;
    format.setSampleRate(16000);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    return format;
}

// Marks the time spent inside one of the source's own signals.
struct Handling {
    // Held by reference, so nested calls count up and down on one counter, and handling_ is back
    // at 0 only after the outermost one returns.
    int& depth;
    explicit Handling(int& d) : depth(d) { ++depth; }
    ~Handling() { --depth; }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;
};

}  // namespace

QtAudioRecorder::QtAudioRecorder() = default;

QtAudioRecorder::~QtAudioRecorder() {
    _release();
}

bool QtAudioRecorder::hasPermission() {
    return !QMediaDevices::audioInputs().isEmpty();
}

void QtAudioRecorder::start(PlatformRecorderEvents events) {
    // A capture still running is dropped without its end event.
    _release();
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull()) throw std::runtime_error("no audio input");
    // Qt's audio source applies no gain control, echo cancellation or noise suppression.
    source_ = std::make_unique<QAudioSource>(device, requestedFormat());
    events_ = std::move(events);
    // _release leaves this flag set when it had a source, and the state handler ignores everything
    // while it is set.
    stopping_ = false;
    io_ = source_->start();
    if (io_ == nullptr || source_->error() != QAudio::NoError) {
        _release();
        throw std::runtime_error("audio input did not start");
    }
    connect(io_, &QIODevice::readyRead, this, &QtAudioRecorder::_read);
    connect(source_.get(), &QAudioSource::stateChanged, this, [this](QAudio::State state) {
        // Changes caused by stopping on purpose are not reported.
        if (!source_ || stopping_) return;
        const Handling handling(handling_);
        if (source_->error() != QAudio::NoError && source_->error() != QAudio::UnderrunError) {
            auto onError = std::move(events_.error);
            _release();
            if (onError) onError(std::make_exception_ptr(std::runtime_error("audio input failed")));
        } else if (state == QAudio::StoppedState) {
            auto onEnd = std::move(events_.end);
            _release();
            if (onEnd) onEnd();
        }
    });
    const QAudioFormat actual = source_->format();
    auto onFormat = events_.format;
    if (onFormat) {
        onFormat({actual.channelCount(), actual.sampleFormat() == QAudioFormat::Int16,
                  actual.sampleRate()});
    }
}

void QtAudioRecorder::_read() {
    if (io_ == nullptr) return;
    const Handling handling(handling_);
    QByteArray data = io_->readAll();
    auto onChunk = events_.chunk;  // the handler may cancel, which clears events_
    if (!data.isEmpty() && onChunk) {
        onChunk(ByteView(reinterpret_cast<const std::uint8_t*>(data.constData()),
                         static_cast<std::size_t>(data.size())));
    }
    // The bytes passed to onChunk are valid only during the call: the buffer is wiped here and
    // then freed.
    secureWipe(data.data(), static_cast<std::size_t>(data.size()));
}

void QtAudioRecorder::stop() {
    if (!source_) return;
    stopping_ = true;
    // Audio already buffered is delivered before the end is reported.
    _read();
    // The chunk handler may have cancelled during _read; onEnd is then empty and nothing is
    // reported.
    auto onEnd = std::move(events_.end);
    _release();
    if (onEnd) onEnd();
}

void QtAudioRecorder::cancel() {
    _release();
}

void QtAudioRecorder::dispose() {
    _release();
}

void QtAudioRecorder::_release() {
    events_ = {};
    if (!source_) return;
    stopping_ = true;
    // Disconnected before the source is stopped, so that stopping cannot come back into the state
    // handler.
    disconnect(source_.get(), nullptr, this, nullptr);
    if (io_ != nullptr) disconnect(io_, nullptr, this, nullptr);
    io_ = nullptr;
    source_->stop();
    if (handling_ > 0) {
        // Inside one of the source's own signals: it goes once that signal has returned.
        QAudioSource* source = source_.release();
        source->setParent(this);
        source->deleteLater();
    } else {
        source_.reset();
    }
}

}  // namespace lumavine
