/*
 * Creates, stores and reads back the policy key, with the seed as the single source of both
 * halves. generate only writes a PEM file; load parses one, extracts the seed and hands it to
 * fromSeed, which derives the public key anew, so the halves cannot disagree. Problems are thrown,
 * so load and fromSeed return no half-filled key.
 */
#include "relay/policy_key.h"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/openssl_ptr.h"
#include "relay/private_file.h"

namespace lumavine::relay {

void PolicyKey::generate(const std::filesystem::path& file) {
    Bytes seedBytes = crypto::randomBytes(crypto::kEd25519SeedBytes);
    SecretBytes seed = SecretBytes::adopt(std::move(seedBytes));
    openssl::Pkey key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!key) throw std::runtime_error("cannot create the policy key");
    // This kind of BIO keeps the encoded private key in OpenSSL's secure heap where one has been
    // set up.
    openssl::Bio bio(BIO_new(BIO_s_secmem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                         nullptr) != 1) {
        throw std::runtime_error("cannot encode the policy key");
    }
    char* data = nullptr;
    // data points into the BIO's own buffer, so bio must live until the file is written.
    long size = BIO_get_mem_data(bio.get(), &data);
    writeFileAtomically(file, std::string_view(data, static_cast<std::size_t>(size)), 0600);
}

PolicyKey PolicyKey::load(const std::filesystem::path& file) {
    std::string pem = readSmallFile(file, 16384);
    openssl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    openssl::Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // The BIO reads pem in place, so the text can be wiped only after parsing; doing it before the
    // check covers the throwing path too.
    secureWipe(pem);
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        throw std::runtime_error(file.string() + " does not hold an Ed25519 private key");
    }
    SecretBytes seed(crypto::kEd25519SeedBytes);
    // Goes in as the buffer's size and comes back as the number of bytes written, which is then
    // compared.
    std::size_t length = seed.size();
    if (EVP_PKEY_get_raw_private_key(key.get(), seed.data(), &length) != 1 ||
        length != crypto::kEd25519SeedBytes) {
        throw std::runtime_error("cannot read the policy key " + file.string());
    }
    return fromSeed(seed);
}

PolicyKey PolicyKey::fromSeed(ByteView seed) {
    if (seed.size() != crypto::kEd25519SeedBytes)
        throw std::invalid_argument("an Ed25519 seed has 32 bytes");
    PolicyKey key;
    key.seed_ = SecretBytes(seed);
    key.publicKey_ = crypto::ed25519PublicKey(seed);
    return key;
}

std::string PolicyKey::publicKeyText() const {
    return b64(publicKey_);
}

}  // namespace lumavine::relay
