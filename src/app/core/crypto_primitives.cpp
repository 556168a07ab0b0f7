/*
 * Turns OpenSSL calls into functions that take byte views and return owned buffers. OpenSSL
 * handles sit in smart pointers, so an exception between two steps still frees them. Most failures
 * pass through require and become a runtime_error. Results that depend on a peer's data are
 * reported apart: ed25519Verify returns false, x25519 throws KeyAgreementException, and aesGcmOpen
 * throws CipherAuthenticationException for a wrong tag.
 */
#include "app/core/crypto_primitives.h"

#include <memory>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include "app/core/errors.h"

namespace lumavine::crypto {
namespace {

// The deleters are types rather than function pointers, so the unique_ptr aliases below need no
// deleter argument when they are built.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("OpenSSL: ") + what);
}

void require(bool ok, const char* what) {
    if (!ok) fail(what);
}

// Serves Ed25519 and X25519 alike, since both use raw 32-byte private keys; `type` picks the
// algorithm. The length is checked here so that a wrong size gets its own message.
Pkey privateKey(int type, ByteView raw) {
    require(raw.size() == 32, "private key must be 32 bytes");
    Pkey key(EVP_PKEY_new_raw_private_key(type, nullptr, raw.data(), raw.size()));
    require(key != nullptr, "cannot load private key");
    return key;
}

Bytes rawPublicKey(EVP_PKEY* key) {
    Bytes out(32);
    // On entry len tells OpenSSL the room in the buffer, and on return it holds the bytes written,
    // so both the result and the length are checked.
    std::size_t len = out.size();
    require(EVP_PKEY_get_raw_public_key(key, out.data(), &len) == 1 && len == 32,
            "cannot read public key");
    return out;
}

}  // namespace

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    // A failed call throws, so a buffer that was not filled never goes out as random data. A count
    // of zero skips OpenSSL and gives an empty result.
    if (count > 0) require(RAND_bytes(out.data(), static_cast<int>(count)) == 1, "RAND_bytes");
    return out;
}

Bytes sha256(ByteView data) {
    Bytes out(32);
    unsigned int len = 0;
    require(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) == 1,
            "SHA-256");
    return out;
}

Bytes hmacSha256(ByteView key, ByteView data) {
    Bytes out(32);
    unsigned int len = 0;
    require(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
                 out.data(), &len) != nullptr,
            "HMAC-SHA-256");
    return out;
}

// Runs extract and expand in one derive call. The context must be initialised before its
// parameters are set, and the digest, salt, key and info must all be in place before the derive.
// HKDF can give at most 255 * 32 = 8160 bytes with SHA-256; a longer request fails at the derive
// step.
SecretBytes hkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
    require(ctx && EVP_PKEY_derive_init(ctx.get()) == 1, "HKDF init");
    require(EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) == 1, "HKDF md");
    // An empty salt means HashLen zero bytes (RFC 5869); OpenSSL does the same for a zero length.
    if (!salt.empty()) {
        require(
            EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) == 1,
            "HKDF salt");
    }
    require(EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), static_cast<int>(ikm.size())) == 1,
            "HKDF key");
    // An empty info adds nothing to the HKDF input, so leaving the call out gives the same output.
    if (!info.empty()) {
        require(
            EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info.data(), static_cast<int>(info.size())) == 1,
            "HKDF info");
    }
    SecretBytes out(length);
    std::size_t len = length;
    require(EVP_PKEY_derive(ctx.get(), out.data(), &len) == 1 && len == length, "HKDF derive");
    return out;
}

Bytes ed25519PublicKey(ByteView seed) {
    return rawPublicKey(privateKey(EVP_PKEY_ED25519, seed).get());
}

Bytes ed25519Sign(ByteView seed, ByteView message) {
    return Ed25519SigningKey(seed).sign(message);
}

// release() hands the key over to the shared_ptr, whose own deleter frees it. The void pointer
// keeps OpenSSL types out of the header, so each use casts back to EVP_PKEY.
Ed25519SigningKey::Ed25519SigningKey(ByteView seed)
    : key_(privateKey(EVP_PKEY_ED25519, seed).release(),
           [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); }) {}

Bytes Ed25519SigningKey::publicKey() const {
    return rawPublicKey(static_cast<EVP_PKEY*>(key_.get()));
}

