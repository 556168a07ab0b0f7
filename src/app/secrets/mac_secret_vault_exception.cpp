/*
 * Each failure code is the index of a row in one table that holds its code name and its Chinese
 * text. The constructor and the text lookups all go through entry(), so the order of the rows must
 * follow the enum.
 */
#include "app/secrets/mac_secret_vault_exception.h"

#include <cstddef>

namespace lumavine {
namespace {

struct Entry {
    const char* code;
    const char* message;
};

// In the order of MacSecretVaultException::Code.
constexpr Entry kEntries[] = {
    {"vaultMissing", "原来的密钥库文件无法读取，已停止初始化以保护原身份。"},
    {"masterMissing", "原密钥库的解锁密钥不存在，已停止初始化以保护原身份。"},
    {"invalidMaster", "密钥库解锁密钥格式异常，已停止初始化。"},
    {"invalidVault", "密钥库格式异常，已停止初始化；不会替换原身份。"},
    {"authenticationFailed", "密钥库完整性校验失败，已停止初始化；不会替换原身份。"},
    {"invalidLegacyList", "旧密钥列表存在重复项目，已暂停迁移。"},
    {"invalidKey", "密钥项目名称格式异常。"},
    {"legacyItemMissing", "迁移中的旧密钥项目无法读取，已暂停；原身份不会被替换。"},
    {"vaultTooLarge", "密钥库超过大小限制。"},
    {"cancelled", "密钥库操作已取消，请手动重试。"},
    {"closed", "密钥库会话已结束。"},
};
// The last code, closed, has the value 10, so 11 rows are needed. Only the number of rows is
// checked: swapped rows still compile, and a code added after closed would index past the table.
static_assert(std::size(kEntries) ==
              static_cast<std::size_t>(MacSecretVaultException::Code::closed) + 1);

const Entry& entry(MacSecretVaultException::Code code) {
    return kEntries[static_cast<std::size_t>(code)];
}

}  // namespace

MacSecretVaultException::MacSecretVaultException(Code code)
    : std::runtime_error(messageText(code)), kind_(code) {}

std::string MacSecretVaultException::code() const {
    return codeText(kind_);
}

const char* MacSecretVaultException::codeText(Code code) {
    return entry(code).code;
}

const char* MacSecretVaultException::messageText(Code code) {
    return entry(code).message;
}

}  // namespace lumavine
