/*
 * Turns a call on the vault channel into a job on one worker thread and the job's result into a
 * reply on the application's thread. The handler starts a coroutine that queues the job and waits
 * on a completer; the worker performs the step, maps a thrown status to a channel error and posts
 * the reply back. Each step builds its own keychain or launcher, so the steps share little beyond
 * an atomic counter. Handlers hold the bridge's state weakly, so a call made after its destruction
 * finds no state and gets the unavailable error.
 */
#include "host/platform/mac_secret_vault_bridge.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaObject>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "app/async/completer.h"
#include "app/core/b64.h"
#include "app/core/wiped.h"
#include "channels/method_channel.h"
#include "channels/method_dispatcher.h"
#include "keychain/keychain_status.h"
#include "keychain/secret_service_keychain.h"
#include "vault_service/vault_service_core.h"

// Each master-key read is logged at the info level, which is off unless QT_LOGGING_RULES enables
// "com.quillbay.chat.VaultAccess.info", as the system logger keeps such lines out of sight.
Q_LOGGING_CATEGORY(lcVaultAccess, "com.quillbay.chat.VaultAccess", QtWarningMsg)

namespace lumavine {
namespace {

using S = KeychainStatus;

// Atomic because the worker increments it while interactiveReadCount may load it on another
// thread. The incremented value also numbers the request in the log lines.
std::atomic<std::int64_t> gInteractiveReads{0};

// Left out of the legacy listing by exact comparison, so an account that only begins with one of
// these names is still listed.
constexpr const char* kReserved[] = {"mac-vault-master-v1", "mac-vault-master-v2",
                                     "mac-vault-master-v2-initialized"};

MethodReply unavailable() {
    return MethodReply::error("VAULT_UNAVAILABLE", "安全存储暂不可用");
}

// A failure with a keychain status, carried out of the worker's steps.
struct StatusError {
    std::int32_t status;
};

// The one serial queue of the bridge: a worker thread that runs jobs in arrival order. It outlives
// the bridge until the job it is running ends; jobs still waiting then are dropped.
class SerialQueue {
public:
    // A job sees at most one of the two calls: run once the worker has taken it from the deque,
    // drop if the queue closes while it waits or was closed before the push.
    struct Job {
        std::function<void()> run;
        std::function<void()> drop;  // on the event loop, when the queue closes first
    };

    // The thread's lambda holds a reference to the queue, so the mutex and the condition variable
    // stay valid after the bridge lets go. Detaching means that closing never waits for a running
    // job, which may be a long service run.
    static std::shared_ptr<SerialQueue> start() {
        auto queue = std::make_shared<SerialQueue>();
        std::thread([queue] { queue->loop(); }).detach();
        return queue;
    }

    void push(Job job) {
        {
            std::lock_guard lock(mutex_);
            if (!closed_) {
                jobs_.push_back(std::move(job));
                wake_.notify_one();
                return;
            }
        }
        // Reached only when the queue is closed, and after the lock is released, so a callback
        // that comes back to the queue cannot deadlock.
        job.drop();
    }