Bytes Ed25519SigningKey::sign(ByteView message) const {
    // A new context for each signature keeps the signing state out of the object, which lets this
    // method be const and copies share one key.
    MdCtx ctx(EVP_MD_CTX_new());
    // The digest argument stays null because Ed25519 does its own hashing. It also has no
    // streaming form here, so the whole message goes into the single EVP_DigestSign call.
    require(ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr,
                                      static_cast<EVP_PKEY*>(key_.get())) == 1,
            "Ed25519 sign init");
    Bytes sig(64);
    std::size_t len = sig.size();
    require(EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) == 1 &&
                len == 64,
            "Ed25519 sign");
    return sig;
}

bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) noexcept {
    // OpenSSL gets only a pointer and the fixed length 32 for the key, so the size must be checked
    // before the key is loaded.
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), 32));
    if (!key) return false;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return false;
    }
    // Only 1 means a valid signature; zero and negative results are both failures, so the value
    // must not be used as a plain truth test.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

Bytes x25519PublicKey(ByteView privateKeyBytes) {
    return rawPublicKey(privateKey(EVP_PKEY_X25519, privateKeyBytes).get());
}

SecretBytes x25519(ByteView privateKeyBytes, ByteView peerPublicKey) {
    if (peerPublicKey.size() != 32) throw KeyAgreementException();
    // A wrong length of the own key throws runtime_error from privateKey, not
    // KeyAgreementException, which is kept for the agreement itself.
    Pkey mine = privateKey(EVP_PKEY_X25519, privateKeyBytes);
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), 32));
    if (!peer) throw KeyAgreementException();
    PkeyCtx ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
        throw KeyAgreementException();
    }
    SecretBytes shared(32);
    std::size_t len = 32;
    // OpenSSL refuses an all-zero shared secret (a low-order peer key).
    if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != 32) {
        throw KeyAgreementException();
    }
    return shared;
}

// Output is the ciphertext followed by the 16-byte tag: 5 plaintext bytes give 21, and an empty
// plaintext gives the tag alone. The caller must never use the same key and nonce for two
// messages, because GCM then loses both secrecy and authenticity.
Bytes aesGcmSeal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
    require(key.size() == 32, "AES-256-GCM key must be 32 bytes");
    require(nonce.size() == 12, "AES-GCM nonce must be 12 bytes");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    // No call sets the nonce length, since 12 bytes is the GCM default that the check above
    // enforces.
    require(ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(),
                                      nonce.data()) == 1,
            "AES-GCM init");
    int len = 0;
    if (!aad.empty()) {
        // A null output buffer marks the input as additional data, which is authenticated but not
        // encrypted. It has to go in before any plaintext.
        require(EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(),
                                  static_cast<int>(aad.size())) == 1,
                "AES-GCM aad");
    }
    Bytes out(plaintext.size() + 16);
    int written = 0;
    if (!plaintext.empty()) {
        require(EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                                  static_cast<int>(plaintext.size())) == 1,
                "AES-GCM encrypt");
        written = len;
    }
    require(EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &len) == 1, "AES-GCM final");
    written += len;
    // The tag exists only after the final step, and it is written straight behind the ciphertext.
    require(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + written) == 1,
            "AES-GCM tag");
    out.resize(static_cast<std::size_t>(written) + 16);
    return out;
}

SecretBytes aesGcmOpen(ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
    require(key.size() == 32, "AES-256-GCM key must be 32 bytes");
    require(nonce.size() == 12, "AES-GCM nonce must be 12 bytes");
    // Input too short to hold a tag cannot be authentic, so it is reported like a wrong tag.
    // Exactly 16 bytes is accepted and stands for an empty plaintext.
    if (sealed.size() < 16) throw CipherAuthenticationException();
    const std::size_t ctLen = sealed.size() - 16;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    require(ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(),
                                      nonce.data()) == 1,
            "AES-GCM init");
    int len = 0;
    if (!aad.empty()) {
        require(EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(),
                                  static_cast<int>(aad.size())) == 1,
                "AES-GCM aad");
    }
    SecretBytes out(ctLen);
    int written = 0;
    if (ctLen > 0) {
        // These bytes are decrypted but not yet authenticated; they must not leave the function
        // before the final step succeeds.
        require(EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(),
                                  static_cast<int>(ctLen)) == 1,
                "AES-GCM decrypt");
        written = len;
    }
    // Copied because the control call takes a non-const pointer. The expected tag must be set
    // before the final step, which compares it.
    Bytes tag(sealed.begin() + static_cast<std::ptrdiff_t>(ctLen), sealed.end());
    require(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1,
            "AES-GCM tag");
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) {
        throw CipherAuthenticationException();  // `out` wipes itself
    }
    return out;
}

}  // namespace lumavine::crypto
