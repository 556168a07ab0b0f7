// SecretServiceKeychain: the Keychain in the desktop's Secret Service (gnome-keyring, KWallet),
// through libsecret.
//
//     SecretServiceKeychain keychain;   // connects on first use, on the session bus
//     SecretBuffer key;
//     std::int32_t status = keychain.read("mac-vault-master-v2", Keychain::Interaction::Never,
//     key);
//
// An item is a password of the schema "com.quillbay.chat" with the attributes "service" (always
// "com.quillbay.chat") and "account" (the item's name), and "description" when it has one; new
// items go to the default collection (the login keyring) with the content type
// "application/octet-stream", and values are read whole, zero bytes included. The Secret Service
// replaces an item with the same attributes silently, so `add` searches first; callers that add
// from several processes serialise themselves (the vault service takes a lock file).
// Blocking calls: use it off the event loop's thread, one thread per object at a time.
#pragma once

#include <string>

#include "keychain/keychain.h"

// GLib's and libsecret's own type names, declared here so that users need not include them.
using GError = struct _GError;                // NOLINT(bugprone-reserved-identifier)
using SecretService = struct _SecretService;  // NOLINT(bugprone-reserved-identifier)

namespace lumavine {

class SecretServiceKeychain final : public Keychain {
public:
    static constexpr const char* kSchema = "com.quillbay.chat";
    static constexpr const char* kService = "com.quillbay.chat";
    static constexpr const char* kServiceAttribute = "service";
    static constexpr const char* kAccountAttribute = "account";
    static constexpr const char* kDescriptionAttribute = "description";

    SecretServiceKeychain() = default;
    ~SecretServiceKeychain() override;
    SecretServiceKeychain(const SecretServiceKeychain&) = delete;
    SecretServiceKeychain& operator=(const SecretServiceKeychain&) = delete;

    std::int32_t read(const std::string& account, Interaction interaction,
                      SecretBuffer& value) override;
    std::int32_t add(const Item& item) override;
    std::int32_t listAccounts(std::vector<std::string>& accounts) override;

    // The one mapping of Secret Service failures to keychain statuses: a dismissed prompt or a
    // cancelled call is kUserCancelled, a locked item kInteractionNotAllowed, a missing one
    // kItemNotFound, no Secret Service on the session bus (no bus, nobody owns the name, the
    // provider cannot be started) kNoKeychain, a refused call kAuthorisationFailed, anything else
    // kNotAvailable. Null is success.
    static std::int32_t statusOf(const GError* error);

private:
    std::int32_t connect();
    // The read of an item that is locked (or changed under the quick read): through item proxies,
    // unlocking when allowed.
    std::int32_t readLocked(const std::string& account, Interaction interaction,
                            SecretBuffer& value);

    SecretService* service_ = nullptr;
};

}  // namespace lumavine
