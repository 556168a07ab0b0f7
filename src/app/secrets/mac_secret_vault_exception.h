// MacSecretVaultException: the fixed failures of the secret vault, each a code and the Chinese
// text that explains it.
//
//     throw MacSecretVaultException(MacSecretVaultException::Code::vaultMissing);
//     catch (const MacSecretVaultException& e) { if (e.code() == "vaultMissing") ... }
#pragma once

#include <stdexcept>
#include <string>

namespace lumavine {

class MacSecretVaultException : public std::runtime_error {
public:
    enum class Code {
        vaultMissing,          // the sealed row is gone although a vault existed
        masterMissing,         // a sealed vault exists but the host has no master key
        invalidMaster,         // the master key is not 32 bytes
        invalidVault,          // the sealed text or the snapshot breaks the format
        authenticationFailed,  // the GCM tag does not verify
        invalidLegacyList,     // the legacy list names an item twice
        invalidKey,            // a name is empty or longer than 4096 characters
        legacyItemMissing,     // a listed legacy item reads as absent
        vaultTooLarge,         // the sealed text would exceed its size limit
        cancelled,             // queued before a retry
        closed,                // the vault was closed
    };

    explicit MacSecretVaultException(Code code);

    Code kind() const { return kind_; }
    // The code as text, e.g. "vaultMissing".
    std::string code() const;
    std::string message() const { return what(); }

    static const char* codeText(Code code);
    static const char* messageText(Code code);

private:
    Code kind_;
};

}  // namespace lumavine
