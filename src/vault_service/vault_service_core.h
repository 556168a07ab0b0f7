// VaultServiceCore: what the vault service does with one request, over a Keychain and a source of
// random bytes, without any system service of its own (the executable adds the socket, the
// caller check and the lock).
//
//     SecretServiceKeychain keychain;
//     VaultServiceCore core(keychain);                // getrandom() for new keys
//     VaultMessage reply = core.handle(request);
//
// The keychain layout: the key item "mac-vault-master-v2" (32 bytes), committed by the marker
// item "mac-vault-master-v2-initialized" (the 31 bytes of kCommittedMarker), written only after
// the key item reads back intact; the older layout's item "mac-vault-master-v1" is read (and moved
// into the key item on the first read) but never changed. A request {"version": 1, "operation":
// "readMaster" | "createMaster"} (exactly these two entries) gets {"version": 1, "status": s} and
// "master" (the 32 key bytes) when s is 0; any other request gets status kBadRequest.
// readMaster: kItemNotFound when no key exists in either layout; createMaster: kDuplicateItem when
// one does. A marker with other text, or a marker without the key item, is kMalformedData and no
// key is ever created over it. A failed read of the older item passes its status on (a dismissed
// unlock prompt, a locked keyring, a value of the wrong length), so the cause reaches the user.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "keychain/keychain.h"
#include "vault_service/vault_message.h"

namespace lumavine {

class VaultServiceCore {
public:
    static constexpr std::string_view kOlderAccount = "mac-vault-master-v1";
    static constexpr std::string_view kKeyAccount = "mac-vault-master-v2";
    static constexpr std::string_view kMarkerAccount = "mac-vault-master-v2-initialized";
    static constexpr std::string_view kCommittedMarker = "amber-harbor-vault:v2:committed";
    static constexpr std::string_view kLabel = "琥珀港 · 本机密钥库";
    static constexpr std::string_view kKeyDescription = "保护此设备的身份与群密钥";
    static constexpr std::string_view kMarkerDescription = "本机密钥迁移完成标记（不含密钥）";
    static constexpr std::size_t kKeyBytes = 32;

    // Fills the buffer with secure random bytes; a non-zero status when it cannot.
    using RandomSource = std::function<std::int32_t(std::uint8_t* data, std::size_t size)>;

    explicit VaultServiceCore(Keychain& keychain, RandomSource random = systemRandom);

    VaultMessage handle(const VaultMessage& request);

    static std::int32_t systemRandom(std::uint8_t* data, std::size_t size);

private:
    std::int32_t readCurrentMaster(SecretBuffer& key);
    std::int32_t readItem(std::string_view account, Keychain::Interaction interaction,
                          std::size_t length, SecretBuffer& data);
    std::int32_t persistMaster(const SecretBuffer& key, SecretBuffer& stored);
    std::int32_t ensureMarker();
    std::int32_t addItem(std::string_view account, const SecretBuffer& value, bool isMarker);
    std::int32_t readMaster(SecretBuffer& key);
    std::int32_t createMaster(SecretBuffer& key);

    Keychain& keychain_;
    RandomSource random_;
};

}  // namespace lumavine
