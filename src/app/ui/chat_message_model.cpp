#include "app/ui/chat_message_model.h"

#include <QSet>
#include <algorithm>

#include "app/ui/display_format.h"

namespace lumavine {

namespace {

QString key(const QString& storageId, const QString& messageId) {
    return storageId + QLatin1Char(':') + messageId;
}

}  // namespace

ChatMessageModel::ChatMessageModel(QObject* parent) : QAbstractListModel(parent) {}

ChatMessageModel::~ChatMessageModel() = default;

void ChatMessageModel::setEngine(ChatEngineAdapter* engine) {
    if (engine_ == engine) return;
    disconnect(engineConnection_);
    engine_ = engine;
    if (engine_) {
        engineConnection_ =
            connect(engine_, &ChatEngineAdapter::changed, this, [this] { follow(); });
    }
    follow();
    emit engineChanged();
}

void ChatMessageModel::follow() {
    if (!engine_) {
        setMessages({}, {}, {});
        return;
    }
    const QVariant group = engine_->activeGroup();
    const QString storageId = group.toMap().value("storageId").toString();
    setMessages(storageId, engine_->deviceId(),
                storageId.isEmpty() ? QVariantList() : engine_->messages());
}

QString ChatMessageModel::lastMessageId() const {
    return rows_.empty() ? QString() : rows_.back().messageId;
}

QString ChatMessageModel::deliveryKind(const QVariantMap& message) {
    if (message.value("readByOthers").toBool()) return QStringLiteral("read");
    const QString state = message.value("state").toString();
    if (state == QLatin1String("pending")) return QStringLiteral("pending");
    if (state == QLatin1String("retired")) return QStringLiteral("retired");
    if (state == QLatin1String("stored") || state == QLatin1String("p2p")) {
        return QStringLiteral("sent");
    }
    return QStringLiteral("unconfirmed");
}

std::vector<ChatMessageModel::Row> ChatMessageModel::buildRows(const QString& ownDeviceId,
                                                               const QVariantList& messages) const {
    std::vector<Row> rows;
    rows.reserve(size_t(messages.size()));
    QHash<QString, int> byId;
    for (const QVariant& value : messages) {
        QVariantMap message = value.toMap();
        const QString id = message.value("messageId").toString();
        // A message without an id, or a second one with the same id, cannot be told apart from
        // its twin by key; the first one stands.
        if (id.isEmpty() || byId.contains(id)) continue;
        byId.insert(id, int(rows.size()));
        Row row;
        row.messageId = id;
        row.own = !ownDeviceId.isEmpty() && message.value("senderId").toString() == ownDeviceId;
        row.message = std::move(message);
        rows.push_back(std::move(row));
    }
    for (Row& row : rows) {
        const QString replyTo = row.message.value("replyTo").toString();
        if (replyTo.isEmpty()) continue;
        const auto found = byId.constFind(replyTo);
        if (found == byId.constEnd()) continue;
        const QVariantMap& quoted = rows[size_t(*found)].message;
        // Only a quote of the same group counts (the group id when the engine names it).
        if (quoted.value("groupId").toString() != row.message.value("groupId").toString()) {
            continue;
        }
        row.replyFound = true;
        row.replySender = displayId(quoted.value("sender").toString());
        row.replyAliasExpired = quoted.value("aliasExpired").toBool();
        row.replyText = quoted.value("text").toString();
        row.replyIsVoice = quoted.value("voiceDurationMs").toLongLong() > 0;
    }
    return rows;
}

void ChatMessageModel::setMessages(const QString& storageId, const QString& ownDeviceId,
                                   const QVariantList& messages) {
    const int countBefore = count();
    const QString lastBefore = lastMessageId();
    std::vector<Row> next =
        storageId.isEmpty() ? std::vector<Row>() : buildRows(ownDeviceId, messages);

    // Another group: none of the old rows is kept (their keys differ).
    if (storageId != storageId_ && !rows_.empty()) {
        beginRemoveRows({}, 0, count() - 1);
        rows_.clear();
        endRemoveRows();
    }
    // Announced before the new group's rows arrive, so that what belonged to the old group's
    // rows can be dropped before the new ones are built.
    if (storageId != storageId_) {
        storageId_ = storageId;
        emit storageIdChanged();
    }

    // 1. Remove the rows whose message is gone, in runs from the back.
    QSet<QString> nextIds;
    for (const Row& row : next) nextIds.insert(row.messageId);
    for (int end = count() - 1; end >= 0;) {
        if (nextIds.contains(rows_[size_t(end)].messageId)) {
            --end;
            continue;
        }
        int first = end;
        while (first > 0 && !nextIds.contains(rows_[size_t(first - 1)].messageId)) --first;
        beginRemoveRows({}, first, end);
        rows_.erase(rows_.begin() + first, rows_.begin() + end + 1);
        endRemoveRows();
        end = first - 1;
    }

    // 2. Put the kept rows into their new order with as few moves as it takes.
    reorder(next);

    // 3. Walk the new order: new messages are inserted in runs; a kept row whose content changed
    // is announced. (A row found further down would move up; the reordering leaves none.)
    QSet<QString> present;
    for (const Row& row : rows_) present.insert(row.messageId);
    for (int i = 0; i < int(next.size());) {
        const Row& wanted = next[size_t(i)];
        if (!present.contains(wanted.messageId)) {
            int last = i;
            while (last + 1 < int(next.size()) &&
                   !present.contains(next[size_t(last) + 1].messageId)) {
                ++last;
            }
            beginInsertRows({}, i, last);
            rows_.insert(rows_.begin() + i, next.begin() + i, next.begin() + last + 1);
            endInsertRows();
            i = last + 1;
            continue;
        }
        if (rows_[size_t(i)].messageId != wanted.messageId) {
            auto it = std::find_if(rows_.begin() + i + 1, rows_.end(), [&](const Row& row) {
                return row.messageId == wanted.messageId;
            });
            const int from = int(it - rows_.begin());
            beginMoveRows({}, from, from, {}, i);
            Row moved = std::move(*it);
            rows_.erase(it);
            rows_.insert(rows_.begin() + i, std::move(moved));
            endMoveRows();
        }
        if (!(rows_[size_t(i)] == wanted)) {
            rows_[size_t(i)] = wanted;
            const QModelIndex changed = index(i);
            emit dataChanged(changed, changed);
        }
        ++i;
    }

    if (count() != countBefore || lastMessageId() != lastBefore) emit countChanged();
}

void ChatMessageModel::reorder(const std::vector<Row>& next) {
    QHash<QString, int> target;
    for (size_t i = 0; i < next.size(); ++i) target.insert(next[i].messageId, int(i));
    // The kept rows' places in the new order; every row of rows_ is in `next` by now.
    std::vector<int> place;
    place.reserve(rows_.size());
    for (const Row& row : rows_) place.push_back(target.value(row.messageId));
    if (std::is_sorted(place.begin(), place.end())) return;

    // The longest run of rows already in order stays; every other row moves.
    std::vector<int> tails;  // index into place of the smallest tail of each run length
    std::vector<int> before(place.size(), -1);
    for (int i = 0; i < int(place.size()); ++i) {
        auto it = std::lower_bound(tails.begin(), tails.end(), place[size_t(i)],
                                   [&](int k, int value) { return place[size_t(k)] < value; });
        if (it != tails.begin()) before[size_t(i)] = *(it - 1);
        if (it == tails.end()) {
            tails.push_back(i);
        } else {
            *it = i;
        }
    }
    QSet<QString> staying;
    for (int k = tails.back(); k >= 0; k = before[size_t(k)]) {
        staying.insert(rows_[size_t(k)].messageId);
    }

    // In the new order, each moving row goes right after the kept row that precedes it there.
    QString previous;
    for (const Row& wanted : next) {
        const int from = rowOf(wanted.messageId);
        if (from < 0) continue;  // a new message, inserted later
        if (!staying.contains(wanted.messageId)) {
            const int to = previous.isEmpty() ? 0 : rowOf(previous) + 1;
            if (to != from && to != from + 1) {
                beginMoveRows({}, from, from, {}, to);
                Row moved = std::move(rows_[size_t(from)]);
                rows_.erase(rows_.begin() + from);
                rows_.insert(rows_.begin() + (to > from ? to - 1 : to), std::move(moved));
                endMoveRows();
            }
        }
        previous = wanted.messageId;
    }
}

int ChatMessageModel::rowOf(const QString& messageId) const {
    for (size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].messageId == messageId) return int(i);
    }
    return -1;
}

