// A peer session for tests of the peer mesh: its state is plain fields, it records what the mesh
// sends and reports, and it can forward signals straight to another device.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/async/completer.h"
#include "app/peer/peer_mesh.h"

namespace lumavine::test {

// One call of sendSignal as the mesh made it, with the generation it passed, so a test can tell
// signals of different generations apart.
struct SentSignal {
    std::string to;
    Json signal;
    std::uint64_t generation;
};

// The overrides read these fields at the moment of each call, so a test changes what the mesh is
// told next by assigning a field; nothing notifies the mesh of the change.
struct FakeHost : PeerMeshHost {
    bool isStopped = false;
    bool isAdmitted = true;
    bool open = true;
    std::uint64_t gen = 1;
    std::string ownId;
    std::optional<ParticipationTicket> ownTicket;
    std::set<std::string> members;
    std::map<std::string, std::string> keys;
    std::set<std::string> announced;
    std::vector<SentSignal> sentSignals;
    std::vector<Envelope> envelopes;
    std::vector<ClientPolicy> policies;
    // While set, each onEnvelope call waits on this completer after recording its envelope.
    std::optional<Completer<>> blockEnvelopes;
    std::vector<std::string> statuses;
    int reports = 0;
    int refreshes = 0;
    // Weak, so the host does not keep the mesh alive; when it is unset or gone, refreshAndSetPeers
    // only counts the call.
    std::weak_ptr<PeerMesh> mesh;

    // Set: every signal also goes straight to another device.
    std::function<void(const std::string& to, const Json& signal)> forward;

    bool sendSignal(const std::string& to, const Json& signal, std::uint64_t generation) override {
        sentSignals.push_back({to, signal, generation});
        // The signal is recorded before it is forwarded, so any signal sent back during the
        // forwarding lands later in the list. The result is true whatever the open, stopped or
        // generation fields say.
        if (forward) forward(to, signal);
        return true;
    }
    std::string ownDeviceId() const override { return ownId; }
    bool stopped() const override { return isStopped; }
    bool admitted() const override { return isAdmitted; }
    std::uint64_t generation() const override { return gen; }
    bool socketOpen() const override { return open; }
    Json servers = Json::array({Json{{"urls", "stun:127.0.0.1:3478"}}});
    Json iceServers() const override { return servers; }
    std::optional<ParticipationTicket> ticket() const override { return ownTicket; }
    std::set<std::string> memberIds() override { return members; }
    std::optional<std::string> memberSigningKey(const std::string& id) override {
        const auto it = keys.find(id);
        if (it == keys.end()) return std::nullopt;
        return it->second;
    }
    void onPeerPolicy(const ClientPolicy& policy) override { policies.push_back(policy); }
    QCoro::Task<void> onEnvelope(Envelope envelope) override {
        envelopes.push_back(std::move(envelope));
        if (blockEnvelopes) co_await blockEnvelopes->task();
    }
    QCoro::Task<void> refreshAndSetPeers() override {
        ++refreshes;
        // The locked pointer lives in the coroutine frame, which keeps the mesh alive until
        // setPeers has ended.
        if (auto m = mesh.lock()) co_await m->setPeers(announced);
    }
    void setStatus(std::string status) override { statuses.push_back(std::move(status)); }
    void report() override { ++reports; }
    std::vector<SentSignal> signalsOf(const std::string& kind) const {
        std::vector<SentSignal> out;
        for (const SentSignal& s : sentSignals) {
            // A signal without a kind is read as the empty string, so it matches only when an
            // empty kind is asked for.
            if (s.signal.value("kind", "") == kind) out.push_back(s);
        }
        return out;
    }
};

}  // namespace lumavine::test
