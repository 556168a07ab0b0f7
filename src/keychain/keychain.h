// Keychain: the generic-password items of the service "com.quillbay.chat", each named by its
// account. The vault service's logic, the host's bridge and the reader of older items run over
// it; SecretServiceKeychain keeps the items in the desktop's Secret Service, tests use an
// in-memory one. Every call answers a KeychainStatus.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "keychain/secret_buffer.h"

namespace lumavine {

class Keychain {
public:
    enum class Interaction {
        Never,    // a locked item gives kInteractionNotAllowed
        Allowed,  // the keyring may ask the user to unlock; a dismissed prompt gives kUserCancelled
    };

    struct Item {
        std::string account;
        SecretBuffer value;
        std::string label;
        std::string description;
    };

    virtual ~Keychain() = default;

    // The whole value of the item (binary, zero bytes included) into `value`; kItemNotFound
    // when no item has that account.
    virtual std::int32_t read(const std::string& account, Interaction interaction,
                              SecretBuffer& value) = 0;
    // Adds the item without interaction; kDuplicateItem when an item with that account exists
    // (it is left as it was).
    virtual std::int32_t add(const Item& item) = 0;
    // The accounts of every item of the service, locked ones included, without reading values
    // and without interaction; one item per entry, in no particular order.
    virtual std::int32_t listAccounts(std::vector<std::string>& accounts) = 0;
};

}  // namespace lumavine
