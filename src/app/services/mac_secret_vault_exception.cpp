/*
 * Turns a vault failure code into an exception with two texts: a Chinese message for people,
 * available through `what()`, and a fixed English identifier from `code()` that callers can
 * compare or log. Both come from switches over the same codes, so a new code needs a case in each.
 */
#include "app/services/mac_secret_vault_exception.h"

namespace lumavine {

// The base class copies the message; the code is kept beside it, so handlers need not parse text.
MacSecretVaultException::MacSecretVaultException(Code code)
    : std::runtime_error(messageText(code)), kind_(code) {}

std::string MacSecretVaultException::code() const {
    return codeText(kind_);
}

// Returns string literals, which stay valid for the whole run, so nobody frees them.
const char* MacSecretVaultException::codeText(Code code) {
    switch (code) {
        case Code::vaultMissing:
            return "vaultMissing";
        case Code::masterMissing:
            return "masterMissing";
        case Code::invalidMaster:
            return "invalidMaster";
        case Code::invalidVault:
            return "invalidVault";
        case Code::authenticationFailed:
            return "authenticationFailed";
        case Code::invalidLegacyList:
            return "invalidLegacyList";
        case Code::invalidKey:
            return "invalidKey";
        case Code::legacyItemMissing:
            return "legacyItemMissing";
        case Code::vaultTooLarge:
            return "vaultTooLarge";
        case Code::cancelled:
            return "cancelled";
        case Code::closed:
            return "closed";
    }
    // Reached for a value that no case names; without it the function would end without a result.
    return "unknown";
}

const char* MacSecretVaultException::messageText(Code code) {
    switch (code) {
        case Code::vaultMissing:
            return "原来的密钥库文件无法读取，已停止初始化以保护原身份。";
        case Code::masterMissing:
            return "原密钥库的解锁密钥不存在，已停止初始化以保护原身份。";
        case Code::invalidMaster:
            return "密钥库解锁密钥格式异常，已停止初始化。";
        case Code::invalidVault:
            return "密钥库格式异常，已停止初始化；不会替换原身份。";
        case Code::authenticationFailed:
            return "密钥库完整性校验失败，已停止初始化；不会替换原身份。";
        case Code::invalidLegacyList:
            return "旧密钥列表存在重复项目，已暂停迁移。";
        case Code::invalidKey:
            return "密钥项目名称格式异常。";
        case Code::legacyItemMissing:
            return "迁移中的旧密钥项目无法读取，已暂停；原身份不会被替换。";
        case Code::vaultTooLarge:
            return "密钥库超过大小限制。";
        case Code::cancelled:
            return "密钥库操作已取消，请手动重试。";
        case Code::closed:
            return "密钥库会话已结束。";
    }
    // An unnamed value gives an empty message, not null, because the constructor builds a string
    // from it.
    return "";
}

}  // namespace lumavine
