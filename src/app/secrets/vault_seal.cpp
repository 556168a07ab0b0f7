/*
 * Seals a vault snapshot into a JSON text and opens it again with the same master key. Sealing
 * runs snapshot, JSON, compact text, AES-GCM, base64 fields; opening goes back the same way and
 * checks the outer object completely before it decrypts. Both directions use the same associated
 * data, so a text sealed under another label does not verify. Scope guards wipe the plaintext JSON
 * and text on return and on exceptions.
 */
#include "app/secrets/vault_seal.h"

#include <optional>

#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/errors.h"
#include "app/core/json_util.h"
#include "app/secrets/mac_secret_vault_exception.h"

namespace lumavine {
namespace {

using Code = MacSecretVaultException::Code;

[[noreturn]] void invalidVault() {
    throw MacSecretVaultException(Code::invalidVault);
}

// Zero-fills a JSON value that held secrets when the scope ends, also on exceptions.
struct WipeJson {
    Json& json;
    ~WipeJson() { wipeJsonStrings(json); }
};
// Holds a reference, so it must be declared after the text it guards: locals are destroyed in
// reverse order, and the wipe then runs while the text still exists.
struct WipeText {
    std::string& text;
    ~WipeText() { secureWipe(text); }
};

// `key` must be present, because a const JSON lookup cannot add a missing one; `open` checks all
// four keys first.
Bytes field(const Json& outer, const char* key) {
    const Json& value = outer[key];
    if (!value.is_string()) invalidVault();
    try {
        return unbase64Standard(value.get_ref<const std::string&>());
    } catch (const Base64Exception&) {
        invalidVault();
    }
}

VaultSnapshot snapshotOf(const SecretBytes& plain) {
    const std::string_view text(reinterpret_cast<const char*>(plain.data()), plain.size());
    Json json;
    // The snapshot is built before this guard runs, so wiping the JSON leaves the returned values
    // intact.
    WipeJson wipe{json};
    try {
        json = parseJson(text);  // refuses malformed UTF-8 too
        return VaultSnapshot::fromJson(json);
    } catch (const nlohmann::json::exception&) {
        invalidVault();
    } catch (const FormatException&) {
        invalidVault();
    }
}

}  // namespace

std::string VaultSeal::seal(ByteView masterKey, const VaultSnapshot& snapshot) {
    Json json = snapshot.toJson();
    WipeJson wipeJson{json};
    std::string plain = compactJson(json);
    WipeText wipePlain{plain};
    // GCM loses its protection when a nonce repeats under one key, so each seal draws a new one.
    const Bytes nonce = crypto::randomBytes(kNonceBytes);
    const Bytes sealed =
        crypto::aesGcmSeal(masterKey, nonce, crypto::view(kAssociatedData), crypto::view(plain));
    // The cipher output ends with the tag: 100 plaintext bytes give 116, split into 100 for
    // "ciphertext" and 16 for "mac".
    const ByteView all(sealed);
    Json outer = Json::object();
    outer["v"] = 1;
    outer["nonce"] = base64Standard(nonce);
    outer["ciphertext"] = base64Standard(all.first(all.size() - kTagBytes));
    outer["mac"] = base64Standard(all.last(kTagBytes));
    return compactJson(outer);
}

VaultSnapshot VaultSeal::open(ByteView masterKey, std::string_view sealed) {
    if (sealed.size() > kMaxSealedLength) invalidVault();
    Json outer;
    try {
        outer = parseJson(sealed);
    } catch (const nlohmann::json::exception&) {
        invalidVault();
    }
    static const char* const kKeys[] = {"v", "nonce", "ciphertext", "mac"};
    if (!outer.is_object() || outer.size() != std::size(kKeys)) invalidVault();
    for (const char* key : kKeys) {
        if (!outer.contains(key)) invalidVault();
    }
    if (!numberIs(jsonField(outer, "v"), 1, NumberReading::integer)) invalidVault();
    const Bytes nonce = field(outer, "nonce");
    Bytes ciphertext = field(outer, "ciphertext");
    const Bytes mac = field(outer, "mac");
    if (nonce.size() != kNonceBytes || mac.size() != kTagBytes || ciphertext.empty()) {
        invalidVault();
    }
    // Puts the tag back behind the ciphertext, the layout that `seal` split.
    ciphertext.insert(ciphertext.end(), mac.begin(), mac.end());
    std::optional<SecretBytes> plain;
    try {
        plain = crypto::aesGcmOpen(masterKey, nonce, crypto::view(kAssociatedData), ciphertext);
    } catch (const CipherAuthenticationException&) {
        throw MacSecretVaultException(Code::authenticationFailed);
    }
    return snapshotOf(*plain);
}

}  // namespace lumavine
