/*
 * Checks a socket's peer in stages: its kernel-recorded user, its process id against the parent's,
 * then its executable against the allowed list. The first failing stage sets the reason and ends
 * the check; `why` is untouched on success.
 */
#include "vault_service/vault_peer_check.h"

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace lumavine {

bool VaultPeerCheck::accepts(int socket, const std::vector<std::string>& hostPrograms,
                             std::string& why) {
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        length != sizeof(peer)) {
        why = "the standard input is not a local socket";
        return false;
    }
    // Matching both ids also refuses every peer when the service's own real and effective users
    // differ.
    if (peer.uid != getuid() || peer.uid != geteuid()) {
        why = "the caller runs as another user";
        return false;
    }
    // Either id can be 0 when the process lies outside this process-id namespace; without the
    // first test, two zeros would match.
    if (peer.pid <= 0 || peer.pid != getppid()) {
        why = "the caller is not the process that started the service";
        return false;
    }
    std::error_code error;
    const std::filesystem::path exe =
        std::filesystem::read_symlink("/proc/" + std::to_string(peer.pid) + "/exe", error);
    // The parent may have ended while its executable was looked up; its id could be another
    // process's by now.
    if (error || getppid() != peer.pid) {
        why = "the caller's program cannot be determined";
        return false;
    }
    for (const auto& host : hostPrograms) {
        if (host.empty()) continue;
        std::error_code hostError;
        // The /proc link gives a resolved path, so the configured one is resolved too before
        // comparing. A path that does not exist is skipped, not fatal.
        const std::filesystem::path expected = std::filesystem::canonical(host, hostError);
        if (!hostError && expected == exe) return true;
    }
    why = "the caller " + exe.string() + " is not the host program";
    return false;
}

}  // namespace lumavine
