// SecretServiceLegacyStorage: the keychain items of older builds on the Linux desktop, read from
// the Secret Service (GNOME Keyring, KWallet...) with libsecret.
//
// An item is a password of the schema "com.quillbay.chat" whose attribute "service" is
// "com.quillbay.chat" and whose attribute "account" is the item's name, the generic-password
// fields of the keychain (SecretServiceKeychain). The value is read whole, zero bytes included.
// The read may unlock the collection (the desktop may prompt). It runs on a worker thread, so the
// event loop goes on meanwhile; the answer comes back on the loop. A failure fails with
// ChannelException "Unexpected security result code" and the keychain status as details
// (KeychainStatus): an item that stays locked after the unlock prompt gives -128 (dismissed), no
// Secret Service on the session bus -25294 (the user can retry once one runs).
#pragma once

#include "app/secrets/legacy_secure_storage.h"

namespace lumavine {

class SecretServiceLegacyStorage : public LegacySecureStorage {
public:
    QCoro::Task<std::optional<std::string>> read(std::string name) override;
};

}  // namespace lumavine
