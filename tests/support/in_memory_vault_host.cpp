/*
 * Serves three vault methods on a channel from plain fields that a test sets. Each handler passes
 * its work to answer(), which records the call and applies the injected failures before the work
 * runs. The channel handlers capture this object, so it must stay in place while calls can arrive.
 */
#include "support/in_memory_vault_host.h"

#include <algorithm>

#include "app/core/b64.h"
#include "channels/method_dispatcher.h"

namespace lumavine::test {

InMemoryVaultHost::InMemoryVaultHost(BinaryMessenger& host)
    : channel_(host, "quillbay/mac_secret_vault") {
    MethodDispatcher d(ChannelError{"INVALID_ARGUMENTS", "此操作不接受参数", {}});
    d.on("readMaster", ArgumentShape::none(), [this](const ChannelValue&) {
        return answer("readMaster", [this] {
            // Without a master the reply is a successful null value, not an error.
            return master ? ChannelValue(base64Standard(*master)) : ChannelValue();
        });
    });
    d.on("createMaster", ArgumentShape::none(), [this](const ChannelValue&) {
        return answer("createMaster", [this] {
            master = createdMaster;
            return ChannelValue(base64Standard(*master));
        });
    });
    d.on("listLegacyKeys", ArgumentShape::none(), [this](const ChannelValue&) {
        return answer("listLegacyKeys", [this] {
            ChannelList names;
            for (const auto& n : legacy) names.emplace_back(n);
            return ChannelValue(std::move(names));
        });
    });
    channel_.setMethodCallHandler(d.handler());
}

int InMemoryVaultHost::count(const std::string& method) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), method));
}

template <typename Work>
QCoro::Task<MethodReply> InMemoryVaultHost::answer(std::string method, Work work) {
    // The order matters: a call is counted even while held or when it fails, and the failure
    // fields are read only after the gate opens. The work comes last, so a failed or overridden
    // "createMaster" leaves `master` unchanged.
    calls.push_back(method);
    if (silent) co_await gate_.task();
    if (failStatus && (!failMethod || *failMethod == method)) {
        co_return MethodReply::error("Unexpected security result code", "安全存储操作失败",
                                     *failStatus);
    }
    if (rawAnswer) co_return MethodReply::success(*rawAnswer);
    co_return MethodReply::success(work());
}

}  // namespace lumavine::test
