// The relay's local certificate authority: a P-256 key and a self-signed CA certificate that
// clients add to their trusted roots, and the server certificates it issues. Files are PEM;
// private keys are written with mode 0600.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace lumavine::relay {

class CertificateAuthority {
public:
    static void create(const std::filesystem::path& certFile, const std::filesystem::path& keyFile,
                       const std::string& commonName, int days);

    // A new key and a certificate for the given DNS names and IP addresses, signed by the
    // authority. The certificate file holds the server certificate followed by the CA certificate.
    static void issueServerCertificate(const std::filesystem::path& caCertFile,
                                       const std::filesystem::path& caKeyFile,
                                       const std::filesystem::path& certFile,
                                       const std::filesystem::path& keyFile,
                                       const std::vector<std::string>& dnsNames,
                                       const std::vector<std::string>& ipAddresses, int days);

    // True when the first certificate in the file can be read, is signed by the CA certificate
    // (when one is given) and stays valid for at least `seconds`.
    static bool validFor(const std::filesystem::path& certFile, std::int64_t seconds,
                         const std::filesystem::path& caCertFile = {});
};

}  // namespace lumavine::relay
