// ChatMessageModel: the open group's messages as a list model for the chat screen's list. It
// follows the engine adapter's `messages` and changes itself by the smallest steps it can find
// (rows removed, inserted, moved, changed), never by a reset, so that a delegate and whatever it
// holds (its reaction motion, its voice control, its measured height) stay with their message while
// the list changes. Only the part of the list between its unchanged start and end is looked at, so
// one new message costs about the same in a long chat as in a short one. A row is identified by its
// key, the open group's storage id, ":" and the message id; when another group opens, the old
// group's rows are removed and the new group's inserted.
//
//     ChatMessageModel { id: messages; engine: ctx.engine }     // QML
//     ListView { model: messages; delegate: MessageBubble { text: model.text } }
//
//     ChatMessageModel model;                                    // C++
//     model.setMessages("storage-1", deviceId, engine.messages());
//
// The texts that depend on the language (the expired sender, the delivery label) are left to the
// screen: the model gives `aliasExpired` and the `delivery` kind. Main thread only.
#pragma once

#include <QtQmlIntegration/qqmlintegration.h>
#include <QAbstractListModel>
#include <QHash>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <vector>

#include "app/ui/chat_engine_adapter.h"

namespace lumavine {

class ChatMessageModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    // The adapter whose open group is shown; the model follows its `messagesChanged` and
    // `statusChanged` (the open group, the device). Null: the model changes only through
    // setMessages.
    Q_PROPERTY(lumavine::ChatEngineAdapter* engine READ engine WRITE setEngine NOTIFY engineChanged)
    // The open group's storage id; empty without one.
    Q_PROPERTY(QString storageId READ storageId NOTIFY storageIdChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // The id of the last (newest) row; empty when there is none.
    Q_PROPERTY(QString lastMessageId READ lastMessageId NOTIFY countChanged)
public:
    enum Role {
        KeyRole = Qt::UserRole + 1,  // storage id ":" message id
        MessageIdRole,               // the envelope's message id
        GroupIdRole,                 // the envelope's group id (the relay's, not the storage id)
        SenderIdRole,                // the sending device
        SenderRole,                  // the temporary ID as the engine gives it
        SenderDisplayRole,           // `displayId` of the temporary ID (no "临时·" mark)
        AliasExpiredRole,            // this device's message sent under an ID that has expired
        TextRole,                    // the message text (empty for a voice message)
        CreatedAtRole,               // milliseconds since the epoch
        TimeRole,                    // `clockTime` of createdAt, "HH:mm" local time
        StateRole,                   // store state: "pending", "stored", "p2p", "retired", ...
        RetiredRole,                 // state is "retired" (drawn compact, never resent)
        DeliveryRole,                // "read", "pending", "retired", "sent" or "unconfirmed"
        ReadByOthersRole,            // another device has read it
        OwnRole,                     // sent by this device
        ReplyToRole,                 // id of the quoted message, empty when none
        ReplyFoundRole,              // the quoted message is loaded (in this group)
        ReplySenderDisplayRole,      // the quoted message's displayed sender, when found
        ReplyAliasExpiredRole,       // the quoted message's sender ID has expired, when found
        ReplyTextRole,               // the quoted message's text, when found
        ReplyIsVoiceRole,            // the quoted message is a voice message, when found
        ReactionsRole,               // list of {emoji, count, mine} in the engine's order
        ReactionCountRole,           // sum of the reactions' counts
        ReactionsSummaryRole,        // "❤️ 2 · 👍 1": every emoji with its count, in order
        VoiceDurationMsRole,         // 0 without a voice attachment
        IsVoiceRole,                 // has a voice attachment
    };
    Q_ENUM(Role)

    explicit ChatMessageModel(QObject* parent = nullptr);
    ~ChatMessageModel() override;

    ChatEngineAdapter* engine() const { return engine_; }
    void setEngine(ChatEngineAdapter* engine);
    QString storageId() const { return storageId_; }
    int count() const { return int(rows_.size()); }
    QString lastMessageId() const;

    // Replaces the shown messages (the adapter's message maps, in display order) by the smallest
    // changes; `ownDeviceId` tells own messages apart. An empty storage id shows no messages.
    void setMessages(const QString& storageId, const QString& ownDeviceId,
                     const QVariantList& messages);

    // The row of a message id, -1 when it is not loaded.
    Q_INVOKABLE int rowOf(const QString& messageId) const;
    // The message id of a row, empty outside the list.
    Q_INVOKABLE QString messageIdAt(int row) const;
    // Every role of a row by its name ({} outside the list), for a reply preview of the composer.
    Q_INVOKABLE QVariantMap get(int row) const;
    // The message with this id as `get` gives it, {} when it is not loaded (`_localMessage`).
    Q_INVOKABLE QVariantMap message(const QString& messageId) const;
    // The delivery kind of a message map (see DeliveryRole).
    static QString deliveryKind(const QVariantMap& message);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void engineChanged();
    // Comes after the old group's rows are removed and before the new group's are inserted.
    void storageIdChanged();
    void countChanged();

private:
    struct Row {
        QString messageId;
        QVariantMap message;  // as the adapter gave it
        QString replyTo;      // of the message
        bool own = false;
        // Of the quoted message (derived, so a change of the quoted message changes this row).
        bool replyFound = false;
        QString replySender;
        bool replyAliasExpired = false;
        QString replyText;
        bool replyIsVoice = false;

        bool operator==(const Row&) const = default;
    };

    void follow();
    // Changes rows_[first, end) into `next` by the smallest steps.
    void apply(int first, int end, const std::vector<Row>& next);
    void reorder(int first, int end, const std::vector<Row>& next);
    // Changes only the rows between the unchanged start and end of `messages` (against the list
    // shown before); false, changing nothing, when that cannot be done (another group or device,
    // a message without an id or twice).
    bool applyWindow(const QString& storageId, const QString& ownDeviceId,
                     const QVariantList& messages);
    Row makeRow(const QString& ownDeviceId, QVariantMap message) const;
    // Sets the row's quote fields from the message its replyTo names (in byId_).
    void resolveReply(Row& row) const;
    QVariant roleValue(const Row& row, int role) const;

    QPointer<ChatEngineAdapter> engine_;
    std::vector<QMetaObject::Connection> engineConnections_;
    QString storageId_;
    QString ownDeviceId_;
    std::vector<Row> rows_;
    // The list last shown, as given, and whether each of its messages has its row (in order).
    QVariantList source_;
    bool aligned_ = true;
    // The shown messages by id.
    QHash<QString, QVariantMap> byId_;
    // The row of each message id, made again on the first look after rows were removed, moved or
    // inserted before the end (an append adds to it).
    mutable QHash<QString, int> rowIndex_;
    mutable bool rowIndexValid_ = false;
};

}  // namespace lumavine
