/*
 * Plays one clip file at a time through Qt's media player and reports its end or failure to the
 * handlers in events_. The player's signals reach _report, which posts the handler call to the
 * event loop with the clip's path; file_ names the current clip and is empty when nothing should
 * be reported.
 */
#include "app/voice/qt_voice_player.h"

#include <stdexcept>

#include <QPointer>
#include <QUrl>

#include "app/async/event_loop.h"

namespace lumavine {

QtVoicePlayerBackend::QtVoicePlayerBackend() {
    player_.setAudioOutput(&output_);
    connect(&player_, &QMediaPlayer::mediaStatusChanged, this,
            [this](QMediaPlayer::MediaStatus status) {
                if (status == QMediaPlayer::EndOfMedia) _report(false);
                if (status == QMediaPlayer::InvalidMedia) _report(true);
            });
    connect(&player_, &QMediaPlayer::errorOccurred, this,
            [this](QMediaPlayer::Error error, const QString&) {
                if (error != QMediaPlayer::NoError) _report(true);
            });
}

QtVoicePlayerBackend::~QtVoicePlayerBackend() {
    disconnect(&player_, nullptr, this, nullptr);
}

void QtVoicePlayerBackend::_report(bool failed) {
    if (file_.empty()) return;
    QPointer<QtVoicePlayerBackend> guard(this);
    postToEventLoop([guard, failed, file = file_]() {
        if (!guard) return;
        // Copied, since the handler may call dispose, which clears events_. The handler gets the
        // path noted at the signal, even if stop has run since.
        auto handler = failed ? guard->events_.failed : guard->events_.ended;
        if (handler) handler(file);
    });
}

void QtVoicePlayerBackend::play(const std::filesystem::path& file) {
    file_ = file;
    player_.setSource(QUrl::fromLocalFile(QString::fromStdString(file.string())));
    player_.play();
    if (player_.error() != QMediaPlayer::NoError) {
        const auto text = player_.errorString().toStdString();
        stop();
        throw std::runtime_error("voice player failed: " + text);
    }
}

void QtVoicePlayerBackend::stop() {
    // Cleared first, so that signals raised by stopping report nothing.
    file_.clear();
    player_.stop();
    // Releases the file and the player's pipeline until the next clip.
    player_.setSource(QUrl());
}

void QtVoicePlayerBackend::dispose() {
    events_ = {};
    stop();
}

}  // namespace lumavine
