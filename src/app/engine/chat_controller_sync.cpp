// Synchronisation and incoming messages: the open group's sync (one run per network generation and
// group, one more run when asked again meanwhile), the page loop that checks every envelope against
// the group's members, signatures and epoch keys before the page and its cursor are stored, the
// acknowledgement, envelopes that peers send directly, and the open group's message list.
#include <algorithm>
#include <chrono>

#include "app/async/detached.h"
#include "app/core/errors.h"
#include "app/core/reaction_emoji.h"
#include "app/core/reaction_folding.h"
#include "app/engine/chat_controller.h"
#include "app/engine/page_reading.h"

namespace lumavine {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kSeenP2pLimit = 2000;
constexpr int kPageSize = 100;

// Sender device id → signing public key: the group's stored members and this device.
using SenderTable = std::map<std::string, std::string, std::less<>>;

SenderTable senderTable(LocalStore& store, const Group& group, const Identity& own) {
    SenderTable table;
    for (const Member& member : store.members(group)) table[member.deviceId] = member.publicKey;
    table[own.deviceId()] = own.publicKey();
    return table;
}

// The result of `step`, or none when it fails.
template <typename Step>
auto unlessFailed(Step&& step) -> std::optional<decltype(step())> {
    try {
        return step();
    } catch (...) {
        return std::nullopt;
    }
}

// Runs a step whose failure changes nothing else; the failure is logged for diagnostics.
template <typename Step>
void ignoringFailure(const char* what, Step&& step) {
    try {
        step();
    } catch (const std::exception& e) {
        qCDebug(lcEngine) << what << "failed:" << e.what();
    } catch (...) {
        qCDebug(lcEngine) << what << "failed";
    }
}

// Runs a step of a service the engine owns while holding the engine, so that the step's service
// is there when the step resumes.
QCoro::Task<void> keepingEngine(std::shared_ptr<ChatController> engine, QCoro::Task<void> step) {
    co_await std::move(step);
    engine.reset();
}

std::optional<std::int64_t> integerField(const Json& map, const char* key) {
    const Json* value = jsonField(map, key);
    return value ? jsonInteger(*value) : std::nullopt;
}

}  // namespace

bool ChatController::_isContentPayload(const Json& payload) {
    return isContentPayload(payload);
}

QCoro::Task<void> ChatController::syncActive() {
    auto self = shared_from_this();
    if (!activeGroup_ || isGroupLeft(*activeGroup_) || !_api || !_networkAllowed || _disposed ||
        !participationAllowed()) {
        co_return;
    }
    co_await _syncForGroup(*activeGroup_);
}

SharedTask<void> ChatController::_syncForGroup(const Group& group, std::optional<int> pageLimit) {
    auto self = shared_from_this();
    const std::string key = std::to_string(_networkGeneration) + ":" + group.storageId();
    // A request while this key runs marks it; the rerun handler set up by the constructor then
    // schedules one more sync of the open group.
    return _syncs.run(key, [self, group, pageLimit] { return self->_syncGroup(group, pageLimit); });
}

void ChatController::_scheduleSync() {
    const int generation = _networkGeneration;
    _syncTimer = clock_.startTimer(250ms, [this, generation] {
        if (_disposed || generation != _networkGeneration) return;
        startDetached(_runScheduledSync(generation), "scheduled sync");
    });
}

QCoro::Task<void> ChatController::_runScheduledSync(int generation) {
    auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        co_await syncActive();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || _disposed || generation != _networkGeneration || isSilent(failure)) co_return;
    online_ = false;
    error_ = friendly(failure);
    _scheduleOutboxRetry();
    changed();
}

void ChatController::_cancelSyncTimer() {
    _syncTimer.cancel();
}

