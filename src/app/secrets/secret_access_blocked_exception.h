// SecretAccessBlockedException: the system keychain refused access (the user cancelled its prompt,
// authorisation failed, interaction is not allowed, or the keychain does not exist). Every secret
// operation fails with it until the user retries (LocalStore::retrySecretAccess).
#pragma once

#include <stdexcept>

namespace lumavine {

class SecretAccessBlockedException : public std::runtime_error {
public:
    static constexpr const char* kText = "安全存储访问已暂停，请在系统中允许访问后点击重试。";
    SecretAccessBlockedException() : std::runtime_error(kText) {}
};

}  // namespace lumavine
