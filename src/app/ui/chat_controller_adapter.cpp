/*
 * Turns the chat engine's state into the QVariant maps that QML reads, and turns the screens'
 * operations into calls on the engine. State flows one way: the engine's stateChanged leads to
 * snapshot(), which fills in the default state and passes it to publish() in the base class.
 * Message maps go through MessageMaps, which is kept between snapshots so that unchanged messages
 * are not converted again. Operations flow the other way: perform() starts the coroutine run(),
 * which unpacks the arguments, calls the engine and converts its result. Failures leave run() as
 * exceptions held by the returned task.
 */
#include "app/ui/chat_controller_adapter.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>

#include "app/core/errors.h"
#include "app/engine/app_actions.h"
#include "app/engine/chat_controller.h"
#include "channels/channel_exception.h"

namespace lumavine {

namespace {

// A clip asked for that is not a message of the open group (the engine says the same).
constexpr const char* kVoiceNotShown = "语音不属于当前群或连接尚未配置";

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

// An absent reply target becomes an empty string, so QML can test replyTo without a null case.
// MessageMaps keeps these maps for as long as the message compares equal, so anything added here
// has to be derived from the message alone; a value taken from elsewhere would go stale.
QVariantMap messageMap(const ChatMessage& message) {
    QVariantList reactions;
    for (const ReactionSummary& reaction : message.reactions) {
        reactions.append(QVariantMap{
            {"emoji", text(reaction.emoji)}, {"count", reaction.count}, {"mine", reaction.mine}});
    }
    return {
        {"messageId", text(message.envelope.messageId)},
        {"senderId", text(message.envelope.senderId)},
        {"sender", text(message.temporarySenderId())},
        {"text", text(message.text)},
        {"createdAt", qint64(message.createdAt)},
        {"state", text(message.state)},
        {"replyTo", text(message.replyToMessageId.value_or(""))},
        {"readByOthers", message.readByOthers},
        {"aliasExpired", message.aliasExpired},
        {"groupId", text(message.envelope.groupId)},
        {"reactions", reactions},
        {"voiceDurationMs", message.voice ? qint64(message.voice->durationMs) : qint64(0)},
    };
}

// The listed or left group with `storageId`; ConnectionChanged (quiet) when it went meanwhile.
Group listedGroup(const ChatController& engine, const std::string& storageId) {
    // Current groups are searched before left ones, so a storage id present in both lists yields
    // the current group. The group is returned by value, because callers hand it to operations
    // that wait, and the engine's lists may change during the wait.
    for (const auto* list : {&engine.groups(), &engine.leftGroups()}) {
        for (const Group& group : *list) {
            if (group.storageId() == storageId) return group;
        }
    }
    throw ChatController::ConnectionChanged();
}

}  // namespace

// Constructor and destructor are defined here because the header only forward-declares
// ChatMessage, and a vector of it needs the complete type to be built or destroyed.
MessageMaps::MessageMaps() = default;

MessageMaps::~MessageMaps() = default;

// Compares the new list with messages_ from both ends and converts only the stretch between.
// messages_ and maps_ run in parallel: the map at index i belongs to the message at index i, and
// both have the same length on return. For three old messages and the same three plus a new one,
// head is 3 and tail 0, so only index 3 is converted. The returned reference is to the member,
// whose content the next call may replace.
const QVariantList& MessageMaps::update(const std::vector<ChatMessage>& messages) {
    // The unchanged start and end of the list keep their maps; what lies between is made anew.
    const std::size_t shorter = std::min(messages.size(), messages_.size());
    std::size_t head = 0;
    while (head < shorter && messages[head] == messages_[head]) ++head;
    std::size_t tail = 0;
    // The bound shorter - head keeps the equal end from overlapping the equal start. With old [A,
    // A] and new [A, A, A], head is already 2; an unbounded tail would also reach 2, putting
    // oldEnd at 0, before head, and the erase below would get a reversed range.
    while (tail < shorter - head &&
           messages[messages.size() - 1 - tail] == messages_[messages_.size() - 1 - tail]) {
        ++tail;
    }
    // head reaches both sizes only if the lists are equal, which includes two empty ones.
    // Returning maps_ untouched keeps its data shared with the snapshot before, so the comparison
    // in publish() is cheap.
    if (head == messages.size() && head == messages_.size()) return maps_;
    // Index in the old list where the equal end begins. For old [A, B, C] and new [A, X, C], head
    // and tail are both 1, so oldEnd is 2: the map of A comes from mid(0, 1), X is converted, and
    // the map of C comes from mid(2).
    const auto oldEnd = static_cast<qsizetype>(messages_.size() - tail);
    const auto first = static_cast<qsizetype>(head);
    QVariantList maps;
    maps.reserve(static_cast<qsizetype>(messages.size()));
    maps.append(maps_.mid(0, first));
    for (std::size_t i = head; i < messages.size() - tail; ++i)
        maps.append(messageMap(messages[i]));
    // The kept end is taken by its old position, since insertions or removals before it shift its
    // place in the new list. When tail is 0, oldEnd is the old size and this adds nothing.
    maps.append(maps_.mid(oldEnd));
    maps_ = std::move(maps);
    // messages_ is brought up to date in the same way: the old middle is erased, then the new
    // middle is inserted at head. The equal messages at both ends are not copied again from the
    // new list.
    messages_.erase(messages_.begin() + static_cast<std::ptrdiff_t>(head),
                    messages_.begin() + static_cast<std::ptrdiff_t>(oldEnd));
    messages_.insert(messages_.begin() + static_cast<std::ptrdiff_t>(head),
                     messages.begin() + static_cast<std::ptrdiff_t>(head),
                     messages.end() - static_cast<std::ptrdiff_t>(tail));
    return maps_;
}

// Publishes once before connecting, so the getters show the engine's state as soon as the adapter
// exists. The body uses the member engine_, as the parameter of that name has been moved from.
// Passing this as the context of the connection ends it with the adapter, so the lambda is not
// called on a destroyed object.
ChatControllerAdapter::ChatControllerAdapter(std::shared_ptr<ChatController> engine,
                                             std::shared_ptr<const AppActions> actions,
                                             QObject* parent)
    : ChatEngineAdapter(parent),
      engine_(std::move(engine)),
      actions_(std::move(actions)),
      maps_(std::make_unique<MessageMaps>()) {
    publish(snapshot(*engine_, maps_.get()));
    connect(engine_.get(), &ChatController::stateChanged, this,
            [this] { publish(snapshot(*engine_, maps_.get())); });
}

ChatControllerAdapter::~ChatControllerAdapter() = default;

// Takes the engine as well as the group because left and canSend are not fields of the group: the
// engine is asked for them. The map therefore describes the moment of the call and does not follow
// later changes.
QVariantMap ChatControllerAdapter::groupMap(const ChatController& engine, const Group& group) {
    return {
        {"groupId", text(group.groupId)},       {"server", text(group.server)},
        {"storageId", text(group.storageId())}, {"name", text(group.name)},
        {"ownerId", text(group.ownerId)},       {"createdAt", qint64(group.createdAt)},
        {"left", engine.isGroupLeft(group)},    {"canSend", engine.canSendToGroup(group)},
        {"keyEpoch", qint64(group.keyEpoch)},   {"rekeyRequired", group.rekeyRequired},
    };
}

QVariantMap ChatControllerAdapter::snapshot(ChatController& engine, MessageMaps* maps) {
    // Starting from the defaults gives each snapshot the full set of keys. The values set under a
    // condition below (migrationProgress, activeGroup, activeOnlineCount, participationBlock) stay
    // null when the engine has none, and go back to null once it no longer has one.
    QVariantMap s = defaultState();
    s["ready"] = engine.ready();
    s["server"] = text(engine.server());
    s["displayName"] = text(engine.displayName());
    // The engine may have no identity, in which case the device id is shown as an empty string.
    s["deviceId"] = engine.identity() ? text(engine.identity()->deviceId()) : QString();
    s["error"] = text(engine.error().value_or(""));
    s["online"] = engine.online();
    if (const auto& progress = engine.store().migrationProgress) {
        s["migrationProgress"] = QVariantMap{{"migrated", qint64(progress->migrated)},
                                             {"total", qint64(progress->total)},
                                             {"complete", progress->complete}};
    }
    QVariantList groups;
    for (const Group& group : engine.groups()) groups.append(groupMap(engine, group));
    s["groups"] = groups;
    QVariantList left;
    for (const Group& group : engine.leftGroups()) left.append(groupMap(engine, group));
    s["leftGroups"] = left;
    QStringList unread;
    for (const std::string& id : engine.unreadGroupIds()) unread.append(text(id));
    s["unreadGroupIds"] = unread;
    s["pendingOpenGroupId"] = text(engine.pendingOpenGroupId().value_or(""));
    s["pendingGroupLeaveCount"] = engine.pendingGroupLeaveCount();
    if (engine.activeGroup()) s["activeGroup"] = groupMap(engine, *engine.activeGroup());
    // With maps, unchanged messages keep the maps of the snapshot before; without, the whole list
    // is converted. Both branches give the same content in the same order.
    if (maps != nullptr) {
        s["messages"] = maps->update(engine.messages());
    } else {
        QVariantList messages;
        for (const ChatMessage& message : engine.messages()) messages.append(messageMap(message));
        s["messages"] = messages;
    }
    QVariantList members;
    for (const auto& [id, member] : engine.members()) {
        members.append(QVariantMap{{"deviceId", text(member.deviceId)},
                                   {"displayName", text(member.displayName)}});
    }
    s["members"] = members;
    const ConnectionReport& report = engine.connectionReport();
    // lastConnectMs stays null when the report holds no time, which QML can tell apart from a
    // measured 0.
    s["connectionReport"] =
        QVariantMap{{"signaling", report.signaling},
                    {"direct", report.direct},
                    {"relay", report.relay},
                    {"pending", report.pending},
                    {"lastConnectMs",
                     report.lastConnectMs ? QVariant(qint64(*report.lastConnectMs)) : QVariant()},
                    {"status", text(report.status)}};
    s["isOwner"] = engine.isOwner();
    s["quarantinedCount"] = qint64(engine.quarantinedCount());
    s["leavingGroup"] = engine.isLeavingGroup();
    // Left at null when the engine has no count, so that an unknown number is not shown as 0
    // members online.
    if (const std::optional<int> count = engine.activeOnlineCount()) {
        s["activeOnlineCount"] = *count;
    }
    s["participationAllowed"] = engine.participationAllowed();
    if (const UpgradeRequiredException* block = engine.participationBlock()) {
        s["participationBlock"] =
            QVariantMap{{"message", text(block->message())}, {"recoverable", block->recoverable()}};
    }
    s["policyChecking"] = engine.policyChecking();
    s["viewingLocalHistory"] = engine.viewingLocalHistory();
    s["aliasRotationLimit"] = engine.aliasRotationLimit();
    const MessageNotificationService& notifications = engine.notifications();
    s["notificationsEnabled"] = notifications.enabled();
    s["notificationsGranted"] = notifications.granted();
    s["notificationStatusLabel"] = text(notifications.statusLabel());
    return s;
}

// The coroutine begins at once and runs up to its first real wait before this returns. Operations
// without a co_await, such as ClearError, are therefore finished by then, which the immediate
// operations of the base class count on.
SharedTask<QVariant> ChatControllerAdapter::perform(Op op, const QVariantList& args) {
    return SharedTask<QVariant>(run(engine_, actions_, op, args));
}

// Static, with all parameters by value: they are copied into the coroutine's frame, so the engine
// and the arguments outlive the caller's references and even the adapter. Using a member of the
// adapter here would undo that. What is thrown inside, including by listedGroup() before any wait,
// reaches the caller through the task.
QCoro::Task<QVariant> ChatControllerAdapter::run(std::shared_ptr<ChatController> engine,
                                                 std::shared_ptr<const AppActions> actions, Op op,
                                                 QVariantList args) {
    // Named before any wait: no temporaries inside the awaited expressions.
    const std::string first = args.value(0).toString().toStdString();
    // QVariantList::value gives an invalid QVariant for a missing index, so an operation with
    // fewer arguments simply gets empty strings here. What each position means depends on the
    // operation.
    const std::string second = args.value(1).toString().toStdString();
    const std::string third = args.value(2).toString().toStdString();
    // Each case ends in co_return or a throw, so none falls through. There is no default, which
    // lets a compiler warn when a new Op has no case.
    switch (op) {
        case Op::RetryInitialization:
            co_await engine->retryInitialization();
            co_return QVariant();
        case Op::RetryConnection:
            co_await engine->retryConnection();
            co_return QVariant();
        case Op::ShowParticipationGate:
            engine->showParticipationGate();
            co_return QVariant();
        case Op::ViewLocalHistory:
            engine->viewLocalHistory();
            co_return QVariant();
        case Op::ClearError:
            engine->clearError();
            co_return QVariant();
        case Op::ConsumeNotification:
            engine->consumeNotification(first);
            co_return QVariant();
        case Op::SetChatVisibility:
            engine->setChatVisibility(first, args.value(1).toBool());
            co_return QVariant();
        case Op::MarkMessagesVisible: {
            std::vector<std::string> ids;
            for (const QString& id : args.value(1).toStringList()) ids.push_back(id.toStdString());
            engine->markMessagesVisible(first, ids);
            co_return QVariant();
        }
        case Op::OpenGroup: {
            // The lookup comes before the wait, so a group that has gone fails the operation
            // before openGroup is called.
            Group group = listedGroup(*engine, first);
            co_await engine->openGroup(std::move(group));
            co_return QVariant();
        }
        case Op::CloseGroup:
            co_await engine->closeGroup();
            co_return QVariant();
        case Op::CreateGroup: {
            const Group group = co_await engine->createGroup(first);
            // The map is made after the wait, so left and canSend reflect the engine as it is once
            // the group exists.
            co_return groupMap(*engine, group);
        }
        case Op::DeleteGroupLocallyAndLeave:
            co_await engine->deleteGroupLocallyAndLeave(first);
            co_return QVariant();
        case Op::LeaveActiveGroup: {
            const bool confirmed = co_await engine->leaveActiveGroup(first);
            co_return confirmed;
        }
        case Op::ResolveInvite: {
            const Invite invite = co_await engine->resolveInvite(first);
            co_return QVariantMap{{"name", text(invite.name)},
                                  {"server", text(invite.server)},
                                  {"groupId", text(invite.groupId)},
                                  {"expiresAt", qint64(invite.expiresAt)},
                                  {"link", text(invite.encode())}};
        }
        case Op::Join: {
            // Only the link from the invite's map comes back from the screen; the invite is
            // rebuilt from it here rather than from the map's other fields.
            Invite invite = engine->parseInvite(first);
            const Group group = co_await engine->join(std::move(invite));
            co_return groupMap(*engine, group);
        }
        case Op::SetAliasRotationLimit: {
            const int limit = args.value(0).toInt();
            co_await engine->setAliasRotationLimit(limit);
            co_return QVariant();
        }
        case Op::SetNotificationsEnabled: {
            // The failure is held back so that the code after the try runs in both cases. Letting
            // it escape from the catch would skip the engine's announcement and leave the switch
            // showing its earlier state.
            std::exception_ptr failure;
            try {
                if (args.value(0).toBool()) {
                    co_await engine->notifications().enable();
                } else {
                    co_await engine->notifications().disable();
                }
            } catch (...) {
                failure = std::current_exception();
            }
            // The reminder switch and its label follow the service, which the engine announces.
            engine->changed();
            // Rethrown only after the announcement, so the caller still sees the service's own
            // exception.
            if (failure) std::rethrow_exception(failure);
            co_return QVariant();
        }
        case Op::Send: {
            std::optional<std::string> reply;
            // QML passes an empty string for no reply, while the engine takes an empty optional;
            // passing the string on as it is would name a message with an empty id.
            if (!third.empty()) reply = third;
            QCoro::Task<void> sending = engine->send(first, second, std::move(reply));
            co_await std::move(sending);
            co_return QVariant();
        }
        case Op::QuickLike:
            co_await engine->quickLike(first, second);
            co_return QVariant();
        // The order differs from Send: here second is the emoji and third the storage id, not a
        // reply target.
        case Op::React:
            co_await engine->reactToMessage(first, second, third);
            co_return QVariant();
        case Op::SendVoice: {
            // The view passed to sendVoice points into this array, so it is a named local that
            // lives until the coroutine ends. constData() reads the shared bytes without
            // detaching, which would make another copy of the clip.
            const QByteArray wav = args.value(0).toByteArray();
            std::optional<std::string> reply;
            if (!third.empty()) reply = third;
            QCoro::Task<void> sending =
                engine->sendVoice(ByteView(reinterpret_cast<const std::uint8_t*>(wav.constData()),
                                           static_cast<std::size_t>(wav.size())),
                                  second, std::move(reply));
            co_await std::move(sending);
            co_return QVariant();
        }
        case Op::LoadVoice: {
            const std::vector<ChatMessage>& shown = engine->messages();
            const auto found = std::ranges::find_if(
                shown, [&](const ChatMessage& m) { return m.envelope.messageId == first; });
            const std::optional<Group>& active = engine->activeGroup();
            // The clip must belong to a message on show, and the open group must be the one the
            // caller named. The second check covers a switch of groups between the user's tap and
            // this call. Both come before the wait, as shown and active refer to the engine's own
            // state.
            if (found == shown.end() || !active || active->storageId() != second) {
                throw FormatException(kVoiceNotShown);
            }
            // Copied out of the list, because the engine may replace its messages during the wait
            // and leave the iterator dangling.
            ChatMessage message = *found;
            SecretBytes wav = co_await engine->loadVoice(std::move(message));
            // This constructor copies the bytes, so the result stays valid after wav is destroyed
            // at the end of the coroutine.
            co_return QByteArray(reinterpret_cast<const char*>(wav.data()),
                                 static_cast<qsizetype>(wav.size()));
        }
        case Op::OpenUpdatePage:
            if (!actions) {
                throw ChannelNotImplementedException(std::string(AppActions::kChannel),
                                                     "openUpdatePage");
            }
            co_await actions->openUpdatePage();
            co_return QVariant();
        case Op::RekeyActiveGroup:
            co_await engine->rekeyActiveGroup();
            co_return QVariant();
        case Op::GrantPendingKeys:
            co_await engine->grantPendingKeys();
            co_return QVariant();
        case Op::CreateInvite: {
            // A copy of the group, which is then moved into the engine's call; nothing here refers
            // to the engine's lists during the wait.
            Group group = listedGroup(*engine, first);
            const Invite invite = co_await engine->createInvite(std::move(group));
            co_return QVariantMap{{"inviteId", text(invite.inviteId)},
                                  {"name", text(invite.name)},
                                  {"expiresAt", qint64(invite.expiresAt)},
                                  {"link", text(invite.encode())}};
        }
        case Op::ShareInvite: {
            Invite invite = engine->parseInvite(first);
            const std::string code = co_await engine->shareInvite(std::move(invite));
            co_return text(code);
        }
        case Op::RevokeInvite: {
            Group group = listedGroup(*engine, first);
            co_await engine->revokeInvite(std::move(group), second);
            co_return QVariant();
        }
        // Reads the store directly and has no wait, so the task is already finished when perform()
        // returns. The rows keep the store's order.
        case Op::Invitations: {
            const Group group = listedGroup(*engine, first);
            QVariantList rows;
            for (const InvitationRow& row : engine->store().invitations(group)) {
                rows.append(QVariantMap{{"inviteId", text(row.inviteId)},
                                        {"expiresAt", qint64(row.expiresAt)}});
            }
            co_return rows;
        }
    }
    // Reached only by a value outside the enumerators of Op; the operation then succeeds with an
    // empty result.
    co_return QVariant();
}

}  // namespace lumavine
