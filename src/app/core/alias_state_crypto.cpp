/*
 * Encrypts the alias rotation state into a small JSON text and reads it back. Both directions
 * derive the same AES key from the identity seed, so a text opens only with the seed that sealed
 * it. Opening checks the outer fields and sizes first, then decrypts, then requires the plaintext
 * to be a JSON object.
 */
#include "app/core/alias_state_crypto.h"

#include <stdexcept>

#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/errors.h"

namespace lumavine {
namespace {

// Goes into the key derivation and into both the seal and the open call; changing it makes every
// stored text unreadable.
constexpr std::string_view kLabel = "amber-harbor-alias-state-v1";
const char* const kUnreadable = "临时ID计数无法解密，已保留原数据并停止发送";

SecretBytes stateKey(ByteView identitySeed) {
    if (identitySeed.size() != crypto::kEd25519SeedBytes) {
        throw std::invalid_argument("identity seed must be 32 bytes");
    }
    return crypto::hkdfSha256(identitySeed, {}, crypto::view(kLabel), crypto::kAesGcmKeyBytes);
}

Json openOrThrow(ByteView identitySeed, std::string_view sealed) {
    const Json outer = parseJson(sealed);
    auto nonceText = jsonText(outer, "nonce");
    auto cipherText = jsonText(outer, "ciphertext");
    if (!nonceText || !cipherText || !numberIs(jsonField(outer, "v"), 1, NumberReading::value)) {
        throw FormatException(kUnreadable);
    }
    const Bytes nonce = unb64(*nonceText);
    const Bytes ciphertext = unb64(*cipherText);
    // An empty plaintext would still leave a full tag, so anything shorter cannot be a sealed
    // text.
    if (nonce.size() != crypto::kAesGcmNonceBytes || ciphertext.size() < crypto::kAesGcmTagBytes) {
        throw FormatException(kUnreadable);
    }
    SecretBytes plain =
        crypto::aesGcmOpen(stateKey(identitySeed), nonce, crypto::view(kLabel), ciphertext);
    Json state =
        parseJson(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
    if (!state.is_object()) throw FormatException(kUnreadable);
    return state;
}

}  // namespace

std::string AliasStateCrypto::sealAliasState(ByteView identitySeed, const Json& state) {
    const SecretBytes key = stateKey(identitySeed);
    // The key is the same for every state of one seed, and AES-GCM loses its protection if a nonce
    // repeats under one key, hence a new one per call.
    const Bytes nonce = crypto::randomBytes(crypto::kAesGcmNonceBytes);
    // A std::string does not wipe itself, so the throwing path and the normal path below each do
    // it.
    std::string plain = compactJson(state);
    Bytes sealed;
    try {
        sealed = crypto::aesGcmSeal(key, nonce, crypto::view(kLabel), crypto::view(plain));
    } catch (...) {
        secureWipe(plain);
        throw;
    }
    secureWipe(plain);
    Json out = Json::object();
    out["v"] = 1;
    out["nonce"] = b64(nonce);
    out["ciphertext"] = b64(sealed);
    return compactJson(out);
}

// A seed of the wrong length also ends as FormatException here, while sealAliasState lets its
// invalid_argument through.
Json AliasStateCrypto::openAliasState(ByteView identitySeed, std::string_view sealed) {
    try {
        return openOrThrow(identitySeed, sealed);
    } catch (const std::exception&) {
        // Whatever went wrong, the caller keeps the stored row and stops sending.
        throw FormatException(kUnreadable);
    }
}

}  // namespace lumavine
