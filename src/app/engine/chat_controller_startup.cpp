// Start-up: the store, both identities, the temporary-ID state, the policy floor and the saved
// connection, in this order; a new identity is never made over existing data.
#include "app/async/detached.h"
#include "app/core/b64.h"
#include "app/core/errors.h"
#include "app/core/normalize_server.h"
#include "app/core/temporary_id.h"
#include "app/core/text.h"
#include "app/engine/chat_controller.h"
#include "app/secrets/secret_access_blocked_exception.h"
#include "app/secrets/secret_session_cache.h"

namespace lumavine {

namespace {

constexpr const char* kSeedMissing =
    "已有聊天记录或连接配置，但无法读取原来的设备密钥。请检查安全存储访问权限并重新打开应用；现有"
    "记录不会被新身份覆盖。";
constexpr const char* kEncryptionKeyMissing =
    "无法读取原来的群加密私钥。请恢复安全存储访问权限；不会用新密钥覆盖身份。";
constexpr const char* kAliasRecordMissing =
    "临时ID计数记录缺失，请恢复完整本机数据；为避免重复使用旧ID，已停止发送";
constexpr const char* kSavedConnectionDamaged =
    "已保存的连接配置损坏，请在设置中修复；现有身份和聊天记录已保留";
constexpr const char* kHistoryWithoutConnection =
    "已有聊天记录但缺少服务配置，请在设置中恢复原来的服务；现有数据已保留";
constexpr const char* kDefaultInvalid =
    "应用的默认服务配置无效，请在设置中填写有效的 HTTPS 服务地址";
constexpr const char* kLegacyIncomplete =
    "本机连接配置不完整，请在设置中恢复原来的服务；不会自动切换默认服务";

// The keychain block: the session cache's, or the keychain's refusal that the vault met while it
// opened, before the cache could turn it into the block.
bool isKeychainBlock(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const SecretAccessBlockedException&) {
        return true;
    } catch (const std::exception& e) {
        return SecretSessionCache::isKeychainRefusal(e);
    } catch (...) {
        return false;
    }
}

bool blank(std::string_view text) {
    return trimWhiteSpace(text).empty();
}

}  // namespace

// Asked after suspensions, since dispose can run during them. Clearing _initializing is also the
// signal to initialize(): _initializeSteps returns normally whether it finished or was stopped,
// and only this flag tells the two apart.
bool ChatController::_stoppedByDispose() {
    if (!_disposed) return false;
    _initializing = false;
    return true;
}

// Does nothing while a start is running, after a successful one or after dispose. A failure of the
// steps is not thrown to the caller but shown through error_.
QCoro::Task<void> ChatController::initialize() {
    auto self = shared_from_this();
    if (_initializing || ready_ || _disposed) co_return;
    _initializing = true;
    _lifecycleState = lifecycle_->state();
    _networkAllowed = _networkAllowedFor(_lifecycleState);
    presence_.setChangeCallback([this] { changed(); });
    store_.onChanged = [this] { changed(); };
    lifecycle_->setListener([this](AppLifecycleState state) { onAppLifecycleChanged(state); });

    try {
        co_await _initializeSteps();
        if (!_initializing) co_return;  // stopped by dispose, without a notification
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        try {
            const bool blocked = isKeychainBlock(failure);
            // ready_ may already be true, because the steps set it before they restore the
            // connection. A keychain block takes it back, which lets retryInitialization run;
            // after another late failure, such as a damaged saved connection, it stays true.
            if (blocked || store_.secretAccessBlocked()) ready_ = false;
            // Both forms of a keychain block are turned into the same exception, so the user reads
            // the same text for either.
            error_ = "初始化失败：" +
                     friendly(blocked ? std::make_exception_ptr(SecretAccessBlockedException())
                                      : failure);
        } catch (...) {
            // If describing the failure throws in turn, the flag must still fall, or every later
            // start would return at once.
            _initializing = false;
            throw;
        }
    }
    _initializing = false;
    changed();
}