QString ChatMessageModel::messageIdAt(int row) const {
    return row >= 0 && row < count() ? rows_[size_t(row)].messageId : QString();
}

QVariantMap ChatMessageModel::get(int row) const {
    QVariantMap values;
    if (row < 0 || row >= count()) return values;
    const QHash<int, QByteArray> names = roleNames();
    for (auto it = names.constBegin(); it != names.constEnd(); ++it) {
        values.insert(QString::fromLatin1(it.value()), roleValue(rows_[size_t(row)], it.key()));
    }
    return values;
}

QVariantMap ChatMessageModel::message(const QString& messageId) const {
    return messageId.isEmpty() ? QVariantMap() : get(rowOf(messageId));
}

int ChatMessageModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant ChatMessageModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.parent().isValid() || index.row() >= count()) return {};
    return roleValue(rows_[size_t(index.row())], role);
}

QVariant ChatMessageModel::roleValue(const Row& row, int role) const {
    const QVariantMap& m = row.message;
    switch (role) {
        case Qt::DisplayRole:
        case TextRole:
            return m.value("text").toString();
        case KeyRole:
            return key(storageId_, row.messageId);
        case MessageIdRole:
            return row.messageId;
        case GroupIdRole:
            return m.value("groupId").toString();
        case SenderIdRole:
            return m.value("senderId").toString();
        case SenderRole:
            return m.value("sender").toString();
        case SenderDisplayRole:
            return displayId(m.value("sender").toString());
        case AliasExpiredRole:
            return m.value("aliasExpired").toBool();
        case CreatedAtRole:
            return m.value("createdAt").toLongLong();
        case TimeRole:
            return clockTime(m.value("createdAt").toLongLong());
        case StateRole:
            return m.value("state").toString();
        case RetiredRole:
            return m.value("state").toString() == QLatin1String("retired");
        case DeliveryRole:
            return deliveryKind(m);
        case ReadByOthersRole:
            return m.value("readByOthers").toBool();
        case OwnRole:
            return row.own;
        case ReplyToRole:
            return m.value("replyTo").toString();
        case ReplyFoundRole:
            return row.replyFound;
        case ReplySenderDisplayRole:
            return row.replySender;
        case ReplyAliasExpiredRole:
            return row.replyAliasExpired;
        case ReplyTextRole:
            return row.replyText;
        case ReplyIsVoiceRole:
            return row.replyIsVoice;
        case ReactionsRole:
            return m.value("reactions").toList();
        case ReactionCountRole: {
            int total = 0;
            for (const QVariant& reaction : m.value("reactions").toList()) {
                total += reaction.toMap().value("count").toInt();
            }
            return total;
        }
        case ReactionsSummaryRole: {
            QStringList parts;
            for (const QVariant& value : m.value("reactions").toList()) {
                const QVariantMap reaction = value.toMap();
                parts.append(reaction.value("emoji").toString() + QLatin1Char(' ') +
                             QString::number(reaction.value("count").toInt()));
            }
            return parts.join(QStringLiteral(" · "));
        }
        case VoiceDurationMsRole:
            return m.value("voiceDurationMs").toLongLong();
        case IsVoiceRole:
            return m.value("voiceDurationMs").toLongLong() > 0;
        default:
            return {};
    }
}

