/*
 * Sets up the data folder in an order where later steps use earlier results: folders, settings,
 * policy key, authority, and last the server certificate the authority signs. Existing files are
 * kept, apart from the policy public key text and TLS files that have to be replaced. The report
 * tells what this run created.
 */
#include "relay/data_folder.h"

#include <system_error>

#include "app/core/json_util.h"
#include "relay/certificate_authority.h"
#include "relay/policy_key.h"
#include "relay/private_file.h"
#include "relay/relay_config.h"

namespace lumavine::relay {

namespace fs = std::filesystem;

namespace {
constexpr int kAuthorityDays = 3650;
constexpr int kServerDays = 397;
// A server certificate of 397 days is thus replaced by the first initialize() after about day 367.
constexpr std::int64_t kRenewBeforeSeconds = 30LL * 86400;
}  // namespace

DataFolder::InitReport DataFolder::initialize() const {
    InitReport report;
    makePrivateFolder(root_);
    makePrivateFolder(root_ / "tls");

    if (!fs::exists(configFile())) {
        writeFileAtomically(configFile(), RelayConfig().toJson().dump(2) + "\n", 0600);
        report.createdConfig = true;
    }
    if (!fs::exists(policyKeyFile())) {
        PolicyKey::generate(policyKeyFile());
        report.createdPolicyKey = true;
    }
    PolicyKey key = PolicyKey::load(policyKeyFile());
    report.policyPublicKey = key.publicKeyText();
    // Written on each run, so the text matches the loaded key even if the key file was exchanged.
    writeFileAtomically(policyPublicKeyFile(), report.policyPublicKey + "\n", 0644);

    // A certificate is of use only with its own key, so when either file is missing both are made
    // anew.
    if (!fs::exists(caCertificateFile()) || !fs::exists(caKeyFile())) {
        CertificateAuthority::create(caCertificateFile(), caKeyFile(), "Quillbay Relay Local CA",
                                     kAuthorityDays);
        report.createdAuthority = true;
    }
    // A new authority has a new key, so a server certificate signed by the previous one has to go.
    if (report.createdAuthority || !fs::exists(serverKeyFile()) ||
        !CertificateAuthority::validFor(serverCertificateFile(), kRenewBeforeSeconds,
                                        caCertificateFile())) {
        CertificateAuthority::issueServerCertificate(
            caCertificateFile(), caKeyFile(), serverCertificateFile(), serverKeyFile(),
            {"localhost"}, {"127.0.0.1", "::1"}, kServerDays);
        report.issuedServerCertificate = true;
    }
    return report;
}

bool DataFolder::initialized() const {
    for (const auto& file : {configFile(), policyKeyFile(), serverCertificateFile(),
                             serverKeyFile(), caCertificateFile()}) {
        // Only presence is tested, not content or expiry.
        if (!fs::exists(file)) return false;
    }
    return true;
}

}  // namespace lumavine::relay
