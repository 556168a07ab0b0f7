/*
 * Builds a P-256 certificate authority and the server certificates it signs, and tests whether a
 * stored certificate is still good. Both issuing paths keep one order: newCertificate() fills the
 * common fields, the issuer name and extensions follow, and sign() comes last because the
 * signature covers them all; then the key and certificate go to disk. OpenSSL failures in the
 * helpers become exceptions, which validFor() turns into false.
 */
#include "relay/certificate_authority.h"

#include <ctime>
#include <memory>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "app/core/openssl_ptr.h"
#include "relay/private_file.h"

namespace lumavine::relay {

namespace {

using openssl::BigNum;
using openssl::Bio;
using openssl::Cert;
using openssl::Pkey;

// Takes the oldest entry of this thread's OpenSSL error queue as the reason and clears the rest,
// so that a later failure does not report a stale one.
[[noreturn]] void fail(const std::string& what) {
    unsigned long code = ERR_get_error();
    char reason[256] = {0};
    if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
    ERR_clear_error();
    throw std::runtime_error(what + (code != 0 ? std::string(": ") + reason : std::string()));
}

void check(int ok, const char* what) {
    if (ok != 1) fail(what);
}

Pkey newKey() {
    Pkey key(EVP_EC_gen("P-256"));
    if (!key) fail("cannot create a P-256 key");
    return key;
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string pemOf(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert), "cannot encode a certificate");
    return bioText(bio.get());
}

std::string pemOf(EVP_PKEY* key) {
    // This BIO's buffer comes from OpenSSL's secure heap where one is set up, but the returned
    // string is ordinary memory that the caller has to wipe. The null cipher means the PEM is
    // unencrypted.
    Bio bio(BIO_new(BIO_s_secmem()));
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
          "cannot encode a private key");
    return bioText(bio.get());
}

Cert readCert(const std::filesystem::path& file) {
    std::string text = readSmallFile(file);
    // The BIO reads text in place rather than copying it, so text has to outlive it. Only the
    // first certificate is parsed, which in a server file is the server's own.
    Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) fail("cannot read the certificate " + file.string());
    return cert;
}

Pkey readKey(const std::filesystem::path& file) {
    std::string text = readSmallFile(file);
    Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // Wiped before the result is tested, so that the key text is cleared when parsing fails too.
    OPENSSL_cleanse(text.data(), text.size());
    if (!key) fail("cannot read the private key " + file.string());
    return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context gives the extension code both certificates: "hash" is computed from the
    // subject's public key, and "keyid" is copied from the issuer's subject key identifier. The
    // public key must therefore be set on cert beforehand.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    openssl::Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    if (!ext) fail("cannot build a certificate extension");
    check(X509_add_ext(cert, ext.get(), -1), "cannot add a certificate extension");
}

// A certificate for `key` named `commonName`, with a random serial and the validity window,
// still unsigned and without extensions.
Cert newCertificate(EVP_PKEY* key, const std::string& commonName, int days) {
    Cert cert(X509_new());
    if (!cert) fail("cannot create a certificate");
    check(X509_set_version(cert.get(), X509_VERSION_3), "cannot set the certificate version");
    BigNum serial(BN_new());
    // 127 bits keep the number within 16 bytes, under the 20 that X.509 allows for a serial.
    check(BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "cannot make a serial");
    if (BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
        fail("cannot set the serial number");
    }
    // The window opens an hour in the past, so a client whose clock runs slightly slow still
    // accepts a new certificate. The end counts from now: 397 days are 34,300,800 seconds.
    if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 86400) ==
            nullptr) {
        fail("cannot set the validity");
    }
    check(X509_set_pubkey(cert.get(), key), "cannot set the public key");
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>("Quillbay Relay"), -1,
                                     -1, 0),
          "cannot set the subject");
    // OpenSSL limits a common name to 64 characters, so a longer one throws here.
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                     -1, 0),
          "cannot set the subject");
    return cert;
}

