/*
 * Turns a keychain status number into a fixed English sentence through one switch; the strings are
 * literals, so callers may keep the pointer and must not free it.
 */
#include "keychain/keychain_status.h"

namespace lumavine {

const char* KeychainStatus::describe(std::int32_t status) {
    switch (status) {
        case kSuccess:
            return "No error.";
        case kUserCancelled:
            return "The user dismissed the keyring's unlock prompt.";
        case kBadRequest:
            return "The request to the vault service was malformed.";
        case kAllocationFailed:
            return "Memory could not be allocated.";
        case kInternalError:
            return "An internal error occurred.";
        case kNotAvailable:
            return "The keyring or the vault service is not available.";
        case kAuthorisationFailed:
            return "The Secret Service refused access.";
        case kNoKeychain:
            return "No Secret Service is running (start gnome-keyring or KWallet's Secret "
                   "Service).";
        case kDuplicateItem:
            return "The item already exists in the keyring.";
        case kItemNotFound:
            return "The item could not be found in the keyring.";
        case kInteractionNotAllowed:
            return "The keyring is locked.";
        case kMalformedData:
            return "The keyring item's data is malformed.";
        // A number outside the table, such as -1, gives nullptr, so callers must test the result
        // before printing it or building a std::string from it. A status added to KeychainStatus
        // needs its own case here, or it lands in this branch.
        default:
            return nullptr;
    }
}

}  // namespace lumavine
