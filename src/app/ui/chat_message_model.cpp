/*
 * Turns the engine's message list into model rows and announces only what differs. An engine
 * signal leads through follow() to setMessages(), which first tries applyWindow(): this finds the
 * changed stretch between an unchanged start and end and passes only that to apply(). When that
 * cannot work, the whole list is rebuilt and matched by message id. rows_, byId_ and source_ must
 * describe the same list after an update, because the next one is computed against them. byId_
 * also serves the lookup of quoted messages, and rowIndex_ is a cache of row numbers filled on
 * demand.
 */
#include "app/ui/chat_message_model.h"

#include <QSet>
#include <algorithm>
#include <utility>

#include "app/ui/display_format.h"

namespace lumavine {

namespace {

QString key(const QString& storageId, const QString& messageId) {
    return storageId + QLatin1Char(':') + messageId;
}

// The same message: the adapter hands an unchanged message over as the same shared map, which is
// told at once; anything else is compared by value.
bool sameMessage(const QVariant& a, const QVariant& b) {
    static const QMetaType mapType = QMetaType::fromType<QVariantMap>();
    // Both types are tested before the casts, since constData() is untyped and reading another
    // type as a map would be undefined behaviour.
    if (a.metaType() == mapType && b.metaType() == mapType &&
        static_cast<const QVariantMap*>(a.constData())
            ->isSharedWith(*static_cast<const QVariantMap*>(b.constData()))) {
        return true;
    }
    return a == b;
}

}  // namespace

ChatMessageModel::ChatMessageModel(QObject* parent) : QAbstractListModel(parent) {}

ChatMessageModel::~ChatMessageModel() = default;

void ChatMessageModel::setEngine(ChatEngineAdapter* engine) {
    if (engine_ == engine) return;
    for (const QMetaObject::Connection& connection : engineConnections_) disconnect(connection);
    engineConnections_.clear();
    engine_ = engine;
    if (engine_) {
        // The open group and the device are status; the messages have their own signal.
        for (auto signal :
             {&ChatEngineAdapter::statusChanged, &ChatEngineAdapter::messagesChanged}) {
            engineConnections_.push_back(connect(engine_, signal, this, [this] { follow(); }));
        }
    }
    follow();
    emit engineChanged();
}

// Reads everything anew on either signal. With the same list, group and device the difference is
// empty, so a mere status signal announces no row.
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
    // Being read outranks the state: a message with readByOthers set and state pending gives
    // "read". An unlisted or missing state falls through to "unconfirmed".
    if (message.value("readByOthers").toBool()) return QStringLiteral("read");
    const QString state = message.value("state").toString();
    if (state == QLatin1String("pending")) return QStringLiteral("pending");
    if (state == QLatin1String("retired")) return QStringLiteral("retired");
    if (state == QLatin1String("stored") || state == QLatin1String("p2p")) {
        return QStringLiteral("sent");
    }
    return QStringLiteral("unconfirmed");
}

ChatMessageModel::Row ChatMessageModel::makeRow(const QString& ownDeviceId,
                                                QVariantMap message) const {
    Row row;
    row.messageId = message.value("messageId").toString();
    row.replyTo = message.value("replyTo").toString();
    // Without the empty test, a message lacking a senderId would count as own while the device id
    // is unknown, because two empty strings are equal.
    row.own = !ownDeviceId.isEmpty() && message.value("senderId").toString() == ownDeviceId;
    row.message = std::move(message);
    return row;
}

// Clears the quote fields first, so a row resolved before loses a quote that is no longer found.
// byId_ must already hold the new list when this runs.
void ChatMessageModel::resolveReply(Row& row) const {
    row.replyFound = false;
    row.replySender.clear();
    row.replyAliasExpired = false;
    row.replyText.clear();
    row.replyIsVoice = false;
    if (row.replyTo.isEmpty()) return;
    const auto found = byId_.constFind(row.replyTo);
    if (found == byId_.constEnd()) return;
    const QVariantMap& quoted = *found;
    // Only a quote of the same group counts (the group id when the engine names it).
    if (quoted.value("groupId").toString() != row.message.value("groupId").toString()) return;
    row.replyFound = true;
    row.replySender = displayId(quoted.value("sender").toString());
    row.replyAliasExpired = quoted.value("aliasExpired").toBool();
    row.replyText = quoted.value("text").toString();
    row.replyIsVoice = quoted.value("voiceDurationMs").toLongLong() > 0;
}