void sign(X509* cert, EVP_PKEY* key) {
    // X509_sign returns the signature's length, not 1, so check() would take a success for a
    // failure.
    if (X509_sign(cert, key, EVP_sha256()) <= 0) fail("cannot sign the certificate");
}

// The key first (private), then the certificate that names it.
void writeKeyAndCertificate(EVP_PKEY* key, const std::filesystem::path& keyFile,
                            const std::string& certPem, const std::filesystem::path& certFile) {
    std::string keyPem = pemOf(key);
    writeFileAtomically(keyFile, keyPem, 0600);
    OPENSSL_cleanse(keyPem.data(), keyPem.size());
    writeFileAtomically(certFile, certPem, 0644);
}

}  // namespace

void CertificateAuthority::create(const std::filesystem::path& certFile,
                                  const std::filesystem::path& keyFile,
                                  const std::string& commonName, int days) {
    Pkey key = newKey();
    Cert cert = newCertificate(key.get(), commonName, days);
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())),
          "cannot set the issuer");
    // pathlen:0 lets this authority sign server certificates but no further authority beneath it.
    addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
    // Has to follow the subject key identifier: the issuer here is the same certificate, and
    // keyid:always fails when there is no identifier to copy.
    addExtension(cert.get(), cert.get(), NID_authority_key_identifier, "keyid:always");
    sign(cert.get(), key.get());
    writeKeyAndCertificate(key.get(), keyFile, pemOf(cert.get()), certFile);
}

void CertificateAuthority::issueServerCertificate(const std::filesystem::path& caCertFile,
                                                  const std::filesystem::path& caKeyFile,
                                                  const std::filesystem::path& certFile,
                                                  const std::filesystem::path& keyFile,
                                                  const std::vector<std::string>& dnsNames,
                                                  const std::vector<std::string>& ipAddresses,
                                                  int days) {
    Cert caCert = readCert(caCertFile);
    Pkey caKey = readKey(caKeyFile);
    Pkey key = newKey();
    // Without a DNS name the first IP address becomes the common name; with neither, at() throws
    // before any file is written.
    std::string commonName = dnsNames.empty() ? ipAddresses.at(0) : dnsNames.front();
    Cert cert = newCertificate(key.get(), commonName, days);
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get())),
          "cannot set the issuer");
    std::string altNames;
    for (const auto& dns : dnsNames) altNames += (altNames.empty() ? "DNS:" : ",DNS:") + dns;
    for (const auto& ip : ipAddresses) altNames += (altNames.empty() ? "IP:" : ",IP:") + ip;
    addExtension(cert.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), caCert.get(), NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), caCert.get(), NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), caCert.get(), NID_subject_alt_name, altNames);
    addExtension(cert.get(), caCert.get(), NID_subject_key_identifier, "hash");
    addExtension(cert.get(), caCert.get(), NID_authority_key_identifier, "keyid:always");
    sign(cert.get(), caKey.get());
    writeKeyAndCertificate(key.get(), keyFile, pemOf(cert.get()) + pemOf(caCert.get()), certFile);
}

bool CertificateAuthority::validFor(const std::filesystem::path& certFile, std::int64_t seconds,
                                    const std::filesystem::path& caCertFile) {
    try {
        Cert cert = readCert(certFile);
        if (!caCertFile.empty()) {
            Cert ca = readCert(caCertFile);
            Pkey caKey(X509_get_pubkey(ca.get()));
            if (!caKey || X509_verify(cert.get(), caKey.get()) != 1) {
                // A failed verification leaves entries in the error queue, which a later fail() on
                // this thread would report as its own.
                ERR_clear_error();
                return false;
            }
        }
        std::time_t until = std::time(nullptr) + static_cast<std::time_t>(seconds);
        // X509_cmp_time gives 1 only for an end later than until, -1 for an earlier or equal one
        // and 0 for a time it cannot read. With seconds at 2,592,000, a certificate with 31 days
        // left passes and one with 29 does not.
        return X509_cmp_time(X509_get0_notAfter(cert.get()), &until) > 0;
    } catch (const std::exception&) {
        ERR_clear_error();
        return false;
    }
}

}  // namespace lumavine::relay
