// Reading the vault's master key as the app does, through the host's vault bridge and a freshly
// started vault service (the channel call, the digest check of the service's program, the
// process, its caller check, the lock, its own Secret Service connection and the reads of the
// marker and key items), beside `secret-tool lookup` of the same item, a process that also starts,
// connects to the Secret Service and reads. Both run against one gnome-keyring-daemon that the
// benchmark starts on a private session bus. The service is a build that accepts this benchmark as
// its host.
//
//     vault_bench [reads]      (default 40; the two kinds alternate, after one warm-up each)
//
// Prints the medians and, as its last line, `vault read via service vs secret-tool: R` (the
// bridge's median over secret-tool's).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QLoggingCategory>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/async/shared_task.h"
#include "app/secrets/mac_secret_vault_platform.h"
#include "bench_vault_service_digest.h"
#include "channels/in_process_messenger.h"
#include "host/platform/mac_secret_vault_bridge.h"
#include "support/async_test_support.h"
#include "support/private_secret_service.h"
#include "vault_service/vault_service_core.h"

extern char** environ;

namespace {

using namespace lumavine;
using Steady = std::chrono::steady_clock;

double msSince(Steady::time_point start) {
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string text(const SecretBytes& key) {
    return {reinterpret_cast<const char*>(key.data()), key.size()};
}

// One `secret-tool lookup` of the key item: its output (the value's bytes) and the time it took.
std::string secretToolLookup(double& elapsedMs) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string account(VaultServiceCore::kKeyAccount);
    std::vector<const char*> argv = {"secret-tool", "lookup",        "service", "com.quillbay.chat",
                                     "account",     account.c_str(), nullptr};
    const Steady::time_point start = Steady::now();
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr,
                                   const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (error != 0) {
        close(out[0]);
        throw std::runtime_error("cannot start secret-tool (Debian: libsecret-tools)");
    }
    std::string value;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) != 0;) {
        if (n > 0) value.append(buffer, static_cast<std::size_t>(n));
        if (n < 0 && errno != EINTR) break;
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    elapsedMs = msSince(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("secret-tool lookup failed");
    }
    return value;
}

std::string bridgeRead(const MacSecretVaultPlatform& platform, double& elapsedMs) {
    const Steady::time_point start = Steady::now();
    const std::optional<SecretBytes> key =
        test::runToEnd(platform.readMaster(), std::chrono::seconds(60));
    elapsedMs = msSince(start);
    if (!key) throw std::runtime_error("the bridge found no key");
    return text(*key);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    // The bridge logs every read; not wanted here.
    QLoggingCategory::setFilterRules(QStringLiteral("com.quillbay.chat.VaultAccess.info=false"));
    int reads = 40;
    if (argc > 1) {
        char* end = nullptr;
        const long asked = std::strtol(argv[1], &end, 10);
        if (*end != '\0' || asked < 1 || asked > 10000) {
            std::fprintf(stderr, "usage: vault_bench [reads, 1 to 10000]\n");
            return 2;
        }
        reads = static_cast<int>(asked);
    }
    if (!test::PrivateSecretService::available()) {
        std::fprintf(stderr, "vault_bench: %s\n", test::PrivateSecretService::kMissing);
        return 1;
    }
    try {
        test::PrivateSecretService bus;
        bus.startKeyring();

        MacSecretVaultBridge::Settings settings;
        settings.service = VaultServiceLauncher::Program{bench_vault_service::kBuildPath,
                                                         bench_vault_service::kDigest};
        InProcessMessenger messenger;
        MacSecretVaultBridge bridge(messenger.host(), settings);
        MacSecretVaultPlatform platform(messenger.app());
        const std::string key = text(test::runToEnd(platform.createMaster()));

        std::vector<double> viaService;
        std::vector<double> viaTool;
        double elapsed = 0;
        // One warm-up of each (page cache, the keyring's first unlock of the item), then the reads
        // alternate so that both kinds see the same machine load.
        if (bridgeRead(platform, elapsed) != key || secretToolLookup(elapsed) != key) {
            throw std::runtime_error("the two reads disagree on the key");
        }
        for (int i = 0; i < reads; ++i) {
            if (bridgeRead(platform, elapsed) != key) throw std::runtime_error("bridge: wrong key");
            viaService.push_back(elapsed);
            if (secretToolLookup(elapsed) != key)
                throw std::runtime_error("secret-tool: wrong key");
            viaTool.push_back(elapsed);
        }
        const double service = median(viaService);
        const double tool = median(viaTool);
        std::printf("vault read via host bridge and service: median %.2f ms (min %.2f) of %d\n",
                    service, *std::min_element(viaService.begin(), viaService.end()), reads);
        std::printf("secret-tool lookup: median %.2f ms (min %.2f) of %d\n", tool,
                    *std::min_element(viaTool.begin(), viaTool.end()), reads);
        std::printf("vault read via service vs secret-tool: %.2f\n", service / tool);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vault_bench failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