void ChatMessageModel::setMessages(const QString& storageId, const QString& ownDeviceId,
                                   const QVariantList& messages) {
    const int countBefore = count();
    const QString lastBefore = lastMessageId();
    // applyWindow() gives up before it has changed any member, so the full path starts from an
    // untouched state.
    if (!applyWindow(storageId, ownDeviceId, messages)) {
        // The whole list: a message without an id, or a second one with the same id, cannot be
        // told apart from its twin by key; the first one stands.
        std::vector<Row> next;
        QHash<QString, QVariantMap> byId;
        if (!storageId.isEmpty()) {
            next.reserve(size_t(messages.size()));
            for (const QVariant& value : messages) {
                QVariantMap message = value.toMap();
                const QString id = message.value("messageId").toString();
                if (id.isEmpty() || byId.contains(id)) continue;
                byId.insert(id, message);
                next.push_back(makeRow(ownDeviceId, std::move(message)));
            }
        }
        byId_ = std::move(byId);
        // A pass of its own, because a reply may stand before the message it quotes, and byId_ has
        // to be complete first.
        for (Row& row : next) resolveReply(row);

        // Another group: none of the old rows is kept (their keys differ).
        if (storageId != storageId_ && !rows_.empty()) {
            beginRemoveRows({}, 0, count() - 1);
            rows_.clear();
            rowIndexValid_ = false;
            endRemoveRows();
        }
        // Announced before the new group's rows arrive, so that what belonged to the old group's
        // rows can be dropped before the new ones are built.
        if (storageId != storageId_) {
            // KeyRole builds its value from storageId_, so this may change only while there are no
            // rows; otherwise their keys would change unannounced.
            storageId_ = storageId;
            emit storageIdChanged();
        }
        apply(0, count(), next);
        source_ = storageId.isEmpty() ? QVariantList() : messages;
        // True when no message was skipped, so that index i in source_ is row i. Five messages
        // with one duplicate give four rows; 4 is not 5, and the next update takes the full path
        // again.
        aligned_ = qsizetype(rows_.size()) == source_.size();
        ownDeviceId_ = ownDeviceId;
    }
    // The last id is compared as well: when one message leaves and another arrives at the end, the
    // count stays at 10, say, but listeners still hear of the new last message.
    if (count() != countBefore || lastMessageId() != lastBefore) emit countChanged();
}

// Example: old a b c d, new a b x d. head is 2 and tail is 1, so the old window is row 2 alone; c
// is removed, x is inserted, and a, b and d keep their rows. Appending e instead gives head 4,
// tail 0 and an empty old window.
bool ChatMessageModel::applyWindow(const QString& storageId, const QString& ownDeviceId,
                                   const QVariantList& messages) {
    // Another device id can change the own flag of any row, and without alignment list positions
    // are not row numbers; both need the whole list.
    if (storageId.isEmpty() || storageId != storageId_ || ownDeviceId != ownDeviceId_ ||
        !aligned_) {
        return false;
    }
    // The unchanged start and end (the adapter hands unchanged messages over as the same maps, so
    // this is quick); only the messages between them are looked at.
    const qsizetype oldSize = source_.size();
    const qsizetype newSize = messages.size();
    const qsizetype shorter = std::min(oldSize, newSize);
    qsizetype head = 0;
    const QVariantList& before = source_;
    while (head < shorter && sameMessage(messages[head], before[head])) ++head;
    qsizetype tail = 0;
    // The limit keeps the two runs from overlapping. With old a and new a a, head is 1 and the
    // limit is 0; without it the same old a would count for the tail too, and oldEnd would be 0,
    // before first.
    while (tail < shorter - head &&
           sameMessage(messages[newSize - 1 - tail], before[oldSize - 1 - tail])) {
        ++tail;
    }
    const int first = int(head);
    const int oldEnd = int(oldSize - tail);

    QSet<QString> touched;  // ids of the messages that left, changed or came
    for (int i = first; i < oldEnd; ++i) touched.insert(rows_[size_t(i)].messageId);
    std::vector<Row> next;
    QHash<QString, QVariantMap> added;
    for (qsizetype i = head; i < newSize - tail; ++i) {
        QVariantMap message = messages[i].toMap();
        const QString id = message.value("messageId").toString();
        // A missing id, one that occurs twice in the window, or one that stands in the unchanged
        // part would have to be skipped, and that would break the match between list positions and
        // rows. Only locals have changed so far, so the full path can still take over.
        if (id.isEmpty() || added.contains(id) || (byId_.contains(id) && !touched.contains(id))) {
            return false;
        }
        added.insert(id, message);
        next.push_back(makeRow(ownDeviceId, std::move(message)));
    }
    // Old versions go out before new ones come in, so a changed message ends with its new map and
    // a deleted one with none. resolveReply() below depends on this being done.
    for (const QString& id : std::as_const(touched)) byId_.remove(id);
    for (auto it = added.cbegin(); it != added.cend(); ++it) {
        byId_.insert(it.key(), it.value());
        touched.insert(it.key());
    }
    for (Row& row : next) resolveReply(row);
    apply(first, oldEnd, next);
    // Each message of the window became exactly one row, so aligned_ stays true without being set
    // again.
    source_ = messages;

    // A row outside the window that quotes one of its messages shows the quote as it is now.
    const auto requote = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            Row& row = rows_[size_t(i)];
            if (row.replyTo.isEmpty() || !touched.contains(row.replyTo)) continue;
            Row quoted = row;
            resolveReply(quoted);
            if (quoted == row) continue;
            row = std::move(quoted);
            emit dataChanged(index(i), index(i));
        }
    };
    if (!touched.isEmpty()) {
        // The window's own rows were resolved before they were applied, which leaves the rows on
        // either side. With first 2 and three new rows, the second range starts at 5.
        requote(0, first);
        requote(first + int(next.size()), count());
    }
    return true;
}

