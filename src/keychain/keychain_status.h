// The statuses of keychain work, shared by the host's vault bridge, the vault service and the
// app's reader of older items: 0 is success, every failure one of the negative numbers below,
// which the app's secret session cache and the vault screens know.
//
//     if (status == KeychainStatus::kItemNotFound) ...   // "no such item" is not a refusal
#pragma once

#include <cstdint>

namespace lumavine {

struct KeychainStatus {
    static constexpr std::int32_t kSuccess = 0;
    static constexpr std::int32_t kUserCancelled = -128;  // the unlock prompt was dismissed
    static constexpr std::int32_t kBadRequest = -50;
    static constexpr std::int32_t kAllocationFailed = -108;
    static constexpr std::int32_t kInternalError = -2070;
    static constexpr std::int32_t kNotAvailable = -25291;
    static constexpr std::int32_t kAuthorisationFailed = -25293;
    // No Secret Service answers on the session bus. The app counts it as a refusal the user can
    // retry once a provider (gnome-keyring, KWallet) runs.
    static constexpr std::int32_t kNoKeychain = -25294;
    static constexpr std::int32_t kDuplicateItem = -25299;
    static constexpr std::int32_t kItemNotFound = -25300;
    // The collection is locked and the request may not prompt.
    static constexpr std::int32_t kInteractionNotAllowed = -25308;
    static constexpr std::int32_t kMalformedData = -26275;

    // A short English description of a status, or nullptr for one this system does not raise.
    static const char* describe(std::int32_t status);
};

}  // namespace lumavine
