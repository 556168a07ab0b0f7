// The peer mesh as the session sees it, for tests: records what the session hands it and sends
// through the outlet it was given.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/peer/peer_signals.h"

namespace lumavine::test {

class RecordingSignalSink : public SignalSink {
public:
    void attach(std::weak_ptr<SignalOutlet> outlet) override { this->outlet = std::move(outlet); }
    QCoro::Task<void> setPeers(std::set<std::string> announced) override {
        peers.push_back(std::move(announced));
        co_return;
    }
    QCoro::Task<void> signal(std::string from, Json signal) override {
        received.emplace_back(std::move(from), std::move(signal));
        co_return;
    }
    QCoro::Task<void> shutdown() override {
        shutdowns += 1;
        co_return;
    }
    // Sends through the session for its current generation.
    bool send(const std::string& to, const Json& signal) const {
        auto session = outlet.lock();
        return session && session->sendSignal(to, signal, session->generation());
    }

    std::weak_ptr<SignalOutlet> outlet;
    std::vector<std::set<std::string>> peers;
    std::vector<std::pair<std::string, Json>> received;
    int shutdowns = 0;
};

}  // namespace lumavine::test
