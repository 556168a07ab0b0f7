// VoiceBubble: the play control of a voice message. It shows the clip's length, fetches and
// decrypts the clip only when pressed, plays it through its own VoicePlayback (made by ctx.voice:
// starting it stops any other clip of the app) and wipes the decrypted bytes as soon as the player
// has them. A press while playing stops it.
//
//     VoiceBubble { id: voice; ctx: bubble.ctx; messageId: ...; storageId: ...; durationMs: ... }
//     onClicked: voice.play()                  // nothing while `loading`
//
// Every press raises the generation (so does leaving the window, which stops the player, and the
// bubble's end), and a load that comes back too late is wiped unplayed. Main thread only.
#pragma once

#include <QtQmlIntegration/qqmlintegration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <memory>

#include <qcoro/qcorotask.h>

#include "app/ui/screen_context.h"

namespace lumavine {

class VoiceBubble : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // Set once; the player is made then.
    Q_PROPERTY(lumavine::ScreenContext* ctx READ ctx WRITE setCtx NOTIFY inputsChanged)
    // The message whose clip this plays, in the group `storageId`.
    Q_PROPERTY(QString messageId READ messageId WRITE setMessageId NOTIFY inputsChanged)
    Q_PROPERTY(QString storageId READ storageId WRITE setStorageId NOTIFY inputsChanged)
    Q_PROPERTY(qint64 durationMs READ durationMs WRITE setDurationMs NOTIFY inputsChanged)
    // The length in seconds with one decimal ("4.2").
    Q_PROPERTY(QString seconds READ seconds NOTIFY inputsChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool playing READ playing NOTIFY changed)
    // The last press failed (a superseded playback does not count).
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
public:
    explicit VoiceBubble(QObject* parent = nullptr);
    ~VoiceBubble() override;
    VoiceBubble(const VoiceBubble&) = delete;
    VoiceBubble& operator=(const VoiceBubble&) = delete;

    ScreenContext* ctx() const { return ctx_; }
    void setCtx(ScreenContext* ctx);
    QString messageId() const { return messageId_; }
    void setMessageId(const QString& id);
    QString storageId() const { return storageId_; }
    void setStorageId(const QString& id);
    qint64 durationMs() const { return durationMs_; }
    void setDurationMs(qint64 ms);
    QString seconds() const { return voiceSeconds(durationMs_); }
    bool loading() const { return loading_; }
    bool playing() const { return player_ && player_->playing(); }
    bool failed() const { return failed_; }
    VoicePlayer* player() const { return player_.get(); }

    QCoro::Task<void> runPlay();
    Q_INVOKABLE void play();
    // Stops the player and forgets it; nothing runs afterwards.
    Q_INVOKABLE void dispose();

signals:
    void inputsChanged();
    void changed();

private:
    bool alive(std::uint64_t generation) const { return !disposed_ && generation == generation_; }
    void lifecycleChanged();

    QPointer<ScreenContext> ctx_;
    QPointer<AppLifecycleFeed> lifecycle_;
    QString messageId_;
    QString storageId_;
    qint64 durationMs_ = 0;
    std::shared_ptr<VoicePlayback> player_;
    bool loading_ = false;
    bool failed_ = false;
    bool disposed_ = false;
    std::uint64_t generation_ = 0;
};

}  // namespace lumavine