    void close() {
        std::deque<Job> dropped;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            // Emptying the deque under the lock makes the worker's next check find it closed and
            // empty, and lets the drop callbacks run without the mutex held.
            dropped.swap(jobs_);
            wake_.notify_one();
        }
        for (auto& job : dropped) job.drop();
    }

private:
    void loop() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
                // The wait ends with no jobs only when the queue is closed, so this is the
                // thread's way out.
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Runs without the lock, so push and close do not block for the length of a job.
            job.run();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool closed_ = false;
};

std::unique_ptr<Keychain> makeKeychain(const MacSecretVaultBridge::Settings& settings) {
    if (settings.keychain) return settings.keychain();
    return std::make_unique<SecretServiceKeychain>();
}

ChannelValue keyValue(const SecretBuffer& key) {
    return ChannelValue(base64Standard(key.view()));
}

// ---- the steps, on the worker thread ----

std::optional<SecretBuffer> keychainRead(Keychain& keychain, bool allowAuthentication) {
    std::int64_t request = 0;
    if (allowAuthentication) {
        request = ++gInteractiveReads;
        qCInfo(lcVaultAccess, "Master access begin; process request=%lld",
               static_cast<long long>(request));
    }
    SecretBuffer value;
    const std::int32_t status = keychain.read(
        std::string(VaultServiceCore::kOlderAccount),
        allowAuthentication ? Keychain::Interaction::Allowed : Keychain::Interaction::Never, value);
    if (allowAuthentication) {
        qCInfo(lcVaultAccess, "Master access end; process request=%lld, status=%d",
               static_cast<long long>(request), static_cast<int>(status));
    }
    // A missing item is not a failure here: readMaster answers null for it, while createMaster,
    // reading back what it just added, turns it into an error.
    if (status == S::kItemNotFound) return std::nullopt;
    if (status != S::kSuccess) throw StatusError{status};
    // A stored value of any other length is reported as malformed instead of being handed out as a
    // key.
    if (value.size() != VaultServiceCore::kKeyBytes) throw StatusError{S::kMalformedData};
    return value;
}

std::optional<SecretBuffer> serviceMaster(const MacSecretVaultBridge::Settings& settings,
                                          const std::string& operation) {
    if (!settings.service) throw StatusError{S::kNotAvailable};
    VaultServiceLauncher launcher(*settings.service, settings.serviceLimit);
    VaultServiceLauncher::Answer answer = launcher.request(operation);
    // Only a read may find nothing. The same status from "createMaster" falls through to the next
    // line and is thrown.
    if (operation == "readMaster" && answer.status == S::kItemNotFound) return std::nullopt;
    if (answer.status != S::kSuccess) throw StatusError{answer.status};
    // A member of a local is not moved implicitly on return; without the cast the key would be
    // copied.
    return std::move(answer.master);
}

ChannelValue readMaster(const MacSecretVaultBridge::Settings& settings) {
    std::optional<SecretBuffer> key;
    if (settings.usesStableService) {
        // Counted before the attempt, so failed reads count too. In keychain mode keychainRead
        // does the counting, which keeps it at one per call in either mode.
        const std::int64_t request = ++gInteractiveReads;
        qCInfo(lcVaultAccess, "Master service access begin; process request=%lld",
               static_cast<long long>(request));
        try {
            key = serviceMaster(settings, "readMaster");
        } catch (const StatusError& e) {
            qCInfo(lcVaultAccess, "Master service access end; process request=%lld, status=%d",
                   static_cast<long long>(request), static_cast<int>(e.status));
            throw;
        }
        qCInfo(lcVaultAccess, "Master service access end; process request=%lld, status=0",
               static_cast<long long>(request));
    } else {
        key = keychainRead(*makeKeychain(settings), true);
    }
    return key ? keyValue(*key) : ChannelValue();
}

ChannelValue createMaster(const MacSecretVaultBridge::Settings& settings) {
    if (settings.usesStableService) {
        std::optional<SecretBuffer> key = serviceMaster(settings, "createMaster");
        // Success without a key must not become a null reply, which means "no key yet" to a
        // reader.
        if (!key) throw StatusError{S::kMalformedData};
        return keyValue(*key);
    }
    std::unique_ptr<Keychain> keychain = makeKeychain(settings);
    SecretBuffer fresh(VaultServiceCore::kKeyBytes);
    if (std::int32_t status = VaultServiceCore::systemRandom(fresh.data(), fresh.size())) {
        throw StatusError{status};
    }
    const Keychain::Item item{std::string(VaultServiceCore::kOlderAccount), fresh,
                              std::string(VaultServiceCore::kLabel),
                              std::string(VaultServiceCore::kKeyDescription)};
    if (std::int32_t status = keychain->add(item)) throw StatusError{status};
    // Read back without prompting, and therefore not counted as interactive. The reply carries
    // what the keychain really holds, and only if it equals the generated key.
    std::optional<SecretBuffer> stored = keychainRead(*keychain, false);
    if (!stored) throw StatusError{S::kItemNotFound};
    if (!(*stored == fresh)) throw StatusError{S::kMalformedData};
    return keyValue(*stored);
}

ChannelValue listLegacyKeys(const MacSecretVaultBridge::Settings& settings) {
    std::vector<std::string> accounts;
    const std::int32_t status = makeKeychain(settings)->listAccounts(accounts);
    // A keychain with no matching items gives an empty list, not an error.
    if (status == S::kItemNotFound) return ChannelValue(ChannelList{});
    if (status != S::kSuccess) throw StatusError{status};
    // The set sorts the names and removes repeats: "b", "a", "b" is answered as "a", "b".
    std::set<std::string> names;
    for (auto& account : accounts) {
        if (std::find(std::begin(kReserved), std::end(kReserved), account) == std::end(kReserved)) {
            names.insert(std::move(account));
        }
    }
    ChannelList list;
    for (const auto& name : names) list.emplace_back(name);
    return ChannelValue(std::move(list));
}

// Catches everything, because an exception leaving the worker's thread function would terminate
// the process. Any name other than the two compared is taken as the listing, which relies on the
// constructor registering just three methods.
MethodReply perform(const MacSecretVaultBridge::Settings& settings, const std::string& method) {
    try {
        if (method == "readMaster") return MethodReply::success(readMaster(settings));
        if (method == "createMaster") return MethodReply::success(createMaster(settings));
        return MethodReply::success(listLegacyKeys(settings));
    } catch (const StatusError& e) {
        return MethodReply::error(MacSecretVaultBridge::channelError(e.status));
    } catch (...) {
        return MethodReply::error(MacSecretVaultBridge::channelError(S::kInternalError));
    }
}

}  // namespace