QHash<int, QByteArray> ChatMessageModel::roleNames() const {
    return {
        {KeyRole, "key"},
        {MessageIdRole, "messageId"},
        {GroupIdRole, "groupId"},
        {SenderIdRole, "senderId"},
        {SenderRole, "sender"},
        {SenderDisplayRole, "senderDisplay"},
        {AliasExpiredRole, "aliasExpired"},
        {TextRole, "text"},
        {CreatedAtRole, "createdAt"},
        {TimeRole, "time"},
        {StateRole, "state"},
        {RetiredRole, "retired"},
        {DeliveryRole, "delivery"},
        {ReadByOthersRole, "readByOthers"},
        {OwnRole, "own"},
        {ReplyToRole, "replyTo"},
        {ReplyFoundRole, "replyFound"},
        {ReplySenderDisplayRole, "replySenderDisplay"},
        {ReplyAliasExpiredRole, "replyAliasExpired"},
        {ReplyTextRole, "replyText"},
        {ReplyIsVoiceRole, "replyIsVoice"},
        {ReactionsRole, "reactions"},
        {ReactionCountRole, "reactionCount"},
        {ReactionsSummaryRole, "reactionsSummary"},
        {VoiceDurationMsRole, "voiceDurationMs"},
        {IsVoiceRole, "isVoice"},
    };
}

}  // namespace lumavine
