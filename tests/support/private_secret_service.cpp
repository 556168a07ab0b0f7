/*
 * Runs a message bus and a keyring daemon as child processes and waits until each can be used. The
 * constructor writes the bus configuration, starts dbus-daemon, takes the address from its
 * standard output and puts it into this process's environment. startKeyring relies on that order:
 * the keyring inherits the variable and so joins the private bus. Its readiness is asked of the
 * bus, by polling for the owner of the Secret Service name. The two process ids are the state the
 * methods share: -1 means not running, and stop puts that value back once the child is reaped.
 */
#include "support/private_secret_service.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#undef signals
#include <gio/gio.h>

extern char** environ;

namespace lumavine::test {
namespace {

// Splits PATH at the colons and tests each folder. With "/usr/bin:/bin" (13 characters) the first
// round takes 0 to 8, the second starts at 9, finds no colon and is cut at 13; start becomes 14
// and the loop ends.
bool onPath(const char* program) {
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= rest.size()) {
        const std::size_t end = std::min(rest.find(':', start), rest.size());
        const std::string dir = rest.substr(start, end - start);
        // An empty entry is skipped; joined with the slash it would name a program in the root
        // folder.
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Spawns `argv` with `environment`; stdin and stdout as pipes when asked for.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            int* stdinWrite, int* stdoutRead) {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinWrite) {
        // Both ends are close-on-exec, and dup2 gives the child a copy without that flag. The
        // child therefore holds just its own end as descriptor 0 or 1; an inherited write end
        // would keep it from ever seeing the end of its input.
        if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    }
    if (stdoutRead) {
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    }
    std::vector<char*> args;
    // The casts only satisfy the signature: posix_spawnp does not change the strings. The pointers
    // borrow from argv and environment, which outlive the call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    pid_t pid = -1;
    // The result is the error number itself, not -1 with errno. It is kept until the child's pipe
    // ends are closed below.
    const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (stdinWrite) {
        close(in[0]);
        *stdinWrite = in[1];
    }
    // With this copy of the write end closed, a read returns 0 once the child has ended, instead
    // of blocking for good.
    if (stdoutRead) {
        close(out[1]);
        *stdoutRead = out[0];
    }
    if (error != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// Copies this process's environment without the names in either list, then appends the overrides,
// so an overridden name does not occur twice. Whole names are compared: an override "HOME=/x"
// drops "HOME=/root" and leaves "HOMEPAGE=y" in place.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides,
                                         const std::vector<std::string>& removed) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool drop = false;
        for (const auto& o : overrides) drop = drop || o.substr(0, o.find('=')) == name;
        for (const auto& r : removed) drop = drop || r == name;
        if (!drop) env.push_back(entry);
    }
    env.insert(env.end(), overrides.begin(), overrides.end());
    return env;
}

// Ends a child and waits for it without a time limit. The guard matters: kill with 0 or -1 would
// signal a whole group of processes. Resetting the caller's variable makes a second call do
// nothing.
void stop(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// Opens a connection of its own rather than GLib's shared session bus; the caller must unref it.
// The message bus flag makes GLib send the Hello call that a bus expects before others.
GDBusConnection* connectBus(const std::string& address) {
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error) {
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("private bus: " + message);
    }
    return bus;
}

bool hasOwner(GDBusConnection* bus, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    // A failed or timed-out call counts as "no owner", so the polling in startKeyring simply tries
    // again.
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

}  // namespace

bool PrivateSecretService::available() {
    return onPath("gnome-keyring-daemon") && onPath("dbus-daemon");
}

PrivateSecretService::PrivateSecretService() {
    // The configuration names no service folder, so the bus has nothing to activate services from;
    // a name has an owner only when a running process takes it.
    const auto config = dir_.path() / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                             "Configuration 1.0//EN\" "
                             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:path="
                          << (dir_.path() / "bus").string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    int out = -1;
    // Descriptor 1 is the pipe, so the address arrives in out. With --nofork the spawned process
    // is the daemon itself and bus_ is the id to stop.
    bus_ =
        spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"},
              environmentWith({}, {}), nullptr, &out);
    // Read byte by byte up to the newline, which blocks until the daemon has printed its address.
    // If it ends first, the read returns 0 and the line stays empty.
    std::string line;
    char c = 0;
    while (read(out, &c, 1) == 1 && c != '\n' && line.size() < 4096) line.push_back(c);
    close(out);
    if (line.empty()) throw std::runtime_error("dbus-daemon printed no address");
    address_ = line;
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    const auto runtime = dir_.path() / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

PrivateSecretService::~PrivateSecretService() {
    // The keyring goes first, while the bus it is connected to still runs.
    stopKeyring();
    stop(bus_);
}

void PrivateSecretService::startKeyring() {
    stopKeyring();
    // A new number for each start, "keyring-1", then "keyring-2", gives each daemon an empty data
    // folder, so no earlier keyring or password is found.
    const auto home = dir_.path() / ("keyring-" + std::to_string(++keyrings_));
    std::filesystem::create_directories(home / "data");
    std::filesystem::create_directories(home / "runtime");
    std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
    int in = -1;
    keyring_ =
        spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
              environmentWith({"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                               "XDG_RUNTIME_DIR=" + (home / "runtime").string()},
                              {"DISPLAY", "WAYLAND_DISPLAY"}),
              &in, nullptr);
    // The daemon reads its password from standard input up to the end of the stream. No newline is
    // sent, as it would become part of the password, and the close below marks the end.
    const std::string password = "test-password";
    if (write(in, password.data(), password.size()) != static_cast<ssize_t>(password.size())) {
        throw std::runtime_error("gnome-keyring-daemon took no password");
    }
    close(in);
    GDBusConnection* bus = connectBus(address_);
    bool up = false;
    // Up to 400 rounds with a pause of 25 ms, about 10 s when the bus answers promptly.
    for (int i = 0; i < 400 && !up; ++i) {
        up = hasOwner(bus, "org.freedesktop.secrets");
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    g_object_unref(bus);
    if (!up) throw std::runtime_error("gnome-keyring-daemon did not take the Secret Service name");
}

void PrivateSecretService::stopKeyring() {
    stop(keyring_);
}

void PrivateSecretService::lockLogin() {
    GDBusConnection* bus = connectBus(address_);
    const char* login[] = {"/org/freedesktop/secrets/collection/login"};
    GError* error = nullptr;
    // "@ao" takes the ready-made array of object paths, here with one element. The reply's type is
    // left open, since only an error is looked at.
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                    "org.freedesktop.Secret.Service", "Lock",
                                    g_variant_new("(@ao)", g_variant_new_objv(login, 1)), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    g_object_unref(bus);
    if (error) {
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("Lock: " + message);
    }
    g_variant_unref(reply);
}

}  // namespace lumavine::test
