// MacSecretVaultBridge: the host's side of the vault channel "quillbay/mac_secret_vault": reads
// and creates the vault's master key and lists the keychain items of older builds, for the app's
// MacSecretVaultPlatform.
//
//     InProcessMessenger messenger;
//     MacSecretVaultBridge bridge(messenger.host(), MacSecretVaultBridge::Settings::installed());
//
// Methods (no arguments; an argument gets "INVALID_ARGUMENTS", an unknown method the
// not-implemented answer): "readMaster" answers the key as standard base64 or null when there is
// none; "createMaster" the new key; "listLegacyKeys" the sorted accounts of the older items
// (never the three master-key accounts). Every failure is the channel error "Unexpected security
// result code" with the keychain status unchanged in the details (KeychainStatus); an unexpected
// exception is the status kInternalError.
//
// Two modes (Settings::usesStableService): in service mode every read and creation is one run of
// the vault service (VaultServiceLauncher; time limit 180 s, kNotAvailable when no service is
// configured); in keychain mode the host keeps the key itself under "mac-vault-master-v1". The
// listing always runs here, over the Secret Service, without prompting. All the work runs on one
// worker thread, one request at a time in arrival order; answers come back on the event loop.
// Interactive reads are counted and logged (category "com.quillbay.chat.VaultAccess"). When the
// bridge is destroyed, requests that have not started are answered "VAULT_UNAVAILABLE", and later
// calls too. Needs a QCoreApplication; the messenger must outlive the bridge.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "channels/binary_messenger.h"
#include "channels/method_reply.h"
#include "host/platform/vault_service_launcher.h"
#include "keychain/keychain.h"

namespace lumavine {

class MethodChannel;

class MacSecretVaultBridge {
public:
    static constexpr const char* kChannel = "quillbay/mac_secret_vault";
    static constexpr const char* kErrorCode = "Unexpected security result code";
    static constexpr std::chrono::milliseconds kServiceLimit{180'000};

    struct Settings {
        // "AHUsesStableVaultService": the vault service keeps the key.
        bool usesStableService = true;
        // The service to run; none fails every read and creation with kNotAvailable.
        std::optional<VaultServiceLauncher::Program> service;
        std::chrono::milliseconds serviceLimit = kServiceLimit;
        // The keychain of keychain mode and of the listing, made on the worker thread for each
        // request; empty means the Secret Service.
        std::function<std::unique_ptr<Keychain>()> keychain;

        // Service mode with the service this build made.
        static Settings installed();
    };

    MacSecretVaultBridge(BinaryMessenger& host, Settings settings);
    ~MacSecretVaultBridge();
    MacSecretVaultBridge(const MacSecretVaultBridge&) = delete;
    MacSecretVaultBridge& operator=(const MacSecretVaultBridge&) = delete;

    // The reads made with interaction allowed so far in this process.
    static std::int64_t interactiveReadCount();

    // The channel error of a keychain status.
    static ChannelError channelError(std::int32_t status);

    struct State;

private:
    std::unique_ptr<MethodChannel> channel_;
    std::shared_ptr<State> state_;
};

}  // namespace lumavine
