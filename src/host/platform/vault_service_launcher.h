// VaultServiceLauncher: one request to the vault service, the way the host makes it: open the
// service's program, check its SHA-256 against the digest the build recorded, run exactly the
// file that was checked (through the open descriptor) with one end of a fresh socket pair as its
// standard input, send {"version": 1, "operation": ...}, and wait for the reply within the time
// limit. The service ends after its one reply; the launcher always reaps it (after answering, on
// a thread of its own when the service is still ending), and kills it first when it did not
// answer in time.
//
//     VaultServiceLauncher launcher(VaultServiceLauncher::Program::built(),
//     std::chrono::seconds(180)); VaultServiceLauncher::Answer a = launcher.request("readMaster");
//     if (a.status == 0 && a.master) ...        // 32 bytes
//
// Statuses: the service's own (kItemNotFound for readMaster is an answer without a key, not a
// failure); kNotAvailable when there is no program or no recorded digest, the program's digest
// differs, it cannot be started, it does not answer in time, or its reply is not a message with an
// integer "version" of 1 and an integer "status"; kMalformedData when the status does not fit in
// 32 bits, or a success reply does not hold exactly three entries with a 32-byte "master".
// Blocking: call it from a worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "keychain/secret_buffer.h"

namespace lumavine {

class VaultServiceLauncher {
public:
    struct Program {
        std::string path;
        std::string sha256;  // lowercase hex

        // The service this build made, with the digest the build recorded: the installed program
        // when the running host is the installed one, else the build tree's.
        static Program built();
    };

    struct Answer {
        std::int32_t status = 0;
        std::optional<SecretBuffer> master;
    };

    VaultServiceLauncher(Program program, std::chrono::milliseconds limit);

    // "readMaster" or "createMaster".
    Answer request(const std::string& operation) const;

    // The lowercase hex SHA-256 of everything readable from `fd`; empty when it cannot be read.
    static std::string sha256Of(int fd);

private:
    Program program_;
    std::chrono::milliseconds limit_;
};

}  // namespace lumavine
