// One chat engine as a device of its own for end-to-end tests and benchmarks: its own data folder,
// vault host and engine, connected to a relay (in-process or a real process) as its default
// connection, trusting the relay's CA certificate and checking policies with its key.
//
//     test::EngineDevice a(test::RelayEndpoint::of(harness), clock);
//     if (!a.start()) ...;                  // initialised and online
//     const Group* g = a.listed(groupId);
//
// A device given a folder keeps its data there, so that another process can start the same device
// again: the vault's master key is then the same fixed test key in every process.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/async/clock.h"
#include "app/core/b64.h"
#include "app/engine/chat_controller.h"
#include "app/net/select_service_transport.h"
#include "channels/in_process_messenger.h"
#include "support/async_test_support.h"
#include "support/fake_notification_host.h"
#include "support/in_memory_legacy_storage.h"
#include "support/in_memory_vault_host.h"
#include "support/test_support.h"

namespace lumavine::test {

// Where a relay is and how a device is let in.
struct RelayEndpoint {
    std::string origin;  // "https://127.0.0.1:<port>"
    std::filesystem::path caFile;
    std::string policyKey;  // base64url
    std::string accessCode;

    // The endpoint of an in-process relay harness (a RelayHarness).
    template <typename Harness>
    static RelayEndpoint of(const Harness& relay, std::string accessCode) {
        return {relay.server->origin(), relay.folder.caCertificateFile(),
                b64(relay.policyPublicKey), std::move(accessCode)};
    }
};

// A network path that never changes.
class SteadyNetwork final : public NetworkMonitor {
public:
    QCoro::Task<void> listen(NetworkPathListener) override { co_return; }
    QCoro::Task<void> cancel() override { co_return; }
};

struct EngineDevice {
    // `folder`: where the device keeps its data; a temporary folder when none is given.
    // `peerTransport`: the WebRTC settings of its peer sessions (loopback addresses for tests
    // whose peers connect on this host).
    EngineDevice(const RelayEndpoint& relay, Clock& clock,
                 std::chrono::milliseconds requestTimeout = std::chrono::seconds(5),
                 std::optional<std::filesystem::path> folder = std::nullopt,
                 WebRtcTransportOptions peerTransport = {})
        : folder_(folder ? *folder : dir_.path()) {
        host.master = Bytes(32, 0x5a);
        const QString caFile = QString::fromStdString(relay.caFile.string());
        ChatControllerOptions options;
        options.clock = &clock;
        options.databasesFolder = folder_;
        options.voiceFolder = folder_ / "voice-v1";
        options.secrets = LocalStore::SecretBackends{&platform, &legacy};
        options.messenger = &messenger.app();
        options.networkMonitor = &network;
        options.defaultConnection = DefaultConnection(relay.origin, relay.accessCode);
        options.policyKey = relay.policyKey;
        options.peerTransport = std::move(peerTransport);
        options.apiFactory = [caFile, &clock, requestTimeout](
                                 const std::string& server, const Identity& identity,
                                 const CryptoService& crypto, const std::string& code) {
            RouteSettings settings;
            settings.http = {caFile, requestTimeout};
            ApiClientOptions api;
            api.registrationCode = code;
            api.clock = &clock;
            api.transportSelector = [settings](QString origin, ProxyResolver resolver) {
                return selectServiceTransport(std::move(origin), std::move(resolver), settings);
            };
            return std::make_shared<ApiClient>(server, identity, crypto, std::move(api));
        };
        engine = ChatController::create(std::move(options));
    }
    ~EngineDevice() {
        try {
            engine->dispose();
            host.release();
            drainPostedEvents();
        } catch (...) {
            std::fprintf(stderr, "an engine did not shut down cleanly\n");
        }
    }
    EngineDevice(const EngineDevice&) = delete;
    EngineDevice& operator=(const EngineDevice&) = delete;

    // Initialises the engine and waits (at most `limit`) until its first reconnect pass has
    // reached the relay; false when it did not get there.
    bool start(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        runToEnd(engine->initialize(), limit);
        return engine->ready() && runEventLoopUntil([&] { return engine->online(); }, limit);
    }
    const Group* listed(const std::string& groupId) const {
        for (const Group& g : engine->groups()) {
            if (g.groupId == groupId) return &g;
        }
        return nullptr;
    }
    std::string deviceId() const { return engine->identity()->deviceId(); }
    const std::filesystem::path& folder() const { return folder_; }

private:
    TempDir dir_;
    std::filesystem::path folder_;

public:
    InProcessMessenger messenger;
    InMemoryVaultHost host{messenger.host()};
    MacSecretVaultPlatform platform{messenger.app()};
    FakeNotificationHost notificationHost{messenger.host()};
    InMemoryLegacyStorage legacy;
    SteadyNetwork network;
    std::shared_ptr<ChatController> engine;
};

}  // namespace lumavine::test
