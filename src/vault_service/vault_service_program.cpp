/*
 * Serves one length-prefixed request on a connected socket and turns the outcome into an exit
 * status. Request bytes are read only after the peer check passes, and they are read and parsed
 * before the lock is taken, so a slow host does not hold up other holders of the lock. The lock
 * covers just the keychain work; the reply goes out after its release.
 */
#include "vault_service/vault_service_program.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "keychain/keychain_status.h"
#include "keychain/secret_service_keychain.h"
#include "vault_service/vault_lock.h"
#include "vault_service/vault_message.h"
#include "vault_service/vault_peer_check.h"
#include "vault_service/vault_service_core.h"

namespace lumavine {
namespace {

// A stream read may return fewer bytes than asked, so the loop goes on until size bytes are in.
// End of stream and errors other than EINTR, a receive time-out included, give false.
bool readFully(int fd, std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool writeFully(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error, which run reports as kReplyLost; a
        // plain write would raise SIGPIPE and end the process.
        const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

std::optional<VaultMessage> readRequest(int fd) {
    std::uint8_t prefix[4];
    if (!readFully(fd, prefix, sizeof(prefix))) return std::nullopt;
    // The length is big-endian: the bytes 0, 0, 1, 2 give 258.
    const std::size_t length = (std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) |
                               (std::size_t{prefix[2]} << 8) | prefix[3];
    // Checked before the buffer is allocated, so the prefix alone cannot ask for up to 4 GiB.
    if (length > VaultMessage::kMaxPayload) return std::nullopt;
    SecretBuffer payload(length);
    if (!readFully(fd, payload.data(), length)) return std::nullopt;
    return VaultMessage::parse(payload.view());
}

}  // namespace

int VaultServiceProgram::run(int socket, const std::vector<std::string>& hostPrograms) {
    std::string why;
    if (!VaultPeerCheck::accepts(socket, hostPrograms, why)) {
        std::fprintf(stderr, "AmberHarborVaultService: refused: %s\n", why.c_str());
        return kCallerRefused;
    }
    // A host that never sends is not waited for beyond its own time limit.
    timeval limit{.tv_sec = 180, .tv_usec = 0};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::optional<VaultMessage> request = readRequest(socket);
    if (!request) return kNoRequest;

    VaultMessage reply;
    {
        VaultLock lock;
        if (lock.held()) {
            SecretServiceKeychain keychain;
            VaultServiceCore core(keychain);
            reply = core.handle(*request);
        } else {
            // Without the lock the keychain is not touched, but the host still gets a reply, so
            // this case also ends with kAnswered.
            reply.setInt("version", 1);
            reply.setInt("status", KeychainStatus::kNotAvailable);
        }
    }
    const SecretBuffer frame = reply.frame();
    return writeFully(socket, frame.data(), frame.size()) ? kAnswered : kReplyLost;
}

}  // namespace lumavine
