// quillbay-relay as a process of its own, on a data folder of the test: `init` once, settings
// written, then `serve` on a loopback port; it can be killed and started again on the same folder
// and port (clients keep the origin they were given).
//
//     RelayProcess relay(QUILLBAY_RELAY_PROGRAM, dir.path() / "relay", {.accessCodes = {code}});
//     relay.start();                   // a free port the first time
//     test::RelayEndpoint at = relay.endpoint(code);
//     relay.kill();                    // SIGKILL, by its process id
//     relay.start();                   // the same folder and port
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/core/json_util.h"
#include "e2e/child_process.h"
#include "e2e/engine_device.h"

namespace lumavine::test {

class RelayProcess {
public:
    struct Settings {
        std::vector<std::string> accessCodes;
        // Write requests per device and day; 0: no limit.
        std::int64_t dailyRequests = 0;
    };

    RelayProcess(std::filesystem::path program, std::filesystem::path folder, Settings settings)
        : program_(std::move(program)), folder_(std::move(folder)) {
        ChildProcess init({program_.string(), "init", "--data", folder_.string()});
        const std::optional<std::string> key = init.readUntil("policy public key: ", kStartLimit);
        if (init.wait(kStartLimit) != 0 || !key) throw std::runtime_error("relay init failed");
        policyKey_ = *key;
        const std::filesystem::path file = folder_ / "relay.json";
        Json config = parseJson(readText(file));
        config["accessCodes"] = settings.accessCodes;
        config["writeQuota"]["dailyRequests"] = settings.dailyRequests;
        std::ofstream(file, std::ios::trunc) << compactJson(config);
    }

    // Serves on the port of the last run, or on a free one the first time; returns once the relay
    // has said where it listens.
    void start() {
        if (process_) throw std::runtime_error("the relay runs already");
        const std::string listen = "127.0.0.1:" + std::to_string(port_);
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{program_.string(), "serve", "--data", folder_.string(),
                                     "--listen", listen, "--threads", "2"});
        const std::optional<std::string> origin =
            process_->readUntil("quillbay-relay listening on ", kStartLimit);
        if (!origin) {
            process_.reset();
            throw std::runtime_error("the relay did not say where it listens");
        }
        origin_ = *origin;
        port_ = static_cast<std::uint16_t>(std::stoi(origin_.substr(origin_.rfind(':') + 1)));
    }
    // SIGKILL: nothing is finished or stored on the way out.
    void kill() { process_.reset(); }
    bool running() const { return process_ != nullptr; }

    const std::string& origin() const { return origin_; }
    const std::filesystem::path& folder() const { return folder_; }
    RelayEndpoint endpoint(std::string accessCode) const {
        return {origin_, folder_ / "tls" / "ca.pem", policyKey_, std::move(accessCode)};
    }

private:
    static constexpr std::chrono::seconds kStartLimit{20};

    static std::string readText(const std::filesystem::path& file) {
        std::ifstream in(file);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::filesystem::path program_;
    std::filesystem::path folder_;
    std::string policyKey_;
    std::string origin_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace lumavine::test