struct MacSecretVaultBridge::State {
    Settings settings;
    std::shared_ptr<SerialQueue> queue;
};

MacSecretVaultBridge::Settings MacSecretVaultBridge::Settings::installed() {
    Settings settings;
    settings.usesStableService = true;
    settings.service = VaultServiceLauncher::Program::built();
    return settings;
}

std::int64_t MacSecretVaultBridge::interactiveReadCount() {
    return gInteractiveReads.load();
}

ChannelError MacSecretVaultBridge::channelError(std::int32_t status) {
    // A status without a description gets the general text; the number still reaches the app in
    // the details.
    const char* text = KeychainStatus::describe(status);
    return ChannelError{kErrorCode, text ? text : "安全存储操作失败", status};
}

namespace {

// Both parameters are taken by value because the coroutine goes on after its caller has returned.
QCoro::Task<MethodReply> enqueue(std::weak_ptr<MacSecretVaultBridge::State> weak,
                                 std::string method) {
    // The answer carries the key in base64: every copy the hand-over keeps is wiped when it goes.
    Completer<std::shared_ptr<MethodReply>> done;
    {
        // The strong reference ends with this block, before the wait, so a pending request does
        // not keep the state alive.
        auto state = weak.lock();
        QCoreApplication* app = QCoreApplication::instance();
        if (!state || !app) co_return unavailable();
        SerialQueue::Job job;
        // The job owns a copy of the settings, so it can finish after the bridge is gone.
        job.run = [settings = state->settings, method, done, app]() mutable {
            std::shared_ptr<MethodReply> reply = makeWiped(perform(settings, method));
            // Posted to the application's thread, since completing the task here would do so on
            // the worker.
            QMetaObject::invokeMethod(
                app, [done, reply]() mutable { done.complete(std::move(reply)); },
                Qt::QueuedConnection);
        };
        job.drop = [done]() mutable { done.complete(makeWiped(unavailable())); };
        state->queue->push(std::move(job));
    }
    std::shared_ptr<MethodReply> reply = co_await done.task();
    co_return std::move(*reply);
}

}  // namespace

MacSecretVaultBridge::MacSecretVaultBridge(BinaryMessenger& host, Settings settings)
    : channel_(std::make_unique<MethodChannel>(host, kChannel)),
      state_(std::make_shared<State>(State{std::move(settings), SerialQueue::start()})) {
    std::weak_ptr<State> weak = state_;
    MethodDispatcher dispatcher(ChannelError{"INVALID_ARGUMENTS", "此操作不接受参数", {}});
    for (const char* method : {"readMaster", "createMaster", "listLegacyKeys"}) {
        dispatcher.on(method, ArgumentShape::none(),
                      [weak, method](const ChannelValue&) { return enqueue(weak, method); });
    }
    channel_->setMethodCallHandler(dispatcher.handler());
}

MacSecretVaultBridge::~MacSecretVaultBridge() {
    // Answers the waiting requests on the spot; a job already running finishes on its own and
    // still posts its reply.
    state_->queue->close();
}

}  // namespace lumavine
