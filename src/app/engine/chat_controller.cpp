// The engine's services, its shutdown, the change notification, the currency tests and the one
// mapping from any failure to the text the screens show.
#include "app/engine/chat_controller.h"

#include "app/async/detached.h"
#include "app/async/timeout.h"
#include "app/core/crypto_primitives.h"
#include "app/core/errors.h"
#include "app/core/state_error.h"
#include "app/secrets/secret_access_blocked_exception.h"

Q_LOGGING_CATEGORY(lcEngine, "lumavine.engine", QtWarningMsg)

namespace lumavine {

namespace {

// The clock is settled first because the default crypto service and the API factory both use it.
// The factory captures the pointer itself, since `options` is moved away after this returns.
ChatControllerOptions withDefaults(ChatControllerOptions options) {
    if (!options.clock) options.clock = &Clock::system();
    if (!options.crypto) options.crypto.emplace(crypto::randomBytes, *options.clock);
    if (!options.apiFactory) {
        Clock* clock = options.clock;
        options.apiFactory = [clock](const std::string& server, const Identity& identity,
                                     const CryptoService& crypto, const std::string& code) {
            return std::make_shared<ApiClient>(
                server, identity, crypto,
                ApiClientOptions{.registrationCode = code, .clock = clock});
        };
    }
    return options;
}

}  // namespace

std::shared_ptr<ChatController> ChatController::create(Options options) {
    // The defaults must be filled in before construction, as the constructor dereferences the
    // clock and the crypto service without testing them. The constructor is private, which rules
    // out std::make_shared.
    return std::shared_ptr<ChatController>(new ChatController(withDefaults(std::move(options))));
}

// Members are initialised in the header's declaration order, not in the order written here, so
// `options_` and `clock_` must stay declared ahead of the services that read them. The callbacks
// capture a bare `this` and hold no reference to the engine.
ChatController::ChatController(Options options)
    : options_(std::move(options)),
      clock_(*options_.clock),
      store_(options_.databasesFolder, options_.secrets),
      media_(options_.voiceFolder),
      crypto_(*options_.crypto),
      presence_(clock_),
      notifications_(MessageNotificationService::create(options_.messenger, clock_)),
      _startedAtMs(clock_.nowMs()),
      _outbox(
          clock_, [this] { _outboxRetryFired(); },
          [this](int network, const Group& group) { _rerunFlush(network, group); }),
      _receipts(clock_, [this] { _readReceiptsDue(); }),
      _watches(clock_, _watchHooks()),
      _gate(
          clock_, [this](const Json& fields) { return store_.mergePolicyFloor(fields); },
          [this] { refreshPolicy(); },
          [this](const UpgradeRequiredException& block) {
              _enterPolicyBlock(block);
              refreshPolicy();
          }),
      _keys(crypto_, [this] { return _gate.floorValue("minClientBuild"); }) {
    // A monitor passed in wins over one built on the messenger. With neither, the pointer stays
    // null, which is why dispose tests it.
    if (options_.networkMonitor) {
        networkMonitor_ = options_.networkMonitor;
    } else if (options_.messenger) {
        ownNetworkMonitor_ = std::make_unique<SystemNetworkMonitor>(*options_.messenger);
        networkMonitor_ = ownNetworkMonitor_.get();
    }
    lifecycle_ = options_.lifecycle ? options_.lifecycle : &ownLifecycle_;
    // A sync asked for while one runs is answered by one more sync of the open group, 250 ms after
    // the run, unless the network changed meanwhile (the key names the network generation).
    _syncs.setRerun([this](const std::string& key) {
        if (!_disposed && activeGroup_ &&
            key == std::to_string(_networkGeneration) + ":" + activeGroup_->storageId()) {
            _scheduleSync();
        }
    });
}

ChatController::~ChatController() {
    dispose();
}

void ChatController::changed() {
    if (!_disposed) emit stateChanged();
}

// Final and repeatable: the destructor calls it again after an explicit shutdown, and the flag
// makes that second call return at once. The flag is raised before the services are torn down, so
// changed() emits nothing from then on. The store's callback is cleared well before the store is
// closed.
void ChatController::dispose() {
    if (_disposed) return;
    _receipts.cancel();
    _disposed = true;
    store_.onChanged = nullptr;
    _networkGeneration += 1;
    // The source may belong to the caller and outlive the engine, so the listener is taken out
    // here.
    lifecycle_->setListener({});
    _networkDebounce.cancel();
    _healthTimer.cancel();
    _watches.dispose();
    presence_.dispose();
    _gate.stopTimers();
    if (_networkSubscribed && networkMonitor_) {
        // This function also runs from the destructor and cannot wait, so the cancellation is
        // started detached, as is the stop of the peer session below.
        startDetached(networkMonitor_->cancel(), "stop listening to the network path");
    }
    _networkSubscribed = false;
    _cancelSyncTimer();
    _outbox.cancelRetry();
    _outbox.cancelMediaRetries();
    startDetached(_stopPeerSession(), "stop the peer session");
    push_.dispose();
    notifications_->dispose();
    background_.dispose();
    if (_api) _api->close();
    store_.close();
    _forgetOpened();
}

void ChatController::_forgetOpened() {
    // Each entry zero-fills its plaintext when its last holder (this map, or a load still
    // running) lets it go.
    _opened.clear();
    _openedGroup.clear();
}

// Rethrowing is how the type behind an exception_ptr is found. The pointer must not be null, for
// which std::rethrow_exception is undefined; the same holds for friendly.
bool ChatController::isSilent(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ConnectionChanged&) {
        return true;
    } catch (const TransportChangedException&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The first matching handler decides the text. A FormatException is shown word for word, so
// whatever message is thrown with that type, such as those of WrappedGroupKey, has to be fit for
// the screen.
std::string ChatController::friendly(const std::exception_ptr& failure) {
    static const std::map<std::string, std::string, std::less<>> kApiTexts = {
        {"media_storage_full", "群语音存储空间已满，文字仍可发送"},
        {"media_not_found", "语音已过期或暂时不可用"},
        {"group_client_upgrade_required", "请安装最新的 0.4.0 修订包后参与本群"},
        {"group_left", "你已退出本群，本机历史仍可查看"},
        {"group_closed", "所有成员已退出，本群已关闭"},
        {"rate_limited", "请求过于频繁，稍后会自动重试"},
    };
    try {
        std::rethrow_exception(failure);
    } catch (const SecretAccessBlockedException&) {
        return "钥匙串访问已暂停，不会继续弹窗。确认系统已允许访问后，点击重新尝试或重新连接；原身"
               "份"
               "和聊天记录保留。";
    } catch (const FormatException& e) {
        return e.what();
    } catch (const ApiException& e) {
        // The code "rate_limited" gives the table's text, while a code without an entry falls back
        // to the exception's own message.
        auto it = kApiTexts.find(e.code());
        return it != kApiTexts.end() ? it->second : std::string(e.what());
    } catch (const TimeoutException&) {
        return "连接超时，消息已保存在本机，联网后会重试";
    } catch (...) {
        return "网络或本机存储暂时不可用，请稍后重试";
    }
}

// Clients are compared by pointer, so a new client for the same server still makes older work
// outdated. A null client is never current, even while `_api` is null too.
bool ChatController::_current(const ApiPtr& client, int generation) const {
    return !_disposed && client && client == _api && generation == _networkGeneration;
}

// Starts from the listed record with the same storage id, or from the argument when none is
// listed, and takes the latest join time and history start known. With join times of 100 in the
// list, 140 in the argument and 120 in the open group, the result has 140, so an older record
// cannot move either time back.
Group ChatController::_currentGroup(const Group& group) const {
    const std::string id = group.storageId();
    const Group* listed = &group;
    for (const Group& g : groups_) {
        if (g.storageId() == id) {
            listed = &g;
            break;
        }
    }
    // Zero stands for "not the open group" and loses to any later time in the maximum below.
    std::int64_t activeHistory = 0;
    std::int64_t activeJoined = 0;
    if (activeGroup_ && activeGroup_->storageId() == id) {
        activeHistory = activeGroup_->historySince;
        activeJoined = activeGroup_->joinedAt;
    }
    return listed->copyWith(std::max({listed->joinedAt, group.joinedAt, activeJoined}),
                            std::max({listed->historySince, group.historySince, activeHistory}));
}

// Covers groups with a departure record as well as those whose leaving is still in progress.
bool ChatController::isGroupLeft(const Group& group) const {
    const std::string id = group.storageId();
    return _departures.contains(id) || _leaving.contains(id);
}

int ChatController::pendingGroupLeaveCount() const {
    int count = 0;
    for (const auto& [id, record] : _departures) {
        // Records are kept for other servers too. Of three records, two for this server and one of
        // those still pending, the count is 1.
        if (jsonText(record, "server") == server_ && lenient::flag(record, "pending")) {
            count += 1;
        }
    }
    return count;
}

}  // namespace lumavine
