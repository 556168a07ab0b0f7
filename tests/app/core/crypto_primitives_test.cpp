/*
 * Checks the signing, key agreement, encryption and key derivation primitives against known
 * results and damaged input. Fixed vectors pin the exact output, which a round trip alone cannot
 * do, since the same mistake on both sides would cancel out. A failed signature check returns
 * false, while failed key agreement and failed decryption throw.
 */
#include <gtest/gtest.h>

#include "app/core/crypto_primitives.h"
#include "app/core/errors.h"

using namespace lumavine;

namespace {
// Reads two digits per byte, so "0b16" gives 11 and 22. An odd last digit is dropped.
Bytes hex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    }
    return out;
}
}  // namespace

TEST(CryptoPrimitives, Ed25519KnownVector) {
    Bytes seed = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    Bytes pub = crypto::ed25519PublicKey(seed);
    EXPECT_EQ(pub, hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
    // Ed25519 signing is deterministic, so even the signature can be compared byte for byte.
    Bytes sig = crypto::ed25519Sign(seed, {});
    EXPECT_EQ(sig,
              hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bac"
                  "c61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
    EXPECT_TRUE(crypto::ed25519Verify(pub, {}, sig));
    sig[0] ^= 1;
    EXPECT_FALSE(crypto::ed25519Verify(pub, {}, sig));
    // A key of the wrong length gives false, not an exception.
    EXPECT_FALSE(crypto::ed25519Verify(Bytes(31, 0), {}, sig));
}

TEST(CryptoPrimitives, X25519KnownVectorAndLowOrderKey) {
    Bytes alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    Bytes bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    Bytes bobPub = crypto::x25519PublicKey(bob);
    EXPECT_EQ(bobPub, hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
    SecretBytes shared = crypto::x25519(alice, bobPub);
    EXPECT_EQ(Bytes(shared.data(), shared.data() + 32),
              hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
    // A low-order public key would fix the shared secret regardless of the private key, so
    // agreement throws instead of returning it.
    EXPECT_THROW(crypto::x25519(alice, Bytes(32, 0)), crypto::KeyAgreementException);
}

TEST(CryptoPrimitives, AesGcmRoundTripAndTamper) {
    Bytes key(32, 1), nonce(12, 2);
    Bytes aad = toBytes("aad"), plain = toBytes("hello");
    Bytes sealed = crypto::aesGcmSeal(key, nonce, aad, plain);
    // The tag follows the ciphertext: 5 bytes of text give 21.
    EXPECT_EQ(sealed.size(), plain.size() + 16);
    SecretBytes opened = crypto::aesGcmOpen(key, nonce, aad, sealed);
    EXPECT_EQ(toString(opened.view()), "hello");
    EXPECT_THROW(crypto::aesGcmOpen(key, nonce, toBytes("other"), sealed),
                 CipherAuthenticationException);
    // The last byte belongs to the tag.
    sealed.back() ^= 1;
    EXPECT_THROW(crypto::aesGcmOpen(key, nonce, aad, sealed), CipherAuthenticationException);
    // An empty plaintext still carries a tag.
    EXPECT_EQ(crypto::aesGcmSeal(key, nonce, {}, {}).size(), 16u);
}

TEST(CryptoPrimitives, HkdfRfc5869Case3) {
    // RFC 5869 test case 3: empty salt and info.
    Bytes ikm(22, 0x0b);
    // 42 bytes exceed one 32-byte SHA-256 block, so the second expansion round is covered too.
    SecretBytes okm = crypto::hkdfSha256(ikm, {}, {}, 42);
    EXPECT_EQ(Bytes(okm.data(), okm.data() + okm.size()),
              hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a"
                  "96c8"));
}
