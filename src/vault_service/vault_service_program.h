// VaultServiceProgram: the vault service's one run. The host starts the program with one end of
// a socket pair as its standard input; the program checks that the other end is the host
// (VaultPeerCheck) before it reads anything, reads one framed request (VaultMessage), handles it
// under the lock of every vault service of the user (VaultLock) with VaultServiceCore over the
// Secret Service, writes the reply and ends. Nothing is read from the command line.
//
// Exit statuses: 0 answered; 2 the request was not a message (no reply); 3 the caller was refused
// (no reply); 4 the reply could not be written.
#pragma once

#include <string>
#include <vector>

namespace lumavine {

class VaultServiceProgram {
public:
    static constexpr int kAnswered = 0;
    static constexpr int kNoRequest = 2;
    static constexpr int kCallerRefused = 3;
    static constexpr int kReplyLost = 4;

    static int run(int socket, const std::vector<std::string>& hostPrograms);
};

}  // namespace lumavine
