// ChatFlow: what the chat screen and its bubbles do that waits or decides: sending a text with its
// reply target, choosing and clearing the reply target, the heart of a double tap, a reaction
// chip's toggle and copying a message. The screen makes and owns it; every step checks after each
// wait that it is still there and, where it matters, that the same group is still open.
//
//     ChatFlow { id: flow; ctx: screen.ctx }
//     onAccepted: flow.send(field.text)        // nothing while a send runs or the text is blank
//     Connections { target: flow; function onSent(text) { if (field.text === text) field.clear() }
//     } onReply: flow.quote(messageId, flow.storageId)
//
// A change of the open group clears the reply target. Main thread only.
#pragma once

#include <QtQmlIntegration/qqmlintegration.h>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

#include "app/ui/chat_list_follower.h"
#include "app/ui/screen_context.h"

namespace lumavine {

class ChatFlow : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(lumavine::ScreenContext* ctx READ ctx WRITE setCtx NOTIFY ctxChanged)
    // The list's follower: a send follows the newest message once it is queued.
    Q_PROPERTY(
        lumavine::ChatListFollower* follower READ follower WRITE setFollower NOTIFY ctxChanged)
    // The storage id of the open group as the screen last saw it ("" none).
    Q_PROPERTY(QString storageId READ storageId NOTIFY groupChanged)
    // The open group can send (not left, key and participation in order).
    Q_PROPERTY(bool canSend READ canSend NOTIFY groupChanged)
    Q_PROPERTY(bool left READ left NOTIFY groupChanged)
    Q_PROPERTY(bool sending READ sending NOTIFY sendingChanged)
    // Message id of the message the next send replies to ("" none), and that message's map when
    // it is loaded (else null).
    Q_PROPERTY(QString replyTarget READ replyTarget NOTIFY replyTargetChanged)
    Q_PROPERTY(QVariant replyMessage READ replyMessage NOTIFY replyTargetChanged)
    // The composer's emoji sheet is on screen.
    Q_PROPERTY(bool emojiSheetOpen READ emojiSheetOpen NOTIFY emojiSheetChanged)
public:
    explicit ChatFlow(QObject* parent = nullptr);

    ScreenContext* ctx() const { return ctx_; }
    void setCtx(ScreenContext* ctx);
    ChatListFollower* follower() const { return follower_; }
    void setFollower(ChatListFollower* follower);
    QString storageId() const { return storageId_; }
    bool canSend() const;
    bool left() const;
    bool sending() const { return sending_; }
    QString replyTarget() const { return replyTarget_; }
    QVariant replyMessage() const { return localMessage(replyTarget_); }
    bool emojiSheetOpen() const { return emojiSheetOpen_; }

    // The loaded message of the open group with `messageId`, or null.
    Q_INVOKABLE QVariant localMessage(const QString& messageId) const;
    // Whether the message of this map belongs to the open group, and the group can send.
    Q_INVOKABLE bool interactive(const QVariantMap& message) const;

    // Sends `text` as typed (unless it is blank) with the reply target; `sent(text)` follows
    // when it is queued, so that the screen clears the composer if it still holds that text.
    QCoro::Task<void> runSend(QString text);
    Q_INVOKABLE void send(const QString& text);
    // Makes `messageId` the reply target when the group `storageId` is open, can send and has
    // the message loaded; `quoted()` asks the screen to focus the composer.
    Q_INVOKABLE void quote(const QString& messageId, const QString& storageId);
    Q_INVOKABLE void clearReply();
    // The heart of a double tap (one at a time per message) and a reaction chip's toggle.
    QCoro::Task<void> runQuickLike(QString messageId);
    Q_INVOKABLE void quickLike(const QString& messageId);
    Q_INVOKABLE bool isLiking(const QString& messageId) const {
        return liking_.contains(messageId);
    }
    QCoro::Task<void> runReact(QString messageId, QString emoji);
    Q_INVOKABLE void react(const QString& messageId, const QString& emoji);
    // A long press: the emoji picker as a bottom sheet, then a reaction with the chosen emoji if
    // the message can still be reacted to.
    QCoro::Task<void> runPickReaction(QString messageId);
    Q_INVOKABLE void pickReaction(const QString& messageId);
    // The composer's emoji button, given the composer's value ({text, selectionStart,
    // selectionEnd}) at the press: the emoji picker as a bottom sheet, then `emojiChosen` with
    // the emoji and that value when the same group is still open and can send. One sheet at a
    // time; nothing without an open group that can send.
    QCoro::Task<void> runInsertEmoji(QVariantMap remembered);
    Q_INVOKABLE void insertEmoji(const QVariantMap& composerValue);
    // The composer's text with `emoji` in place of a selection: the remembered one when the
    // composer still holds the remembered text, else the current one; one that is not valid or
    // ends beyond the text means the end of the text. Gives {text, cursor} (cursor after the
    // emoji); the composer's length limit applies when it takes the text.
    Q_INVOKABLE static QVariantMap withEmoji(const QString& emoji, const QVariantMap& remembered,
                                             const QVariantMap& current);
    // Puts the text on the clipboard and says so for 2 seconds.
    Q_INVOKABLE void copy(const QString& text) const;
    Q_INVOKABLE void clearError() const;
    // The shared formats: a temporary ID without its mark, a message's time of day.
    Q_INVOKABLE QString displayId(const QString& id) const;
    Q_INVOKABLE QString clockTime(qint64 msSinceEpoch) const;

signals:
    void ctxChanged();
    void groupChanged();
    void sendingChanged();
    void replyTargetChanged();
    void sent(const QString& text);
    void quoted();
    void liked(const QString& messageId);
    // A reaction of this device goes to the engine; then, when it was set and was not already
    // this device's, `reacted` (the bubble plays its motion).
    void reactionStarted(const QString& messageId);
    void reacted(const QString& messageId, const QString& emoji);
    void emojiSheetChanged();
    void emojiChosen(const QString& emoji, const QVariantMap& remembered);

private:
    void engineChanged();
    void setReplyTarget(const QString& id);
    void showFailure(const std::exception_ptr& failure) const;
    QVariantMap activeGroup() const;

    QPointer<ScreenContext> ctx_;
    QPointer<ChatListFollower> follower_;
    QPointer<ChatEngineAdapter> engine_;
    QString storageId_;
    // The open group as last announced (groupChanged comes only when it differs).
    QVariantMap group_;
    bool groupAnnounced_ = false;
    bool sending_ = false;
    QString replyTarget_;
    QSet<QString> liking_;
    bool emojiSheetOpen_ = false;
};

}  // namespace lumavine
