/*
 * Fixes the codes, statuses and user texts of the relay client's errors and owns their shared
 * instances. The standing upgrade block, the quota error and the transport change are
 * function-local statics, built on first use and kept until the process ends; each `raise`
 * rethrows what its `pointer` returns.
 */
#include "app/net/api_errors.h"

namespace lumavine {

ApiException::ApiException(const std::string& message, std::string code, std::optional<int> status)
    : std::runtime_error(message), code_(std::move(code)), status_(status) {}

const char* const UpgradeRequiredException::kUpdateMessage =
    "请更新 Lumavine 后继续参与讨论。本机聊天记录和待发消息仍然保留。";

// Code and status 426 are the same for each block; callers can vary only the text, the policy and
// `recoverable`.
UpgradeRequiredException::UpgradeRequiredException(const std::string& message,
                                                   std::optional<Json> policy, bool recoverable)
    : ApiException(message, "client_upgrade_required", 426),
      policy_(std::move(policy)),
      recoverable_(recoverable) {}

const UpgradeRequiredException& UpgradeRequiredException::standardBlock() {
    static const UpgradeRequiredException block(kUpdateMessage, std::nullopt, false);
    return block;
}

StorageQuotaException::StorageQuotaException()
    : ApiException("服务今日写入额度已用完，消息保存在本机，额度恢复后会自动重试",
                   "storage_quota_exceeded", 503) {}

const std::exception_ptr& StorageQuotaException::pointer() {
    // Made inside a member because the constructor is private; C++ runs this initialisation once,
    // even when threads race here.
    static const std::exception_ptr p = std::make_exception_ptr(StorageQuotaException());
    return p;
}

void StorageQuotaException::raise() {
    std::rethrow_exception(pointer());
}

const std::exception_ptr& TransportChangedException::pointer() {
    static const std::exception_ptr p = std::make_exception_ptr(TransportChangedException());
    return p;
}

void TransportChangedException::raise() {
    std::rethrow_exception(pointer());
}

}  // namespace lumavine
