// PrivateSecretService: a real gnome-keyring-daemon on a private D-Bus session bus, for tests of
// the keyring end to end.
//
//     if (!PrivateSecretService::available()) GTEST_SKIP() << PrivateSecretService::kMissing;
//     PrivateSecretService bus;            // dbus-daemon; DBUS_SESSION_BUS_ADDRESS points at it
//     bus.startKeyring();                  // a fresh login keyring, unlocked with a test password
//     bus.lockLogin();                     // the Secret Service's Lock of the login collection
//     bus.stopKeyring();                   // no Secret Service on the bus any more
//
// The bus activates nothing (no prompter either: an unlock prompt fails as if dismissed). Both
// daemons are this object's children, stopped by their process ids; XDG_RUNTIME_DIR, HOME and
// XDG_DATA_HOME of the keyring point into a temporary folder. One object per test process at a
// time (it sets the process's environment).
#pragma once

#include <sys/types.h>

#include <string>

#include "support/test_support.h"

namespace lumavine::test {

class PrivateSecretService {
public:
    static constexpr const char* kMissing =
        "gnome-keyring-daemon and dbus-daemon are needed (scripts/install-deps.sh installs them)";
    static bool available();

    PrivateSecretService();
    ~PrivateSecretService();
    PrivateSecretService(const PrivateSecretService&) = delete;
    PrivateSecretService& operator=(const PrivateSecretService&) = delete;

    void startKeyring();
    void stopKeyring();
    void lockLogin();
    const std::string& address() const { return address_; }
    const std::filesystem::path& folder() const { return dir_.path(); }

private:
    TempDir dir_;
    std::string address_;
    pid_t bus_ = -1;
    pid_t keyring_ = -1;
    int keyrings_ = 0;
};

}  // namespace lumavine::test
