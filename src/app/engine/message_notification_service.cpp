#include "app/engine/message_notification_service.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QLoggingCategory>

#include "app/async/detached.h"
#include "app/async/timeout.h"
#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"

namespace lumavine {

namespace {
// Off unless QT_LOGGING_RULES enables it, like the engine's own lines.
Q_LOGGING_CATEGORY(lcNotifications, "lumavine.notifications", QtWarningMsg)
}  // namespace

std::shared_ptr<MessageNotificationService> MessageNotificationService::create(
    BinaryMessenger* messenger, Clock& clock, RandomSource random) {
    if (!random) random = [](std::size_t count) { return crypto::randomBytes(count); };
    return std::shared_ptr<MessageNotificationService>(
        new MessageNotificationService(messenger, clock, std::move(random)));
}

MessageNotificationService::MessageNotificationService(BinaryMessenger* messenger, Clock& clock,
                                                       RandomSource random)
    : platform_(messenger), clock_(clock), random_(std::move(random)) {}

MessageNotificationService::~MessageNotificationService() {
    dispose();
}

SharedTask<void> MessageNotificationService::initialize() {
    if (!initialized_) initialized_.emplace(_initialize());
    return *initialized_;
}

QCoro::Task<void> MessageNotificationService::_initialize() {
    auto self = shared_from_this();
    if (disposed_) co_return;
    const std::weak_ptr<MessageNotificationService> weak = self;
    platform_.listenOpened([weak](const std::string& token) {
        if (const auto service = weak.lock()) service->_opened(token);
    });
    bool failed = false;
    try {
        const NotificationSettings settings =
            co_await withTimeout(clock_, kCallLimit, platform_.state());
        if (disposed_) co_return;
        _apply(settings);
        ready_ = true;
        // Notifications of an earlier run name tokens that no longer lead anywhere.
        co_await withTimeout(clock_, kCallLimit, platform_.clearAll());
        if (disposed_) co_return;
        if (enabled_ && !prompted_) co_await enable();
    } catch (...) {
        failed = true;
    }
    if (failed && !disposed_) {
        _setLabel(kStatusUnavailable);
        _notify();
    }
}

QCoro::Task<void> MessageNotificationService::enable() {
    auto self = shared_from_this();
    if (disposed_) co_return;
    std::optional<NotificationSettings> settings;
    try {
        settings = co_await withTimeout(clock_, kPromptLimit, platform_.setEnabled(true));
    } catch (...) {
        settings.reset();
    }
    if (disposed_) co_return;
    if (!settings) {
        _setLabel(kStatusEnableFailed);
        _notify();
        co_return;
    }
    _apply(*settings);
}

QCoro::Task<void> MessageNotificationService::disable() {
    auto self = shared_from_this();
    if (disposed_) co_return;
    generation_ += 1;  // notifications queued before are dropped
    enabled_ = false;
    unread_.clear();
    bool failed = false;
    try {
        const NotificationSettings settings =
            co_await withTimeout(clock_, kCallLimit, platform_.setEnabled(false));
        if (disposed_) co_return;
        _apply(settings);
        co_await withTimeout(clock_, kCallLimit, platform_.clearAll());
    } catch (...) {
        failed = true;
    }
    if (disposed_) co_return;
    if (failed) _setLabel(kStatusDisableFailed);
    _notify();
}

QCoro::Task<void> MessageNotificationService::refreshPermission() {
    auto self = shared_from_this();
    if (disposed_ || !ready_) co_return;
    std::optional<NotificationSettings> settings;
    try {
        settings = co_await withTimeout(clock_, kCallLimit, platform_.state());
    } catch (...) {
        co_return;  // the label keeps what the last answer said
    }
    if (!disposed_) _apply(*settings);
}

void MessageNotificationService::notifyIncoming(const std::string& storageId,
                                                const std::string& messageId, bool alert,
                                                std::function<bool()> stillWanted) {
    if (disposed_) return;
    const std::uint64_t generation = generation_;
    const std::uint64_t clears = _clearsOf(storageId);
    auto step = [self = shared_from_this(), storageId, messageId, alert,
                 stillWanted = std::move(stillWanted), generation, clears]() {
        return self->_notifyStep(storageId, messageId, alert, stillWanted, generation, clears);
    };
    startDetached(chain_.run(std::move(step)), "a message notification");
}

QCoro::Task<void> MessageNotificationService::_notifyStep(std::string storageId,
                                                          std::string messageId, bool alert,
                                                          std::function<bool()> stillWanted,
                                                          std::uint64_t generation,
                                                          std::uint64_t clears) {
    if (disposed_) co_return;
    std::string key = storageId;
    key.push_back('\0');
    key += messageId;
    if (!seen_.insert(key)) co_return;  // each message is handled once
    seen_.dropOldestBeyond(kSeenLimit);
    if (!alert || !enabled_ || !granted_ || generation != generation_ ||
        clears != _clearsOf(storageId)) {
        co_return;
    }
    if (stillWanted && !stillWanted()) co_return;

    std::set<std::string>& unread = unread_[storageId];
    unread.insert(messageId);
    const std::string token = _tokenFor(storageId);
    const std::int64_t now = clock_.monotonicMs();
    const auto last = lastSound_.find(storageId);
    const bool sound = last == lastSound_.end() || now - last->second >= kQuietMs;
    if (sound) lastSound_[storageId] = now;
    const auto count = static_cast<std::int64_t>(unread.size());
    bool failed = false;
    try {
        co_await withTimeout(clock_, kCallLimit, platform_.show(token, count, _badge(), sound));
    } catch (...) {
        failed = true;  // the message stays counted as unread
    }
    if (disposed_) co_return;
    if (failed) _setLabel(kStatusUnavailable);
    _notify();
}

void MessageNotificationService::clearGroup(const std::string& storageId) {
    if (disposed_) return;
    clears_[storageId] += 1;  // notifications of the group queued before are dropped
    auto step = [self = shared_from_this(), storageId]() { return self->_clearStep(storageId); };
    startDetached(chain_.run(std::move(step)), "clearing a group's notifications");
}

QCoro::Task<void> MessageNotificationService::_clearStep(std::string storageId) {
    if (disposed_) co_return;
    const auto unread = unread_.find(storageId);
    if (unread == unread_.end()) co_return;
    unread_.erase(unread);
    if (const auto token = tokens_.find(storageId); token != tokens_.end()) {
        try {
            co_await withTimeout(clock_, kCallLimit, platform_.clear(token->second, _badge()));
        } catch (const std::exception& e) {
            // The host keeps the notification; the next clear or set-up removes it.
            qCDebug(lcNotifications, "A group's notification was not cleared: %s", e.what());
        }
        if (disposed_) co_return;
    }
    _notify();
}

std::int64_t MessageNotificationService::unreadCount() const {
    std::int64_t total = 0;
    for (const auto& [storageId, ids] : unread_) total += static_cast<std::int64_t>(ids.size());
    return total;
}

std::int64_t MessageNotificationService::unreadInGroup(const std::string& storageId) const {
    const auto unread = unread_.find(storageId);
    return unread == unread_.end() ? 0 : static_cast<std::int64_t>(unread->second.size());
}

std::optional<std::string> MessageNotificationService::tokenOf(const std::string& storageId) const {
    const auto token = tokens_.find(storageId);
    if (token == tokens_.end()) return std::nullopt;
    return token->second;
}

void MessageNotificationService::dispose() {
    if (disposed_) return;
    disposed_ = true;
    generation_ += 1;
    ready_ = false;
    platform_.listenOpened({});
    platform_.dispose();
    changed_ = nullptr;
    open_ = nullptr;
}

void MessageNotificationService::_apply(const NotificationSettings& settings) {
    enabled_ = settings.enabled;
    prompted_ = settings.prompted;
    granted_ = settings.granted;
    if (!enabled_) {
        _setLabel(kStatusOff);
    } else {
        _setLabel(granted_ ? kStatusOn : kStatusNotAllowed);
    }
    _notify();
}

void MessageNotificationService::_opened(const std::string& token) {
    if (disposed_ || !open_) return;
    const auto found = std::find_if(tokens_.begin(), tokens_.end(),
                                    [&token](const auto& entry) { return entry.second == token; });
    if (found == tokens_.end()) return;
    const OpenCallback open = open_;  // the callback may replace itself
    const std::string storageId = found->first;
    try {
        open(storageId);
    } catch (const std::exception& e) {
        qCDebug(lcNotifications, "A clicked notification did not open its group: %s", e.what());
    }
}

void MessageNotificationService::_setLabel(std::string_view label) {
    statusLabel_ = std::string(label);
}

void MessageNotificationService::_notify() {
    if (disposed_ || !changed_) return;
    const std::function<void()> changed = changed_;
    changed();
}

std::string MessageNotificationService::_tokenFor(const std::string& storageId) {
    const auto known = tokens_.find(storageId);
    if (known != tokens_.end()) return known->second;
    std::string token = b64(random_(kTokenBytes));
    tokens_.emplace(storageId, token);
    return token;
}

std::int64_t MessageNotificationService::_badge() const {
    return std::min(unreadCount(), kMaxBadge);
}

std::uint64_t MessageNotificationService::_clearsOf(const std::string& storageId) const {
    const auto clears = clears_.find(storageId);
    return clears == clears_.end() ? 0 : clears->second;
}

}  // namespace lumavine
