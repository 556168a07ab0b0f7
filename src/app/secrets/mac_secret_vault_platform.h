// MacSecretVaultPlatform: the app's side of the channel "quillbay/mac_secret_vault", the three
// calls the secret vault makes to the host, which keeps the vault's master key in the keychain.
//
//     MacSecretVaultPlatform platform(messenger);             // Clock::system() for the limit
//     std::optional<SecretBytes> key = co_await platform.readMaster();
//     SecretBytes created = co_await platform.createMaster();
//     std::vector<std::string> legacy = co_await platform.listLegacyKeys();
//
// Every call is one method call without arguments. The shape of each answer is checked before
// the vault sees it (format errors with the texts below); channel errors from the host, such as
// "Unexpected security result code" with the keychain status as details, pass through unchanged
// as ChannelException. The host may take up to 180 s, so each call fails with TimeoutException
// after 190 s. Keys come back as SecretBytes, and the base64 text and reply bytes that carried
// them are zero-filled. No state; no retries (those are the user's). The object may be destroyed
// while calls wait; the messenger and the clock must outlive them.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/async/clock.h"
#include "app/core/bytes.h"
#include "app/core/crypto_primitives.h"
#include "channels/binary_messenger.h"
#include "channels/method_channel.h"

namespace lumavine {

class MacSecretVaultPlatform {
public:
    static constexpr std::string_view kChannel = "quillbay/mac_secret_vault";
    static constexpr std::chrono::milliseconds kCallLimit{190'000};
    static constexpr std::size_t kMasterKeyBytes = crypto::kAesGcmKeyBytes;
    // Keychain items never offered for the move into the vault.
    static constexpr std::array<std::string_view, 5> kReservedLegacyNames = {
        "mac-vault-master-v1", "mac-vault-master-v2", "mac-vault-master-v2-initialized",
        "appearance-v1", "display-name"};

    explicit MacSecretVaultPlatform(BinaryMessenger& messenger, Clock& clock = Clock::system());

    // The 32 key bytes, or none when no master key exists yet.
    QCoro::Task<std::optional<SecretBytes>> readMaster() const;
    // The new key; an answer of none fails like any other malformed answer.
    QCoro::Task<SecretBytes> createMaster() const;
    // The usable names of the keychain items of older builds, without duplicates, sorted.
    QCoro::Task<std::vector<std::string>> listLegacyKeys() const;

    // The shared check of the two key answers: standard base64 text of exactly 32 bytes. Wipes
    // the text in `answer`.
    static SecretBytes _decodeMaster(ChannelValue& answer);

private:
    QCoro::Task<ChannelValue> call(std::string method) const;

    MethodChannel channel_;
    Clock& clock_;
};

}  // namespace lumavine