QCoro::Task<void> ChatController::_syncGroup(Group group, std::optional<int> pageLimit) {
    auto self = shared_from_this();
    const ApiPtr client = _api;
    const int generation = _networkGeneration;
    Group current = group;
    _checkClient(client, current, generation);
    const std::string id = current.storageId();
    const std::string ownId = identity_->deviceId();
    const std::int64_t startCursor = store_.cursor(current);
    // What this engine has not seen acknowledged counts as acknowledged when it first syncs the
    // group, and so does a cursor that went back (the group's history was stored again).
    if (auto [known, added] = _acknowledged.try_emplace(id, startCursor);
        known->second > startCursor) {
        known->second = startCursor;
    }
    const std::int64_t baseline = _notifyBaseline.try_emplace(id, current.lastSeq).first->second;
    SenderTable senders = senderTable(store_, current, *identity_);
    // A relay that always has more must not keep the sync running.
    const int pageBound =
        pageLimit ? std::clamp(*pageLimit, 1, kSyncPagesPerRun) : kSyncPagesPerRun;
    // Each unknown sender refreshes the members once per run.
    std::set<std::string> refreshedFor;
    // Each epoch's key, with the print that the opened-message cache records.
    struct EpochKey {
        std::optional<SecretBytes> key;
        std::string print;
    };
    std::map<std::int64_t, EpochKey> keys;

    std::int64_t cursor = startCursor;
    int pages = 0;
    // The run stopped at its bound while the relay had more: one more run follows.
    bool backlogLeft = false;
    while (_networkAllowed) {
        _checkClient(client, current, generation);
        const std::string path = ApiClient::groupPath(current.groupId, "/messages") +
                                 "?after=" + std::to_string(cursor) +
                                 "&limit=" + std::to_string(kPageSize);
        const Json reply = co_await client->request("GET", path);
        _checkClient(client, current, generation);
        pages += 1;

        // The cursor is checked first: nothing of a page with a bad cursor is stored.
        const PageHeader header = readPageHeader(reply, cursor);
        const std::int64_t next = header.next;
        const bool hasMore = header.hasMore;

        const std::int64_t historySince = std::max(current.historySince, header.historySince);
        const std::int64_t joinedAt = std::max(current.joinedAt, header.joinedAt);
        if (historySince > current.historySince || joinedAt > current.joinedAt) {
            current = current.copyWith(joinedAt, historySince);
            store_.saveGroup(current);
            _checkClient(client, current, generation);
            _reloadGroups();
            _checkClient(client, current, generation);
            current = _currentGroup(current);
            if (activeGroup_ && activeGroup_->storageId() == id) activeGroup_ = current;
        }

        const std::vector<Json> entries = pageEntries(reply, current.historySince);
        // What the entries need before they are read: the members, refreshed once per run for
        // each unknown sender, and the keys of their epochs.
        for (const Json& entry : entries) {
            const std::optional<Envelope> envelope =
                unlessFailed([&] { return Envelope::fromJson(entry); });
            if (!envelope || senders.contains(envelope->senderId) ||
                !refreshedFor.insert(envelope->senderId).second) {
                continue;
            }
            co_await _refreshMembers(current, client);
            _checkClient(client, current, generation);
            current = _currentGroup(current);
            senders = senderTable(store_, current, *identity_);
            keys.clear();  // the refresh may have fetched a key
        }
        for (const Json& entry : entries) {
            const std::optional<Envelope> envelope =
                unlessFailed([&] { return Envelope::fromJson(entry); });
            if (!envelope || !senders.contains(envelope->senderId) ||
                keys.contains(envelope->keyEpoch)) {
                continue;
            }
            std::optional<SecretBytes> key = co_await store_.groupKey(current, envelope->keyEpoch);
            _checkClient(client, current, generation);
            std::string print = key ? crypto_.hash(key->view()) : std::string();
            keys.emplace(envelope->keyEpoch, EpochKey{std::move(key), std::move(print)});
        }
        PageLookups lookups;
        lookups.groupId = current.groupId;
        lookups.ownId = ownId;
        lookups.baseline = baseline;
        lookups.senderKey = [&senders](std::string_view senderId) -> std::optional<std::string> {
            const auto sender = senders.find(senderId);
            if (sender == senders.end()) return std::nullopt;
            return sender->second;
        };
        lookups.groupKey = [&keys](std::int64_t epoch) -> const SecretBytes* {
            const auto known = keys.find(epoch);
            return known != keys.end() && known->second.key ? &*known->second.key : nullptr;
        };
        PageOutcome outcome = classifyEntries(entries, lookups, crypto_);
        _messageOpenings += outcome.decryptions;
        const std::set<std::string>& invalid = outcome.invalid;
        const std::set<std::string>& locked = outcome.locked;
        const std::vector<VoiceAttachment>& ownVoices = outcome.ownVoices;

        _checkClient(client, current, generation);
        const PageIngestResult ingested =
            store_.ingestPage(current, entries, next, invalid, locked);
        // Own clips that came back stored move to the cache; their failures are only logged.
        for (const VoiceAttachment& voice : ownVoices) {
            startDetached(keepingEngine(self, media_.markMessageStored(current, voice)),
                          "marking a sent voice clip");
        }
        _checkClient(client, current, generation);
        // New are the opened messages of others that the store had no record of and has kept (it
        // leaves out an entry whose sequence number belongs to another message).
        const std::set<std::string> added(ingested.added.begin(), ingested.added.end());
        for (const std::string& messageId : outcome.fresh) {
            if (added.contains(messageId)) _notifyNewMessage(current, messageId);
        }
        for (OpenedEntry& entry : outcome.opened) {
            std::string print = keys.at(entry.envelope.keyEpoch).print;
            _keepOpened(current, std::move(entry.envelope), std::move(entry.payload),
                        std::move(entry.senderKey), std::move(print));
        }
        if (ingested.changed > 0) {
            error_ = "发现 " + std::to_string(ingested.changed) +
                     " 条冲突消息，已以验证通过的云端暂存副本为准";
        }
        cursor = next;
        if (!hasMore) break;
        if (pages >= pageBound) {
            backlogLeft = pages >= kSyncPagesPerRun;
            break;
        }
    }

    // Quarantined messages are stored rows: entries the store left out (no text id, no whole
    // sequence number) are not kept anywhere and do not hold the acknowledgement back.
    // A cursor that a cut run stored without acknowledging it (the relay went away, the network
    // changed) is acknowledged by the next run, with or without news; the relay's only moves on.
    const std::int64_t quarantined = store_.quarantinedCount(current);
    _checkClient(client, current, generation);
    if (cursor > _acknowledged[id] && quarantined == 0) {
        const Json body{{"seq", cursor}};
        co_await client->request("POST", ApiClient::groupPath(current.groupId, "/ack"), body);
        _acknowledged[id] = cursor;
        _checkClient(client, current, generation);
    }
    _checkClient(client, current, generation);
    if (quarantined > 0) {
        error_ = std::to_string(quarantined) + " 条消息未通过验证，已隔离；其他消息仍正常同步";
    }
    online_ = true;
    if (activeGroup_ && activeGroup_->storageId() == id) co_await _loadMessages(current);
    changed();
    // The bound keeps a relay that always has more from holding the sync for ever; a long backlog
    // goes on in one more run as soon as this one has ended, without waiting for the next poll.
    // Asking for the sync while it runs marks it for that run.
    if (backlogLeft && !_disposed && _current(client, generation)) _syncForGroup(current);
}

