// The relay's data folder and what `quillbay-relay init` puts in it:
//
//   relay.json              settings (0600; may hold the access codes and the TURN secret)
//   relay.db                SQLite database (0600; WAL: relay.db-wal and relay.db-shm beside it)
//   media/                  voice clips of the groups (0700), see media_store.h
//   policy-key.pem          Ed25519 policy signing key (0600)
//   policy-public-key.txt   its public half in base64url, for client builds
//   tls/ca.pem              local certificate authority that clients trust
//   tls/ca-key.pem          its private key (0600)
//   tls/server.pem          server certificate for localhost, 127.0.0.1 and ::1, then the CA
//   tls/server-key.pem      its private key (0600)
#pragma once

#include <filesystem>
#include <string>

namespace lumavine::relay {

class DataFolder {
public:
    explicit DataFolder(std::filesystem::path root) : root_(std::move(root)) {}

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path configFile() const { return root_ / "relay.json"; }
    std::filesystem::path databaseFile() const { return root_ / "relay.db"; }
    std::filesystem::path mediaFolder() const { return root_ / "media"; }
    std::filesystem::path policyKeyFile() const { return root_ / "policy-key.pem"; }
    std::filesystem::path policyPublicKeyFile() const { return root_ / "policy-public-key.txt"; }
    std::filesystem::path caCertificateFile() const { return root_ / "tls" / "ca.pem"; }
    std::filesystem::path caKeyFile() const { return root_ / "tls" / "ca-key.pem"; }
    std::filesystem::path serverCertificateFile() const { return root_ / "tls" / "server.pem"; }
    std::filesystem::path serverKeyFile() const { return root_ / "tls" / "server-key.pem"; }

    struct InitReport {
        bool createdConfig = false;
        bool createdAuthority = false;
        bool issuedServerCertificate = false;
        bool createdPolicyKey = false;
        std::string policyPublicKey;
    };

    // Creates what is missing and keeps what exists, so it can run before every start: the
    // folder (0700), the settings file with defaults, the certificate authority, the policy key,
    // and a server certificate, issued anew when it is missing, not signed by this authority or
    // within 30 days of its end.
    InitReport initialize() const;

    // True when everything `serve` needs is present.
    bool initialized() const;

private:
    std::filesystem::path root_;
};

}  // namespace lumavine::relay