QCoro::Task<void> ChatController::_initializeSteps() {
    co_await store_.open();
    if (_stoppedByDispose()) co_return;

    const std::optional<std::string> seedText = co_await store_.readSecret(kIdentitySeed);
    if (_stoppedByDispose()) co_return;
    // The traces of earlier use are gathered before anything is written, so this start's own
    // records cannot be mistaken for old ones.
    const bool hasChatData = store_.hasChatData();
    const std::optional<std::string> aliasState = store_.readAliasState();
    const std::optional<std::string> migrated = co_await store_.readSecret(kAliasMigrated);
    if (_stoppedByDispose()) co_return;
    const std::optional<std::string> saved = co_await store_.readSecret(kConnectionSettings);
    if (_stoppedByDispose()) co_return;
    std::optional<std::string> legacyServer;
    std::optional<std::string> legacyCode;
    // The legacy entries count only when there is no connection record in the current form.
    if (!saved) {
        legacyServer = co_await store_.readSecret(kLegacyServer);
        if (_stoppedByDispose()) co_return;
        legacyCode = co_await store_.readSecret(kLegacyCode);
        if (_stoppedByDispose()) co_return;
    }

    // One trace is enough to refuse. A saved connection without a seed means the old identity
    // cannot be read, and a new one would replace it; only with no trace at all is an identity
    // made below.
    if (!seedText &&
        (hasChatData || aliasState || migrated || saved || legacyServer || legacyCode)) {
        throw FormatException(kSeedMissing);
    }
    if (seedText) {
        const SecretBytes seed = SecretBytes::adopt(unb64(*seedText));
        identity_ = crypto_.identity(seed.view());
    } else {
        identity_ = crypto_.identity();
        // The new seed is stored before anything is sealed with it. If this write throws, the
        // start ends with no record that depends on a lost seed.
        co_await store_.writeSecret(kIdentitySeed, b64(identity_->seed().view()));
    }
    if (_stoppedByDispose()) co_return;

    const std::optional<std::string> keyText = co_await store_.readSecret(kEncryptionKey);
    if (_stoppedByDispose()) co_return;
    if (!keyText) {
        // Without a key, the enrolment marker decides: if it is there, a key existed and must be
        // recovered; if not, making a new one replaces nothing.
        const std::optional<std::string> enrolled = co_await store_.readSecret(kEncryptionEnrolled);
        if (_stoppedByDispose()) co_return;
        if (enrolled) throw FormatException(kEncryptionKeyMissing);
        encryptionIdentity_ = crypto_.encryptionIdentity();
        co_await store_.writeSecret(kEncryptionKey, b64(encryptionIdentity_->seed().view()));
    } else {
        const SecretBytes key = SecretBytes::adopt(unb64(_withoutPadding(*keyText)));
        encryptionIdentity_ = crypto_.encryptionIdentity(key.view());
    }
    if (_stoppedByDispose()) co_return;

    _departures = store_.groupDepartures();
    co_await _resumeLocalDeletions();
    if (_stoppedByDispose()) co_return;
    // A rejoin intent is looked up only for groups that have a recorded departure.
    for (const auto& [storageId, record] : _departures) {
        if (auto intent = store_.readState(kPendingRejoin + storageId)) {
            _pendingRejoins[storageId] = *intent;
        }
    }
    // With no saved floor an empty object is loaded. This comes before network monitoring and the
    // first reconnect.
    _gate.loadFloor(store_.readState(kPolicyFloor).value_or(Json::object()));

    // Needs identity_, which seals and opens the state, and uses the history answer read at the
    // top.
    co_await _restoreAliasState(hasChatData);
    if (_stoppedByDispose()) co_return;
    // Set before the connection is restored, so a missing or damaged connection does not take the
    // local data away. A throw from there still skips everything below, including notifications,
    // polling and push.
    ready_ = true;
    _startNetworkMonitoring();

    const std::optional<SavedConnection> connection =
        co_await _restoreConnection(hasChatData, legacyCode, legacyServer, saved);
    if (_stoppedByDispose()) co_return;
    if (connection) {
        server_ = connection->server;
        _registrationCode = connection->code;
    }
    // With no connection to use, the groups and the relay client are left alone, but the steps
    // after this block still run.
    if (configured()) {
        _reloadGroups();
        _setApi();
        reconnect();
    }

    push_.setChangeCallback([this] { changed(); });
    push_.setOnGroupHint([this](const std::string& groupId, bool opened) {
        startDetached(handlePushHint(groupId, opened), "push hint");
    });
    auto self = shared_from_this();
    _startNotifications();
    _watches.startPolling();
    _updateBackgroundConnection();
    // The engine is a parameter, not a capture: the coroutine keeps its own reference, while this
    // lambda is gone once the function returns. The callbacks are set above, before
    // push_.initialize() runs.
    auto pushStart = [](std::shared_ptr<ChatController> engine) -> QCoro::Task<void> {
        co_await engine->push_.initialize();
        engine->changed();
    };
    startDetached(pushStart(self), "push set-up");
}

// Repeats the guards of initialize(), so that a call which would start nothing does not wipe the
// error on display.
QCoro::Task<void> ChatController::retryInitialization() {
    auto self = shared_from_this();
    if (_initializing || ready_ || _disposed) co_return;
    store_.retrySecretAccess();
    error_.reset();
    changed();
    co_await initialize();
}

