// SecretServiceLegacyStorage: the keychain items of older builds on the Linux desktop, read from
// the Secret Service (GNOME Keyring, KWallet...) with libsecret.
//
// An item is a password of the schema "com.quillbay.chat" whose attribute "service" is
// "com.quillbay.chat" and whose attribute "account" is the item's name, the generic-password
// fields of the keychain. The read may unlock the collection (the desktop may prompt). It runs on
// a worker thread, so the event loop goes on meanwhile; the answer comes back on the loop.
// A failure of the Secret Service fails with ChannelException "Unexpected security result code"
// and the status -25291 (not available); a dismissed prompt with -128 (cancelled by the user).
#pragma once

#include "app/secrets/legacy_secure_storage.h"

namespace lumavine {

class SecretServiceLegacyStorage : public LegacySecureStorage {
public:
    static constexpr const char* kSchema = "com.quillbay.chat";
    static constexpr const char* kServiceAttribute = "service";
    static constexpr const char* kAccountAttribute = "account";
    static constexpr int kNotAvailable = -25291;
    static constexpr int kUserCancelled = -128;

    QCoro::Task<std::optional<std::string>> read(std::string name) override;
};

}  // namespace lumavine
