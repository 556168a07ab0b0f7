/*
 * Carries the chat screen's actions to the engine as coroutines and turns their outcome into
 * signals or error snacks. Both engine signals end in engineChanged, which compares the open group
 * with the last one seen, drops the reply target when the group differs and announces the change;
 * the actions check that state through canSend and localMessage. The invokable methods start the
 * coroutines detached, so these take their arguments by value and hold a QPointer to this object,
 * which may be gone when a wait ends. setCtx has to supply an engine before a message can be sent
 * or reacted to.
 */
#include "app/ui/chat_flow.h"

#include <QClipboard>
#include <QGuiApplication>
#include <exception>

#include "app/async/detached.h"
#include "app/ui/display_format.h"
#include "app/ui/settings_flow.h"

namespace lumavine {
namespace {

constexpr TextPair kCopied{"消息已复制", "Message copied"};
constexpr TextPair kCopyFailed{"复制失败，请重试", "Could not copy. Try again."};

}  // namespace

ChatFlow::ChatFlow(QObject* parent) : QObject(parent) {}

// Moves the connections from the old engine to the new one. The disconnect comes first, or a
// replaced engine would go on calling engineChanged. A null context leaves no engine, which reads
// as no open group.
void ChatFlow::setCtx(ScreenContext* ctx) {
    if (engine_) disconnect(engine_, nullptr, this, nullptr);
    ctx_ = ctx;
    engine_ = ctx ? ctx->engine() : nullptr;
    if (engine_) {
        // The open group is status; the reply target's message is in the messages.
        connect(engine_, &ChatEngineAdapter::statusChanged, this, &ChatFlow::engineChanged);
        connect(engine_, &ChatEngineAdapter::messagesChanged, this, &ChatFlow::engineChanged);
    }
    emit ctxChanged();
    // Forces one groupChanged for the new context, even when its group equals the one announced
    // before.
    groupAnnounced_ = false;
    engineChanged();
}

void ChatFlow::setFollower(ChatListFollower* follower) {
    follower_ = follower;
    emit ctxChanged();
}

QVariantMap ChatFlow::activeGroup() const {
    return engine_ ? engine_->activeGroup().toMap() : QVariantMap();
}

// No engine and no open group both give an empty map, which counts as unable to send.
bool ChatFlow::canSend() const {
    const QVariantMap group = activeGroup();
    return !group.isEmpty() && group.value("canSend").toBool() && !group.value("left").toBool();
}

bool ChatFlow::left() const {
    return activeGroup().value("left").toBool();
}

// On a change from group a to group b, storageId_ is already b when replyTargetChanged goes out,
// and groupChanged comes last, so slots of either signal read the new id.
void ChatFlow::engineChanged() {
    const QVariantMap group = activeGroup();
    const QString now = group.value("storageId").toString();
    if (now != storageId_) {
        // Another chat: the reply target belonged to the one before.
        storageId_ = now;
        setReplyTarget({});
    } else {
        // The target's message may have loaded or gone.
        emit replyTargetChanged();
    }
    // A new message leaves the group as it was: the bubbles that read the group's state are not
    // evaluated again for it.
    if (groupAnnounced_ && group == group_) return;
    // Stored before the signal, so that a slot that leads back here finds the group equal and does
    // not announce it again.
    group_ = group;
    groupAnnounced_ = true;
    emit groupChanged();
}

void ChatFlow::setReplyTarget(const QString& id) {
    replyTarget_ = id;
    emit replyTargetChanged();
}

QVariant ChatFlow::localMessage(const QString& messageId) const {
    const QVariantMap group = activeGroup();
    if (group.isEmpty() || messageId.isEmpty() || !engine_) return {};
    const QString groupId = group.value("groupId").toString();
    // A bubble that quotes asks for this as it is made, in a chat of thousands of messages: the
    // keys are made once and each message is read in place, its id first.
    static const QString idKey = QStringLiteral("messageId");
    static const QString groupKey = QStringLiteral("groupId");
    static const QMetaType mapType = QMetaType::fromType<QVariantMap>();
    // This list is held for the whole loop because `message` points into its items; a match is
    // copied out on return.
    const QVariantList messages = engine_->messages();
    for (const QVariant& item : messages) {
        const QVariantMap* message = item.metaType() == mapType
                                         ? static_cast<const QVariantMap*>(item.constData())
                                         : nullptr;
        QVariantMap converted;
        if (message == nullptr) {
            converted = item.toMap();
            message = &converted;
        }
        const auto id = message->constFind(idKey);
        if (id == message->cend() || id->toString() != messageId) continue;
        // The right id under another group does not end the search.
        if (message->value(groupKey).toString() == groupId) return *message;
    }
    return {};
}

// Without an open group two missing group ids would compare equal; canSend() is false then and
// rules that out.
bool ChatFlow::interactive(const QVariantMap& message) const {
    const QVariantMap group = activeGroup();
    return canSend() && message.value("groupId").toString() == group.value("groupId").toString();
}

void ChatFlow::showFailure(const std::exception_ptr& failure) const {
    if (ctx_ && ctx_->snacks() && ctx_->language()) {
        showError(*ctx_->snacks(), *ctx_->language(), failure);
    }
}

// One send at a time. The group, reply target and follower are noted before the wait and compared
// after it, because the user can open another chat or pick another reply while the engine works.
QCoro::Task<void> ChatFlow::runSend(QString text) {
    const QPointer<ChatFlow> self(this);
    const QPointer<ChatEngineAdapter> engine = engine_;
    if (text.trimmed().isEmpty() || sending_ || !engine || storageId_.isEmpty() || !canSend()) {
        co_return;
    }
    const QString storageId = storageId_;
    const QString reply = replyTarget_;
    const QPointer<ChatListFollower> follower = follower_;
    // Taken before the wait: following is switched on now, and the number ties the later scroll to
    // this moment. If it is 7 and the user drags the list meanwhile, the follower moves on to 8
    // and ignores the scroll asked for with 7.
    const int generation = follower ? follower->beginSendScroll() : 0;
    sending_ = true;
    emit sendingChanged();
    std::exception_ptr failure;
    try {
        co_await engine->send(text, storageId, reply);
    } catch (...) {
        // Kept rather than handled here, so that the check that this object still exists comes
        // before the failure is shown.
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) {
        showFailure(failure);
    } else if (storageId_ == storageId) {
        emit sent(text);
        // A reply chosen during the send is the next one's.
        if (replyTarget_ == reply) setReplyTarget({});
        if (follower) follower->scheduleLatestScroll(storageId, generation);
    }
    // Cleared after `sent`, so a send started directly from a slot of that signal is ignored.
    sending_ = false;
    emit sendingChanged();
}

void ChatFlow::send(const QString& text) {
    startDetached(runSend(text), "send a message");
}

void ChatFlow::quote(const QString& messageId, const QString& storageId) {
    if (storageId.isEmpty() || storageId != storageId_ || !canSend()) return;
    if (!localMessage(messageId).isValid()) return;
    setReplyTarget(messageId);
    emit quoted();
}

void ChatFlow::clearReply() {
    setReplyTarget({});
}

// The id sits in liking_ from before the wait until the engine answers, so a second double tap on
// the same message does nothing while other messages can still be liked. A failure takes it out
// too, which allows another try.
QCoro::Task<void> ChatFlow::runQuickLike(QString messageId) {
    const QPointer<ChatFlow> self(this);
    const QPointer<ChatEngineAdapter> engine = engine_;
    const QVariant message = localMessage(messageId);
    if (!engine || liking_.contains(messageId) || !message.isValid() ||
        !interactive(message.toMap())) {
        co_return;
    }
    liking_.insert(messageId);
    std::exception_ptr failure;
    try {
        co_await engine->quickLike(messageId, storageId_);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    liking_.remove(messageId);
    if (failure) {
        showFailure(failure);
    } else {
        emit liked(messageId);
    }
}

void ChatFlow::quickLike(const QString& messageId) {
    startDetached(runQuickLike(messageId), "send a heart");
}

QCoro::Task<void> ChatFlow::runReact(QString messageId, QString emoji) {
    const QPointer<ChatFlow> self(this);
    const QPointer<ChatEngineAdapter> engine = engine_;
    const QVariant message = localMessage(messageId);
    if (!engine || !message.isValid() || !interactive(message.toMap())) co_return;
    // Looked up before the request, since the message's reactions may differ afterwards. A chip
    // that was already this user's is being switched off, so it ends without `reacted`.
    bool wasMine = false;
    for (const QVariant& item : message.toMap().value(QStringLiteral("reactions")).toList()) {
        const QVariantMap summary = item.toMap();
        if (summary.value(QStringLiteral("emoji")).toString() == emoji &&
            summary.value(QStringLiteral("mine")).toBool()) {
            wasMine = true;
        }
    }
    emit reactionStarted(messageId);
    // A slot of reactionStarted can destroy this object or the engine, so both are checked again
    // before use.
    if (!self || !engine) co_return;
    std::exception_ptr failure;
    try {
        co_await engine->react(messageId, emoji, storageId_);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) {
        showFailure(failure);
    } else if (!wasMine) {
        emit reacted(messageId, emoji);
    }
}

// The sheet can stay open for long, so the message and the group are checked both before it opens
// and after it closes. runReact then does its own lookup and reads the reactions as they are at
// that time.
QCoro::Task<void> ChatFlow::runPickReaction(QString messageId) {
    const QPointer<ChatFlow> self(this);
    const QVariant message = localMessage(messageId);
    if (!ctx_ || !ctx_->routes() || !message.isValid() || !interactive(message.toMap())) co_return;
    const SharedTask<RouteStack::Result> picked = ctx_->routes()->push(
        QStringLiteral("ReactionPicker"), {{QStringLiteral("insertMode"), false}},
        RouteStack::Kind::BottomSheet);
    const RouteStack::Result emoji = co_await picked;
    if (!self || !emoji || emoji->toString().isEmpty()) co_return;
    const QVariant now = localMessage(messageId);
    if (!now.isValid() || !interactive(now.toMap())) co_return;
    co_await runReact(messageId, emoji->toString());
}

void ChatFlow::pickReaction(const QString& messageId) {
    startDetached(runPickReaction(messageId), "pick a reaction");
}

// The flag is raised before the sheet is pushed, which turns away a second press. It is lowered on
// each path after the wait on which this object still exists, whether or not an emoji was chosen.
QCoro::Task<void> ChatFlow::runInsertEmoji(QVariantMap remembered) {
    const QPointer<ChatFlow> self(this);
    if (emojiSheetOpen_ || !ctx_ || !ctx_->routes() || storageId_.isEmpty() || !canSend()) {
        co_return;
    }
    const QString group = storageId_;
    emojiSheetOpen_ = true;
    emit emojiSheetChanged();
    const SharedTask<RouteStack::Result> picked =
        ctx_->routes()->push(QStringLiteral("ReactionPicker"),
                             {{QStringLiteral("insertMode"), true}}, RouteStack::Kind::BottomSheet);
    const RouteStack::Result emoji = co_await picked;
    if (!self) co_return;
    if (emoji && !emoji->toString().isEmpty() && storageId_ == group && canSend()) {
        emit emojiChosen(emoji->toString(), remembered);
    }
    emojiSheetOpen_ = false;
    emit emojiSheetChanged();
}

void ChatFlow::insertEmoji(const QVariantMap& composerValue) {
    startDetached(runInsertEmoji(composerValue), "insert an emoji");
}

// Positions count UTF-16 units, as QString does. For "hello" with selection 1 to 3 and an emoji of
// two units, the result is "h", the emoji and "lo", with the cursor at 3.
QVariantMap ChatFlow::withEmoji(const QString& emoji, const QVariantMap& remembered,
                                const QVariantMap& current) {
    const QString text = current.value(QStringLiteral("text")).toString();
    const QVariantMap& at =
        remembered.value(QStringLiteral("text")).toString() == text ? remembered : current;
    const QVariant startValue = at.value(QStringLiteral("selectionStart"));
    const QVariant endValue = at.value(QStringLiteral("selectionEnd"));
    qsizetype start = startValue.toInt();
    qsizetype end = endValue.toInt();
    // A missing position converts to 0, which would look like the start of the text; the isValid
    // checks send it to the end instead.
    if (!startValue.isValid() || !endValue.isValid() || start < 0 || end < start ||
        end > text.size()) {
        start = end = text.size();
    }
    return {{QStringLiteral("text"), text.left(start) + emoji + text.mid(end)},
            {QStringLiteral("cursor"), start + emoji.size()}};
}

void ChatFlow::react(const QString& messageId, const QString& emoji) {
    startDetached(runReact(messageId, emoji), "react to a message");
}

// Needs the language and the snack queue even to copy: without them the clipboard stays as it was,
// since the result could not be told to the user.
void ChatFlow::copy(const QString& text) const {
    if (!ctx_ || !ctx_->language() || !ctx_->snacks()) return;
    const AppLanguage& language = *ctx_->language();
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) {
        showError(*ctx_->snacks(), language, language.tr(kCopyFailed));
        return;
    }
    clipboard->setText(text, QClipboard::Clipboard);
    ctx_->snacks()->show(language.tr(kCopied), SnackBarQueue::kShort);
}

void ChatFlow::clearError() const {
    if (engine_) engine_->clearError();
}

QString ChatFlow::displayId(const QString& id) const {
    return lumavine::displayId(id);
}

QString ChatFlow::clockTime(qint64 msSinceEpoch) const {
    return lumavine::clockTime(msSinceEpoch);
}

}  // namespace lumavine
