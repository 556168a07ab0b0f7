// VaultPeerCheck: whether the process at the other end of the vault service's socket is the host.
//
// The host starts the service itself, over a socket pair it created, so the kernel's record of the
// pair's creator (SO_PEERCRED) names the host's process. The service accepts it when that process
// runs as the same user, is the service's own parent (a parent's process id cannot be reused
// while its child lives, so a caller that exits cannot hand its id to another program), and its
// executable (/proc/<pid>/exe) is one of the host programs the build named. This is a check of
// which program asks, not a code signature: any program of the same user can read the key from
// the keyring directly while it is unlocked.
#pragma once

#include <string>
#include <vector>

namespace lumavine {

class VaultPeerCheck {
public:
    // True when the socket's peer is one of `hostPrograms`; else false with the reason in `why`.
    static bool accepts(int socket, const std::vector<std::string>& hostPrograms, std::string& why);
};

}  // namespace lumavine
