/*
 * Runs a helper program for one request and returns the 32-byte "master" value it sends back, or a
 * status. request() checks the program file against its recorded digest, starts it with one end of
 * a socket pair as standard input, sends one framed message and waits for one framed reply. Once
 * the child is started, it is reaped whether it answers or not, so it does not remain as a zombie.
 * Problems on the way come back as status codes in the answer.
 */
#include "host/platform/vault_service_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include <openssl/evp.h>

#include "keychain/keychain_status.h"
#include "lumavine/vault_service_digest.h"
#include "vault_service/vault_message.h"

extern char** environ;

namespace lumavine {
namespace {

using S = KeychainStatus;
using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it at the end of the scope. Copying is deleted because two owners
// would close the same number twice; reset() may be called early and repeatedly.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// send may take only part of the frame, so the loop goes on from `done`. MSG_NOSIGNAL turns
// writing to a child that has already ended into an error instead of a SIGPIPE that would end the
// host.
bool sendAll(int fd, const SecretBuffer& frame) {
    std::size_t done = 0;
    while (done < frame.size()) {
        const ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Reads exactly `size` bytes before `deadline`; false on end of stream, error or time-out.
bool receive(int fd, std::uint8_t* data, std::size_t size, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < size) {
        // Computed anew on each turn, so that partial reads and interruptions do not extend the
        // total wait. Less than a whole millisecond counts as none left.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        // poll takes an int, so one wait is capped at 60 seconds; a longer limit is reached by
        // going round again.
        const int ready =
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        const ssize_t n = ::read(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

std::optional<VaultMessage> receiveReply(int fd, Clock::time_point deadline) {
    std::array<std::uint8_t, 4> prefix{};
    if (!receive(fd, prefix.data(), prefix.size(), deadline)) return std::nullopt;
    // The length is big-endian: the bytes 0, 0, 1, 2 give 258. The first bytes are widened before
    // the shift, since a byte would otherwise be promoted to int, where a shift by 24 can reach
    // the sign bit.
    const std::size_t length = (std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) |
                               (std::size_t{prefix[2]} << 8) | prefix[3];
    // Checked before the buffer is made, so a wrong prefix cannot cause a huge allocation.
    if (length > VaultMessage::kMaxPayload) return std::nullopt;
    SecretBuffer payload(length);
    if (!receive(fd, payload.data(), length, deadline)) return std::nullopt;
    return VaultMessage::parse(payload.view());
}

void reap(pid_t pid, bool kill) {
    if (kill) ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// A service that has answered is still ending (its connection, its libraries); the answer does
// not wait for that. It is reaped at once when it has ended, else by a thread of its own.
void reapLater(pid_t pid) {
    pid_t done = -1;
    while ((done = ::waitpid(pid, nullptr, WNOHANG)) < 0 && errno == EINTR) {
    }
    // Zero means the child is still running. The thread holds only a copy of the pid, so it may
    // outlive the launcher.
    if (done == 0) std::thread([pid] { reap(pid, false); }).detach();
}

VaultServiceLauncher::Answer failure(std::int32_t status) {
    return {status, std::nullopt};
}

}  // namespace

VaultServiceLauncher::Program VaultServiceLauncher::Program::built() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    // equivalent() compares the files themselves, not the spelling of their paths, so a path
    // through a link matches too. When either lookup fails, the build path is used.
    const bool installed =
        !error && std::filesystem::equivalent(self, vault_service_build::kInstalledHost, error);
    return {installed ? vault_service_build::kInstalledPath : vault_service_build::kBuildPath,
            vault_service_build::kDigest};
}

VaultServiceLauncher::VaultServiceLauncher(Program program, std::chrono::milliseconds limit)
    : program_(std::move(program)), limit_(limit) {}

// Gives the digest in lower-case hex, so the recorded one must be lower case too, or an empty
// string on failure. pread keeps its own offset, so hashing starts at the first byte and leaves
// the descriptor's position alone.
std::string VaultServiceLauncher::sha256Of(int fd) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
    std::array<unsigned char, 65536> chunk{};
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {};
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<std::size_t>(n)) != 1) return {};
        offset += n;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) return {};
    std::string hex;
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0x3f becomes "3f".
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0xf]);
    }
    return hex;
}

