// quillbay-relay: the relay service.
//
//   quillbay-relay init --data DIR
//   quillbay-relay serve --data DIR [--listen ADDR:PORT] [--threads N]
//
// Access codes come from the settings file only: a command line is visible to every local user.
// SIGINT or SIGTERM stops the server gracefully (RelayServer::stop); SIGHUP puts the settings
// file's policy in force (RelayState::changePolicy).
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include <pthread.h>

#include "relay/data_folder.h"
#include "relay/relay_config.h"
#include "relay/relay_log.h"
#include "relay/relay_server.h"

using namespace lumavine::relay;

namespace {

int usage() {
    std::cerr << "usage:\n"
                 "  quillbay-relay init --data DIR\n"
                 "  quillbay-relay serve --data DIR [--listen ADDR:PORT] [--threads N]\n"
                 "access codes are set in DIR/relay.json (\"accessCodes\")\n";
    return 2;
}

struct Options {
    std::string command;
    std::optional<std::string> data;
    std::optional<std::string> listen;
    std::optional<int> threads;
};

std::optional<Options> parse(int argc, char** argv) {
    if (argc < 2) return std::nullopt;
    Options options;
    options.command = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string flag = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        std::string value = argv[++i];
        if (flag == "--data") {
            options.data = value;
        } else if (flag == "--listen" && options.command == "serve") {
            options.listen = value;
        } else if (flag == "--threads" && options.command == "serve") {
            try {
                options.threads = std::stoi(value);
            } catch (const std::exception&) {
                return std::nullopt;
            }
            if (*options.threads < 1 || *options.threads > 256) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    if (!options.data) return std::nullopt;
    return options;
}

int runInit(const DataFolder& folder) {
    auto report = folder.initialize();
    std::cout << "data folder: " << folder.root().string() << "\n"
              << "CA certificate: " << folder.caCertificateFile().string() << "\n"
              << "policy public key: " << report.policyPublicKey << "\n";
    if (report.createdAuthority) std::cout << "created a new certificate authority\n";
    if (report.issuedServerCertificate) std::cout << "issued a new server certificate\n";
    if (report.createdPolicyKey) std::cout << "created a new policy key\n";
    return 0;
}

int runServe(const DataFolder& folder, const Options& options) {
    if (!folder.initialized()) {
        std::cerr << "quillbay-relay: " << folder.root().string()
                  << " is not initialised; run: quillbay-relay init --data DIR\n";
        return 1;
    }
    RelayConfig config = RelayConfig::load(folder.configFile());
    if (options.listen) config.listen = ListenAddress::parse(*options.listen);
    if (options.threads) config.threads = *options.threads;

    // Signals are taken by this thread alone, with sigwait below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // A file grown past the process's size limit fails its write with EFBIG, which the relay
    // answers like a full disk; the signal would end the process instead.
    std::signal(SIGXFSZ, SIG_IGN);

    RelayServer server(config, folder);
    server.start();
    std::cout << "quillbay-relay listening on " << server.origin() << "\n"
              << "CA certificate: " << folder.caCertificateFile().string() << "\n"
              << "policy public key: " << server.state().policy.key().publicKeyText() << "\n"
              << "access code: " << (config.accessCodes.empty() ? "none" : "required") << "\n"
              << std::flush;
    int received = 0;
    // SIGHUP reads the settings file again and puts its policy in force; the rest of the file
    // takes effect at the next start.
    while (sigwait(&signals, &received) == 0 && received == SIGHUP) {
        try {
            const RelayConfig reloaded = RelayConfig::load(folder.configFile());
            const bool changed = server.state().changePolicy(reloaded.policy);
            logLine(changed ? "policy reloaded: the peer sessions renew their participation"
                            : "policy reloaded: unchanged");
        } catch (const std::exception& error) {
            logLine(std::string("settings not reloaded: ") + error.what());
        }
    }
    logLine(std::string("stopping on signal ") + std::to_string(received) +
            ": finishing the requests in flight");
    server.stop();
    logLine("stopped");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse(argc, argv);
    if (!options || (options->command != "init" && options->command != "serve")) return usage();
    try {
        DataFolder folder(*options->data);
        if (options->command == "init") return runInit(folder);
        return runServe(folder, *options);
    } catch (const std::exception& error) {
        std::cerr << "quillbay-relay: " << error.what() << "\n";
        return 1;
    }
}