// Turns the rows from first up to, but not including, end into next and leaves the others in
// place. The ids in next must be unique and must not occur outside the window; both callers ensure
// that beforehand.
void ChatMessageModel::apply(int first, int end, const std::vector<Row>& next) {
    // 1. Remove the rows whose message is gone, in runs from the back.
    QSet<QString> nextIds;
    for (const Row& row : next) nextIds.insert(row.messageId);
    // Going backwards keeps the numbers of the rows still to be checked valid. With rows 1, 2 and
    // 4 of five gone, row 4 goes first, then 1 and 2 as one run, and end falls from 5 to 4 to 2.
    for (int last = end - 1; last >= first;) {
        if (nextIds.contains(rows_[size_t(last)].messageId)) {
            --last;
            continue;
        }
        int from = last;
        while (from > first && !nextIds.contains(rows_[size_t(from - 1)].messageId)) --from;
        beginRemoveRows({}, from, last);
        rows_.erase(rows_.begin() + from, rows_.begin() + last + 1);
        // Marked stale before endRemoveRows(), whose signal may lead a listener straight to
        // rowOf().
        rowIndexValid_ = false;
        endRemoveRows();
        end -= last - from + 1;
        last = from - 1;
    }

    // 2. Put the kept rows into their new order with as few moves as it takes.
    reorder(first, end, next);

    // 3. Walk the new order: new messages are inserted in runs; a kept row whose content changed
    // is announced. (A row found further down would move up; the reordering leaves none.)
    QSet<QString> present;
    for (int i = first; i < end; ++i) present.insert(rows_[size_t(i)].messageId);
    for (int i = 0; i < int(next.size());) {
        const Row& wanted = next[size_t(i)];
        const int at = first + i;
        if (!present.contains(wanted.messageId)) {
            int last = i;
            while (last + 1 < int(next.size()) &&
                   !present.contains(next[size_t(last) + 1].messageId)) {
                ++last;
            }
            beginInsertRows({}, at, first + last);
            // Tested before the insertion, while count() is still the old size. Rows added at the
            // end shift no others, so a valid index is simply extended; any other insertion makes
            // it stale.
            const bool append = at == count();
            rows_.insert(rows_.begin() + at, next.begin() + i, next.begin() + last + 1);
            if (append && rowIndexValid_) {
                for (int row = at; row <= first + last; ++row) {
                    rowIndex_.insert(rows_[size_t(row)].messageId, row);
                }
            } else {
                rowIndexValid_ = false;
            }
            endInsertRows();
            i = last + 1;
            continue;
        }
        if (rows_[size_t(at)].messageId != wanted.messageId) {
            auto it = std::find_if(rows_.begin() + at + 1, rows_.end(), [&](const Row& row) {
                return row.messageId == wanted.messageId;
            });
            const int from = int(it - rows_.begin());
            beginMoveRows({}, from, from, {}, at);
            Row moved = std::move(*it);
            rows_.erase(it);
            rows_.insert(rows_.begin() + at, std::move(moved));
            rowIndexValid_ = false;
            endMoveRows();
        }
        if (!(rows_[size_t(at)] == wanted)) {
            rows_[size_t(at)] = wanted;
            const QModelIndex changed = index(at);
            emit dataChanged(changed, changed);
        }
        ++i;
    }
}