QCoro::Task<void> ChatController::_receiveP2p(Group group, Envelope envelope) {
    auto self = shared_from_this();
    if (!canSendToGroup(group) || envelope.keyEpoch != group.keyEpoch ||
        _seenP2pIds.contains(envelope.messageId)) {
        co_return;
    }
    const int generation = _networkGeneration;
    const std::string id = group.storageId();
    // `members` are the open group's verified members.
    if (!activeGroup_ || activeGroup_->storageId() != id) co_return;
    const auto sender = members_.find(envelope.senderId);
    if (sender == members_.end()) co_return;
    const std::string senderKey = sender->second.publicKey;
    const std::optional<SecretBytes> key = co_await store_.groupKey(group);
    if (!key) co_return;
    // An envelope that does not open is not stored; the relay copy is checked by the next sync.
    _messageOpenings += 1;
    std::optional<Json> payload = unlessFailed(
        [&] { return crypto_.decrypt(envelope, key->view(), senderKey, group.groupId); });
    if (!payload) co_return;
    if (_disposed || generation != _networkGeneration || !canSendToGroup(group)) co_return;
    const bool isNew = !store_.messageRecord(group, envelope.messageId);
    const std::optional<std::int64_t> createdAt = integerField(*payload, "createdAt");
    const std::int64_t historySince = _currentGroup(group).historySince;
    if (historySince > 0 && (!createdAt || *createdAt < historySince)) co_return;
    _seenP2pIds.insert(envelope.messageId);
    _seenP2pIds.dropOldestBeyond(kSeenP2pLimit);
    store_.saveP2p(group, envelope);
    if (isNew && envelope.senderId != identity_->deviceId() && _isContentPayload(*payload) &&
        createdAt && *createdAt >= _startedAtMs) {
        _notifyNewMessage(group, envelope.messageId);
    }
    _keepOpened(group, envelope, std::move(*payload), senderKey, crypto_.hash(key->view()));
    if (activeGroup_ && activeGroup_->storageId() == id) {
        co_await _loadMessages(group);
        changed();
    }
}

