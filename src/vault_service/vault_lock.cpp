/*
 * Takes an exclusive flock on a per-user file in the constructor and keeps it through the open
 * descriptor until destruction. A failed step returns early with fd_ still -1, which held()
 * reports; nothing is thrown for it.
 */
#include "vault_service/vault_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace lumavine {
namespace {

std::filesystem::path baseFolder() {
    // An unset, empty or relative value is passed over, so the result does not depend on the
    // working directory.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        return runtime;
    }
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/') return cache;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home == '/' ? home : "/") / ".cache";
}

}  // namespace

std::filesystem::path VaultLock::path() {
    return baseFolder() / "lumavine" / "vault.lock";
}

VaultLock::VaultLock() {
    const std::filesystem::path file = path();
    const std::filesystem::path folder = file.parent_path();
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
    struct stat info {};
    // EEXIST does not say what exists. lstat does not follow links, so a symbolic link in the
    // folder's place fails the directory test.
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
        return;
    }
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // The call waits while another process holds the lock. A signal can end the wait with EINTR,
    // which is no failure, so it starts again.
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd);
            return;
        }
    }
    fd_ = fd;
}

VaultLock::~VaultLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
}

}  // namespace lumavine