// Tries the saved record, then the legacy entries, then the built-in default. An empty result
// means the app is simply not configured yet; a record that exists but cannot be used throws
// instead of falling through to the next source.
QCoro::Task<std::optional<ChatController::SavedConnection>> ChatController::_restoreConnection(
    bool hasHistory, std::optional<std::string> legacyCode, std::optional<std::string> legacyServer,
    std::optional<std::string> saved) {
    auto self = shared_from_this();
    if (saved) {
        try {
            const Json o = parseJson(*saved);
            const Json* v = jsonField(o, "v");
            const std::optional<std::string> server = jsonText(o, "server");
            const std::optional<std::string> code = jsonText(o, "code");
            // The code may be empty but must be present and free of line breaks; the server must
            // not be blank, and v must be 1, as _saveConnection writes it.
            if (!o.is_object() || !v || jsonInteger(*v) != 1 || !server || blank(*server) ||
                !code || code->find_first_of("\r\n") != std::string::npos) {
                throw FormatException(kSavedConnectionDamaged);
            }
            co_return SavedConnection{normalizeServer(*server), *code};
        } catch (...) {
            // Parse errors, the throw above and a refusal by normalizeServer all become the one
            // message that points to the settings.
            throw FormatException(kSavedConnectionDamaged);
        }
    }
    if (!legacyServer && !legacyCode) {
        // Existing chats came from some earlier service, so the default is not put in its place.
        if (hasHistory) throw FormatException(kHistoryWithoutConnection);
        const DefaultConnection& fallback = options_.defaultConnection;
        if (!fallback.available()) {
            // A default with a blank server or code counts as not provided; one with both filled
            // in but still unusable is an error.
            if (blank(fallback.server()) || blank(fallback.accessCode())) co_return std::nullopt;
            throw FormatException(kDefaultInvalid);
        }
        SavedConnection connection{*fallback.normalizedServer(),
                                   std::string(trimWhiteSpace(fallback.accessCode()))};
        // Saved at once, so the next start takes the first branch and keeps this server even if
        // the built-in default differs by then.
        co_await _saveConnection(connection);
        co_return connection;
    }
    // A legacy code without a server is incomplete, while a server without a code is accepted with
    // an empty one.
    if (!legacyServer || blank(*legacyServer)) throw FormatException(kLegacyIncomplete);
    co_return SavedConnection{normalizeServer(*legacyServer), legacyCode.value_or("")};
}

QCoro::Task<void> ChatController::_saveConnection(SavedConnection connection) {
    const Json value{{"v", 1}, {"server", connection.server}, {"code", connection.code}};
    co_await store_.writeSecret(kConnectionSettings, compactJson(value));
}

// Loads the temporary-ID state, or creates it on first use, and returns its sealed text as the
// store holds it, which callers pass back when they replace it. An empty hasHistory makes it ask
// the store.
QCoro::Task<std::string> ChatController::_restoreAliasState(std::optional<bool> hasHistory) {
    auto self = shared_from_this();
    const std::string ownId = identity_->deviceId();
    std::string sealed;
    if (std::optional<std::string> stored = store_.readAliasState()) {
        sealed = *stored;
        _applyAliasState(AliasRotationState::fromJson(crypto_.openAliasState(*identity_, sealed)));
        if (!_aliasMigrated) store_.anonymizeOwnMemberNames(ownId);
    } else {
        if (_aliasMigrated) throw FormatException(kAliasRecordMissing);
        // The marker is kept among the secrets, apart from the state itself, so a lost record is
        // noticed. Starting a fresh one could hand out IDs already used.
        const std::optional<std::string> marker = co_await store_.readSecret(kAliasMigrated);
        if (marker) throw FormatException(kAliasRecordMissing);
        const std::optional<std::string> legacyName =
            co_await store_.readSecret(kLegacyDisplayName);
        std::string name = legacyName.value_or(displayName_);
        const bool history = hasHistory ? *hasHistory : store_.hasChatData();
        // The old name survives only if it is a valid temporary ID and there is no history; with
        // history, even a valid one is replaced.
        if (history || !TemporaryId::isValid(name)) name = TemporaryId::generate(name);
        const AliasRotationState state(name, 1, 0, 1);
        sealed = crypto_.sealAliasState(*identity_, state.toJson());
        store_.updateAliasState(std::nullopt, sealed, ownId);
        _applyAliasState(state);
    }
    // The marker is written after the state. If the app stops between the two, the next start
    // finds a record without a marker and finishes here; the other way round it would find a
    // marker without a record and refuse to send.
    if (!_aliasMigrated) {
        const std::optional<std::string> marker = co_await store_.readSecret(kAliasMigrated);
        if (!marker) {
            co_await store_.writeSecret(kAliasMigrated, "1");
        }
        // The old name goes last. If this throws, _aliasMigrated stays false and the next call
        // repeats the step.
        co_await store_.deleteSecret(kLegacyDisplayName);
        _aliasMigrated = true;
    }
    co_return sealed;
}

// Changes memory only; callers store the sealed state first or have just read it from there.
void ChatController::_applyAliasState(const AliasRotationState& state) {
    aliasState_ = state;
    displayName_ = state.alias();
    const std::string ownId = identity_->deviceId();
    if (auto it = members_.find(ownId); it != members_.end()) {
        // The entry is rebuilt from id, key and new name, so its other fields fall back to their
        // defaults. If this device is not in members_, no entry is added.
        Member own;
        own.deviceId = ownId;
        own.publicKey = it->second.publicKey;
        own.displayName = state.alias();
        it->second = own;
    }
}

}  // namespace lumavine