void ChatController::_notifyNewMessage(const Group& group, const std::string& messageId) {
    if (_disposed || isGroupLeft(group)) return;
    const std::string id = group.storageId();
    const bool visible = _chatIsVisible(id);
    if (!visible) _unreadGroupIds.insert(group.groupId);
    const std::weak_ptr<ChatController> weak = weak_from_this();
    auto stillWanted = [weak, group, id] {
        const auto self = weak.lock();
        return self && !self->_disposed && group.server == self->server_ &&
               !self->isGroupLeft(group) && !self->_chatIsVisible(id);
    };
    ignoringFailure("a message notification", [&] {
        notifications_->notifyIncoming(id, messageId, !visible, std::move(stillWanted));
    });
}

void ChatController::_keepOpened(const Group& group, Envelope envelope, Json payload,
                                 std::string senderKey, std::string keyPrint) {
    const std::string id = group.storageId();
    if (isGroupLeft(group)) return;
    if (_openedGroup != id) {
        // The cache serves the open group only.
        if (!activeGroup_ || activeGroup_->storageId() != id) return;
        _opened.clear();
        _openedGroup = id;
    }
    std::string messageId = envelope.messageId;
    std::string text = LocalStore::envelopeText(envelope);
    _opened.insert_or_assign(std::move(messageId),
                             std::make_shared<const OpenedMessage>(
                                 std::move(text), std::move(senderKey), std::move(keyPrint),
                                 std::move(envelope), std::move(payload)));
}