// Finds the longest rising run among the kept rows' places in next. For rows a b c d and the new
// order d a b c the places are 1 2 3 0; the run is 1 2 3, so a, b and c stay and only d moves.
void ChatMessageModel::reorder(int first, int end, const std::vector<Row>& next) {
    QHash<QString, int> target;
    for (size_t i = 0; i < next.size(); ++i) target.insert(next[i].messageId, int(i));
    // The kept rows' places in the new order; every row of the window is in `next` by now.
    std::vector<int> place;
    place.reserve(size_t(end - first));
    for (int i = first; i < end; ++i) place.push_back(target.value(rows_[size_t(i)].messageId));
    // Also returns for an empty window, which tails.back() below depends on.
    if (std::is_sorted(place.begin(), place.end())) return;

    // The longest run of rows already in order stays; every other row moves.
    std::vector<int> tails;  // index into place of the smallest tail of each run length
    std::vector<int> before(place.size(), -1);
    for (int i = 0; i < int(place.size()); ++i) {
        // tails stays sorted by place, which the binary search needs. before links a row to its
        // predecessor in the run, so the run can be walked back from its end.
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
        staying.insert(rows_[size_t(first) + size_t(k)].messageId);
    }

    // The row of a message within the window, -1 when it is not there.
    const auto rowIn = [&](const QString& messageId) {
        for (int i = first; i < end; ++i) {
            if (rows_[size_t(i)].messageId == messageId) return i;
        }
        return -1;
    };
    // In the new order, each moving row goes right after the kept row that precedes it there.
    QString previous;
    for (const Row& wanted : next) {
        const int from = rowIn(wanted.messageId);
        if (from < 0) continue;  // a new message, inserted later
        if (!staying.contains(wanted.messageId)) {
            const int to = previous.isEmpty() ? first : rowIn(previous) + 1;
            // A row already in place is skipped: beginMoveRows() rejects a target at the moved row
            // or directly behind it.
            if (to != from && to != from + 1) {
                beginMoveRows({}, from, from, {}, to);
                Row moved = std::move(rows_[size_t(from)]);
                rows_.erase(rows_.begin() + from);
                // beginMoveRows() counts the target with the row still in the list, the vector
                // without it. Moving a behind b in a b c has from 0 and to 2; after the erase b c
                // is left and a goes in at 1, giving b a c.
                rows_.insert(rows_.begin() + (to > from ? to - 1 : to), std::move(moved));
                rowIndexValid_ = false;
                endMoveRows();
            }
        }
        previous = wanted.messageId;
    }
}

// The index is rebuilt at the first lookup after it went stale, so a series of moves and removals
// with no lookup between them costs one rebuild. An unknown id gives -1, which get() answers with
// an empty map.
int ChatMessageModel::rowOf(const QString& messageId) const {
    if (!rowIndexValid_) {
        rowIndex_.clear();
        rowIndex_.reserve(qsizetype(rows_.size()));
        for (size_t i = 0; i < rows_.size(); ++i) rowIndex_.insert(rows_[i].messageId, int(i));
        rowIndexValid_ = true;
    }
    return rowIndex_.value(messageId, -1);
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
    // An index kept from before a removal can point past the end; it gets an empty value instead
    // of a read outside rows_.
    if (!index.isValid() || index.parent().isValid() || index.row() >= count()) return {};
    return roleValue(rows_[size_t(index.row())], role);
}

// Most values are worked out from the message map at each request, while own and the reply fields
// were settled when the row was made or resolved. A key missing from the map yields empty text, 0,
// false or an empty list.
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
            return row.replyTo;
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
        // Adds up the counts: two emoji with counts 2 and 3 give 5, not 2.
        case ReactionCountRole: {
            int total = 0;
            for (const QVariant& reaction : m.value("reactions").toList()) {
                total += reaction.toMap().value("count").toInt();
            }
            return total;
        }
        // Keeps the order of the list; those two emoji give two parts joined by a middle dot, and
        // no reactions give an empty string.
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

// get() uses these names as its map keys too, so renaming one changes what QML must ask for in
// both places, with no compile error to show it.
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
