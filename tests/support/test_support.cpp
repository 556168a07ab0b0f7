/*
 * Gives tests scoped file-system state, a look at a file's mode, and one fixed invite. The
 * temporary folder and the umask are taken in a constructor and given back in the destructor, so
 * nested umask scopes must end in reverse order.
 */
#include "support/test_support.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <system_error>

#include <sys/stat.h>

#include "app/core/b64.h"

namespace lumavine::test {

TempDir::TempDir() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (int i = 0; i < 100; ++i) {
        auto candidate = base / ("lumavine-test-" + std::to_string(rd()));
        // False means the name is already taken, so the loop draws another number; other errors
        // throw at once.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

ScopedUmask::ScopedUmask(unsigned mask) : previous_(::umask(static_cast<mode_t>(mask))) {}

ScopedUmask::~ScopedUmask() {
    ::umask(static_cast<mode_t>(previous_));
}

unsigned fileMode(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot stat " + path.string());
    }
    // Drops the file type bits: 0100600 becomes 0600.
    return info.st_mode & 07777;
}

Invite sampleShortInvite(std::string server, std::int64_t expiresAt) {
    Invite i;
    i.server = std::move(server);
    i.groupId = "6f1c2a4e-8b3d-4c5e-9f7a-0b1c2d3e4f50";
    i.name = "weekend";
    i.inviteId = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
    i.secret = b64(Bytes(32, 0x11));
    i.groupKey = b64(Bytes(32, 0x22));
    i.expiresAt = expiresAt;
    i.keyEpoch = 3;
    i.protocolVersion = 2;
    i.privacyEpoch = 2;
    i.minClientBuild = 12;
    return i;
}

}  // namespace lumavine::test
