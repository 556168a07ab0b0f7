// VaultSeal: the sealed text of the secret vault, as stored in the state row
// "mac-secret-vault-v1".
//
//     std::string text = VaultSeal::seal(masterKey, snapshot);
//         // {"v":1,"nonce":"<12 bytes>","ciphertext":"<...>","mac":"<16 bytes>"}
//     VaultSnapshot back = VaultSeal::open(masterKey, text);
//
// AES-256-GCM under the 32-byte master key with a fresh random 12-byte nonce per seal; the
// associated data is the UTF-8 of kAssociatedData; the plaintext is the compact JSON text of the
// snapshot. Each field is standard base64 with "=" fill. `open` is strict: a text over 16 MiB, not
// a JSON object, other keys than exactly these four, a `v` other than the integer 1, fields that
// are not base64 text, a nonce that is not 12 bytes, a tag that is not 16 bytes or an empty
// ciphertext fail with "invalidVault"; a tag that does not verify fails with
// "authenticationFailed"; a plaintext that is not a valid snapshot fails with "invalidVault".
// Every plaintext buffer is zero-filled before these return, also on failure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "app/core/bytes.h"
#include "app/core/crypto_primitives.h"
#include "app/secrets/vault_snapshot.h"

namespace lumavine {

class VaultSeal {
public:
    static constexpr std::string_view kAssociatedData = "com.quillbay.chat/mac-secret-vault/v1";
    static constexpr std::size_t kMaxSealedLength = 16777216;
    static constexpr std::size_t kNonceBytes = crypto::kAesGcmNonceBytes;
    static constexpr std::size_t kTagBytes = crypto::kAesGcmTagBytes;

    // The sealed text; its length is not limited here (the vault refuses one over the limit).
    static std::string seal(ByteView masterKey, const VaultSnapshot& snapshot);
    // The snapshot inside `sealed`; throws MacSecretVaultException.
    [[nodiscard]] static VaultSnapshot open(ByteView masterKey, std::string_view sealed);
};

}  // namespace lumavine