QCoro::Task<void> ChatController::_loadMessages(Group group) {
    auto self = shared_from_this();
    const std::string id = group.storageId();
    if (_disposed || !activeGroup_ || activeGroup_->storageId() != id) co_return;
    const int open = _openGeneration;
    const std::uint64_t load = ++_loadGeneration;
    const auto stillOpen = [this, open, load, &id] {
        return !_disposed && open == _openGeneration && load == _loadGeneration && activeGroup_ &&
               activeGroup_->storageId() == id;
    };
    const std::string ownId = identity_->deviceId();
    const SenderTable senders = senderTable(store_, group, *identity_);
    const std::vector<MessageRow> rows = store_.messages(group);
    // The cache serves one group: ids are chosen by senders and mean nothing across groups.
    if (_openedGroup != id) {
        _opened.clear();
        _openedGroup = id;
    }

    struct EpochKey {
        std::optional<SecretBytes> key;
        std::string print;
    };
    std::map<std::int64_t, EpochKey> keys;
    std::unordered_map<std::string, std::shared_ptr<const OpenedMessage>> opened;
    opened.reserve(rows.size());
    struct Content {
        const MessageRow* row;
        const OpenedMessage* message;
    };
    std::vector<Content> contents;
    contents.reserve(rows.size());
    std::vector<ReactionEvent> reactions;
    // Message id → devices that sent a receipt for it.
    std::map<std::string, std::set<std::string>> readers;
    std::set<std::string> ownRead;

    for (const MessageRow& row : rows) {
        // A row whose text is the one opened before needs no parsing.
        std::shared_ptr<const OpenedMessage> cached;
        if (const auto known = _opened.find(row.messageId);
            known != _opened.end() && known->second->envelopeText == row.envelope) {
            cached = known->second;
        }
        // Unreadable as stored: handled below like an envelope that does not open.
        std::optional<Envelope> parsed;
        if (!cached) {
            parsed = unlessFailed([&] { return Envelope::fromJson(parseJson(row.envelope)); });
        }
        const Envelope* envelope = cached ? &cached->envelope : parsed ? &*parsed : nullptr;
        const std::string* senderKey = nullptr;
        const EpochKey* epochKey = nullptr;
        if (envelope) {
            const auto sender = senders.find(envelope->senderId);
            if (sender == senders.end()) continue;
            senderKey = &sender->second;
            auto known = keys.find(envelope->keyEpoch);
            if (known == keys.end()) {
                const std::int64_t epoch = envelope->keyEpoch;
                std::optional<SecretBytes> key = co_await store_.groupKey(group, epoch);
                if (!stillOpen()) co_return;
                std::string print = key ? crypto_.hash(key->view()) : std::string();
                known = keys.emplace(epoch, EpochKey{std::move(key), std::move(print)}).first;
            }
            // "locked" messages stay hidden until their key arrives.
            if (!known->second.key) continue;
            epochKey = &known->second;
        }

        std::shared_ptr<const OpenedMessage> opening;
        if (cached && cached->senderKey == *senderKey && cached->keyPrint == epochKey->print) {
            opening = std::move(cached);
        } else {
            std::optional<Json> payload;
            if (envelope) {
                _messageOpenings += 1;
                payload = unlessFailed([&] {
                    return crypto_.decrypt(*envelope, epochKey->key->view(), *senderKey,
                                           group.groupId);
                });
            }
            if (!payload) {
                if (!stillOpen()) co_return;
                store_.quarantine(group, row.messageId);
                continue;
            }
            opening = std::make_shared<const OpenedMessage>(
                row.envelope, *senderKey, epochKey->print, *envelope, std::move(*payload));
        }
        const OpenedMessage& message = *opening;
        opened.insert_or_assign(row.messageId, std::move(opening));

        const Json& payload = message.payload;
        if (ReadReceiptEvent::isPayload(payload)) {
            const ReadReceiptEvent receipt =
                ReadReceiptEvent::fromPayload(message.envelope, payload);
            for (const std::string& target : receipt.messageIds) {
                readers[target].insert(message.envelope.senderId);
                if (message.envelope.senderId == ownId) ownRead.insert(target);
            }
        } else if (jsonText(payload, "type") == "reaction") {
            reactions.push_back(ReactionEvent::fromPayload(message.envelope, payload));
        } else {
            contents.push_back({&row, &message});
        }
    }

    const FoldedReactions folded = foldReactions(reactions);
    std::vector<ChatMessage> list;
    list.reserve(contents.size());
    for (const Content& content : contents) {
        const Envelope& envelope = content.message->envelope;
        const Json& payload = content.message->payload;
        ChatMessage message;
        message.envelope = envelope;
        const bool isVoice = jsonText(payload, "type") == "voice";
        if (isVoice) {
            message.voice = VoiceAttachment::fromJson(payload.at("voice"));
        } else {
            message.text = jsonText(payload, "text").value_or("");
        }
        message.senderName = jsonText(payload, "senderName");
        if (const Json* reply = jsonField(payload, "replyTo")) {
            message.replyToMessageId = jsonText(*reply, "messageId");
        }
        message.aliasExpired =
            ChatMessage::isAliasExpired(envelope, message.senderName, ownId, displayName_);
        message.createdAt = integerField(payload, "createdAt").value_or(0);
        message.state = content.row->state == "locked" ? "stored" : content.row->state;
        if (const auto r = readers.find(envelope.messageId); r != readers.end()) {
            message.readByOthers =
                std::any_of(r->second.begin(), r->second.end(),
                            [&](const std::string& device) { return device != envelope.senderId; });
        }
        const auto target = folded.find(envelope.messageId);
        message.reactions =
            summarizeReactions(target != folded.end() ? &target->second : nullptr, ownId);
        list.push_back(std::move(message));
    }

    const std::int64_t count = store_.quarantinedCount(group);
    if (!stillOpen()) co_return;
    messages_ = std::move(list);
    _receipts.setOwnRead(std::move(ownRead));
    quarantinedCount_ = count;
    if (isGroupLeft(group)) {
        _forgetOpened();
    } else {
        _opened = std::move(opened);
    }
    if (count > 0 && !_gate.block()) {
        error_ = std::to_string(count) + " 条消息未通过验证，已隔离；其他消息仍正常显示";
    }
}

}  // namespace lumavine
