// VoiceComposer: the sheet that records a voice message of up to 30 seconds, has the device
// disguise it, plays it back and sends it. It owns one VoiceCapture and one VoicePlayback (both
// made by ctx.voice) for its lifetime and follows their changes; a clip can only be sent after it
// has been previewed, and leaving the window cancels a recording.
//
//     VoiceComposer { id: voice; ctx: screen.ctx; storageId: ...; replyTo: ...
//                     follower: list.follower; onCloseRequested: sheet.close() }
//     face: "idle" | "busy" | "recording" | "ready"; record(), finish(), preview(), send()
//
// Every record, preview and send runs as a task that checks after each wait that the composer is
// still there and not disposed, and the generation (raised by a new recording, by leaving the
// window and by disposal) keeps an older task's completion from changing anything. The texts are
// the sheet's: the composer gives the state (`busy`, `failure`, the capture's `captureMessage`)
// and the numbers. Main thread only.
#pragma once

#include <QtQmlIntegration/qqmlintegration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <memory>

#include <qcoro/qcorotask.h>

#include "app/ui/chat_list_follower.h"
#include "app/ui/screen_context.h"

namespace lumavine {

class VoiceComposer : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // Set once; the capture and the player are made then.
    Q_PROPERTY(lumavine::ScreenContext* ctx READ ctx WRITE setCtx NOTIFY inputsChanged)
    // Where a send goes: the group and the reply target ("" none) as they were when the sheet
    // opened, and the list that follows the new message.
    Q_PROPERTY(QString storageId READ storageId WRITE setStorageId NOTIFY inputsChanged)
    Q_PROPERTY(QString replyTo READ replyTo WRITE setReplyTo NOTIFY inputsChanged)
    Q_PROPERTY(
        lumavine::ChatListFollower* follower READ follower WRITE setFollower NOTIFY inputsChanged)
    Q_PROPERTY(QString face READ face NOTIFY changed)
    // What the busy face waits for: "sending", "starting" or "processing" ("" other faces).
    Q_PROPERTY(QString busy READ busy NOTIFY changed)
    // The recording's time and the ready clip's length, in seconds with one decimal ("12.3").
    Q_PROPERTY(QString elapsedSeconds READ elapsedSeconds NOTIFY changed)
    Q_PROPERTY(QString clipSeconds READ clipSeconds NOTIFY changed)
    Q_PROPERTY(bool playing READ playing NOTIFY changed)
    Q_PROPERTY(bool previewed READ previewed NOTIFY changed)
    Q_PROPERTY(bool previewing READ previewing NOTIFY changed)
    Q_PROPERTY(bool sending READ sending NOTIFY changed)
    // The composer's own failure: "record", "preview" or "send" ("" none); it replaces
    // `captureMessage` (the capture's Chinese text, "" none) in the error line.
    Q_PROPERTY(QString failure READ failure NOTIFY changed)
    Q_PROPERTY(QString captureMessage READ captureMessage NOTIFY changed)
public:
    // Passed to the capture when the app leaves the front; shown through appText.
    static constexpr const char* kLeftWindow = "已离开录音窗口，录音已取消。需要时请重新录制。";

    explicit VoiceComposer(QObject* parent = nullptr);
    ~VoiceComposer() override;
    VoiceComposer(const VoiceComposer&) = delete;
    VoiceComposer& operator=(const VoiceComposer&) = delete;

    ScreenContext* ctx() const { return ctx_; }
    void setCtx(ScreenContext* ctx);
    QString storageId() const { return storageId_; }
    void setStorageId(const QString& id);
    QString replyTo() const { return replyTo_; }
    void setReplyTo(const QString& id);
    ChatListFollower* follower() const { return follower_; }
    void setFollower(ChatListFollower* follower);

    QString face() const;
    QString busy() const;
    QString elapsedSeconds() const;
    QString clipSeconds() const;
    bool playing() const { return player_ && player_->playing(); }
    bool previewed() const { return previewed_; }
    bool previewing() const { return previewing_; }
    bool sending() const { return sending_; }
    QString failure() const { return failure_; }
    QString captureMessage() const;

    // The capture and player this composer owns (null before `ctx`).
    VoiceCapture* capture() const { return capture_.get(); }
    VoicePlayer* player() const { return player_.get(); }

    QCoro::Task<void> runRecord();
    QCoro::Task<void> runPreview();
    QCoro::Task<void> runSend();
    Q_INVOKABLE void record();
    // Ends the recording and has it disguised ("Stop and apply effect").
    Q_INVOKABLE void finish();
    Q_INVOKABLE void preview();
    Q_INVOKABLE void send();
    // The sheet closes: a recording or processing is cancelled, every clip wiped, the player
    // stopped. Nothing runs afterwards.
    Q_INVOKABLE void dispose();

signals:
    void inputsChanged();
    void changed();
    // A voice message has been queued to `storageId` replying to `replyTo`.
    void sent(const QString& storageId, const QString& replyTo);
    // The sheet should close (after a send).
    void closeRequested();

private:
    bool alive(std::uint64_t generation) const { return !disposed_ && generation == generation_; }
    void leaveWindow();
    void lifecycleChanged();

    QPointer<ScreenContext> ctx_;
    QPointer<ChatListFollower> follower_;
    QPointer<AppLifecycleFeed> lifecycle_;
    QString storageId_;
    QString replyTo_;
    std::shared_ptr<VoiceCapture> capture_;
    std::shared_ptr<VoicePlayback> player_;
    bool previewed_ = false;
    bool sending_ = false;
    bool previewing_ = false;
    bool disposed_ = false;
    std::uint64_t generation_ = 0;
    QString failure_;
};

}  // namespace lumavine
