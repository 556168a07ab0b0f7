// PushService: what the engine holds for system pushes. No push service is offered on this
// platform, so the object makes no registration and sends nothing to the relay: it reports that
// there are no system pushes, keeps the engine's relay client and group-hint callback, and runs
// registration retries as empty steps of its one chain of push work.
//
//     PushService push;
//     push.setChangeCallback([this] { changed(); });
//     push.setOnGroupHint([this](const std::string& groupId, bool opened) { ... });
//     push.initialize().onDone([this] { changed(); });   // the settings screen shows statusText()
//     push.setApi(api.get());                             // a new client: generation + 1
//     co_await push.retryRegistration();                  // the reconnect pass
//     push.dispose();
//
// There is no push platform object (nothing to create or call), no background-message handler
// and no use of secure storage. The group-hint callback is stored for the engine but never called
// here. Runs on the event loop.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "app/async/serial_chain.h"
#include "app/async/shared_task.h"

namespace lumavine {

class ApiClient;

class PushService {
public:
    // (group id, opened) of a push that named a group.
    using GroupHint = std::function<void(const std::string& groupId, bool opened)>;

    // The status before `initialize`.
    static constexpr std::string_view kStatusUnconfigured = "推送尚未配置";
    // The status once initialised. The settings screen's translations key on this exact text, so
    // it stays word for word as the screens know it.
    static constexpr std::string_view kStatusNoSystemPush =
        "Mac 版暂不提供系统推送；保持应用运行可同步，退出后重开补收";

    PushService() = default;
    PushService(const PushService&) = delete;
    PushService& operator=(const PushService&) = delete;

    // What the settings screen shows about pushes.
    const std::string& statusText() const { return statusText_; }
    // Goes up when the relay client changes and on `dispose`.
    std::uint64_t generation() const { return generation_; }
    bool isDisposed() const { return disposed_; }

    // The first call sets the status to kStatusNoSystemPush and then notifies, unless disposed;
    // every call returns that first call's result (a failure of the change callback included).
    SharedTask<void> initialize();

    // The engine's current relay client (not owned; may be null). A different client is stored
    // and bumps the generation; the same one changes nothing.
    void setApi(ApiClient* api);
    ApiClient* api() const { return api_; }

    void setOnGroupHint(GroupHint callback) { onGroupHint_ = std::move(callback); }
    const GroupHint& onGroupHint() const { return onGroupHint_; }

    // The engine's change notification.
    void setChangeCallback(std::function<void()> callback) { changed_ = std::move(callback); }

    // Queues an empty registration step on the push chain, behind every step queued before it;
    // completes when the step has run. Nothing else happens: there is nothing to register with.
    QCoro::Task<void> retryRegistration();

    // Marks the service disposed and bumps the generation.
    void dispose();

private:
    std::string statusText_{kStatusUnconfigured};
    std::uint64_t generation_ = 0;
    ApiClient* api_ = nullptr;
    GroupHint onGroupHint_;
    std::function<void()> changed_;
    SerialChain chain_;
    bool disposed_ = false;
    std::optional<SharedTask<void>> initialized_;
};

}  // namespace lumavine