VaultServiceLauncher::Answer VaultServiceLauncher::request(const std::string& operation) const {
    // An empty recorded digest must be refused here: sha256Of() returns an empty string on
    // failure, and the two would compare equal below.
    if (program_.path.empty() || program_.sha256.empty()) return failure(S::kNotAvailable);
    Fd program(::open(program_.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (program.get() < 0) return failure(S::kNotAvailable);
    if (sha256Of(program.get()) != program_.sha256) {
        std::fprintf(stderr, "vault: %s does not have the recorded digest; not started\n",
                     program_.path.c_str());
        return failure(S::kNotAvailable);
    }

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return failure(S::kNotAvailable);
    }
    Fd ours(pair[0]);
    Fd theirs(pair[1]);
    // posix_spawn rather than fork: it does not copy the host's page tables, which costs
    // milliseconds in a process of the host's size. The child executes the file through its
    // descriptor's /proc link, that is the very file whose bytes were hashed; the kernel opens it
    // before it closes the descriptor (close-on-exec).
    const std::string checked = "/proc/self/fd/" + std::to_string(program.get());
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) return failure(S::kNotAvailable);
    const char* argv[] = {"AmberHarborVaultService", nullptr};
    pid_t pid = -1;
    // The copy on standard input does not inherit close-on-exec, so this end of the pair survives
    // into the new program while the original descriptors close.
    int error = ::posix_spawn_file_actions_adddup2(&actions, theirs.get(), STDIN_FILENO);
    if (error == 0) {
        error = ::posix_spawn(&pid, checked.c_str(), &actions, nullptr,
                              const_cast<char* const*>(argv), environ);
    }
    ::posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number directly. No child exists in this case, so there is
    // nothing to reap.
    if (error != 0) return failure(S::kNotAvailable);
    // The host's copy of the child's end must be closed: while it is open, a child that dies
    // without answering gives no end of stream, and the read would wait for the whole limit.
    theirs.reset();

    // The limit starts after the spawn, so the time spent hashing the file does not count.
    const Clock::time_point deadline = Clock::now() + limit_;
    VaultMessage requestMessage;
    requestMessage.setInt("version", 1);
    requestMessage.setText("operation", operation);
    std::optional<VaultMessage> reply;
    if (sendAll(ours.get(), requestMessage.frame())) reply = receiveReply(ours.get(), deadline);
    // Closed before reaping, so that a child still reading sees the end of the stream.
    ours.reset();
    if (reply) {
        reapLater(pid);
    } else {
        // No usable reply came in time, and the child may be stuck; it is killed first so that the
        // blocking wait ends soon.
        reap(pid, true);
        return failure(S::kNotAvailable);
    }

    const std::optional<std::int64_t> version = reply->intAt("version");
    const std::optional<std::int64_t> status = reply->intAt("status");
    // A missing version also differs from 1 and is refused.
    if (version != 1 || !status) return failure(S::kNotAvailable);
    // The status arrives as 64 bits and is checked before narrowing: 4294967296 would otherwise
    // become 0.
    if (*status < std::numeric_limits<std::int32_t>::min() ||
        *status > std::numeric_limits<std::int32_t>::max()) {
        return failure(S::kMalformedData);
    }
    // The service's own error status is passed on unchanged.
    if (*status != S::kSuccess) return failure(static_cast<std::int32_t>(*status));
    const SecretBuffer* master = reply->bytesAt("master");
    // A successful reply holds exactly "version", "status" and "master"; one with anything more is
    // refused as malformed.
    if (reply->size() != 3 || !master || master->size() != 32) return failure(S::kMalformedData);
    return {S::kSuccess, *master};
}

}  // namespace lumavine
