// VaultLock: the lock file that serialises the vault services of every host of the user, so that
// a request's reads and writes of the keyring never interleave with another's (the Secret Service
// has no transactions, and adds replace silently).
//
//     VaultLock lock;                  // waits for the lock; released when destroyed
//     if (!lock.held()) ...            // the file cannot be opened: the service is not available
//
// The file is "vault.lock" in the folder "lumavine" of $XDG_RUNTIME_DIR (else of $XDG_CACHE_HOME,
// else of ~/.cache), created for the user alone (0700 folder, 0600 file, no symbolic links).
#pragma once

#include <filesystem>

namespace lumavine {

class VaultLock {
public:
    VaultLock();
    ~VaultLock();
    VaultLock(const VaultLock&) = delete;
    VaultLock& operator=(const VaultLock&) = delete;

    bool held() const { return fd_ >= 0; }

    static std::filesystem::path path();

private:
    int fd_ = -1;
};

}  // namespace lumavine
