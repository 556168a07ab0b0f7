// The WebRTC layer for tests of the peer mesh: connections and channels that record what the mesh
// asks of them and change state when a test says so; closes may be made to hang.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/async/completer.h"
#include "app/peer/peer_transport.h"

namespace lumavine::test {

// A channel starts as Connecting and refuses to send until open() is called or its state is set to
// Open. The test plays the far side through open and receive, which call the mesh's callbacks
// directly, within the call.
struct FakeChannel : PeerDataChannel {
    std::string name;
    State current = State::Connecting;
    std::vector<std::string> sent;
    bool closed = false;

    explicit FakeChannel(std::string label) : name(std::move(label)) {}
    std::string label() const override { return name; }
    State state() const override { return current; }
    void send(const std::string& text) override {
        if (current != State::Open) throw std::runtime_error("not open");
        sent.push_back(text);
    }
    QCoro::Task<void> close() override {
        closed = true;
        // Only the fields change here; onState is not called, so a close made by the mesh is not
        // reported back to it.
        current = State::Closed;
        co_return;
    }
    void open() {
        current = State::Open;
        if (onState) onState(State::Open);
    }
    void receive(const std::string& data, bool text = true) {
        if (onMessage) onMessage(data, text);
    }
};

// Descriptions and candidates are recorded in the order they arrive and are not checked against
// each other. Nothing connects by itself: the test reports progress through state and incoming.
struct FakeConnection : PeerConnection {
    Json iceServers;
    std::vector<std::shared_ptr<FakeChannel>> channels;
    std::vector<std::pair<SdpType, std::string>> local;
    std::vector<std::pair<SdpType, std::string>> remote;
    std::vector<IceCandidate> added;
    std::vector<PeerStats> statsReply;
    std::optional<Completer<>> hangClose;  // set: close never ends
    bool closed = false;
    // Makes the descriptions tell connections apart: the first connection of a transport offers
    // "offer-0", the second "offer-1".
    int number = 0;

    std::shared_ptr<PeerDataChannel> createDataChannel(const std::string& label) override {
        channels.push_back(std::make_shared<FakeChannel>(label));
        return channels.back();
    }
    QCoro::Task<std::string> createOffer() override { co_return "offer-" + std::to_string(number); }
    QCoro::Task<std::string> createAnswer() override {
        co_return "answer-" + std::to_string(number);
    }
    QCoro::Task<void> setLocalDescription(SdpType type, std::string sdp) override {
        local.emplace_back(type, sdp);
        co_return;
    }
    QCoro::Task<void> setRemoteDescription(SdpType type, std::string sdp) override {
        remote.emplace_back(type, sdp);
        co_return;
    }
    QCoro::Task<void> addIceCandidate(IceCandidate candidate) override {
        added.push_back(std::move(candidate));
        co_return;
    }
    QCoro::Task<std::vector<PeerStats>> stats() override { co_return statsReply; }
    QCoro::Task<void> close() override {
        closed = true;
        // The closed flag is already true while this waits, so a test can see that the close was
        // asked for though it has not ended.
        if (hangClose) co_await hangClose->task();
    }
    void state(State s) {
        // The state is passed on but not stored; without a callback the call has no effect.
        if (onState) onState(s);
    }
    // An incoming channel, as the answering side sees it.
    std::shared_ptr<FakeChannel> incoming(const std::string& label, bool open) {
        auto channel = std::make_shared<FakeChannel>(label);
        // Set directly rather than through open(), since no one has had the channel yet to listen
        // to it. With open false it stays Connecting until the test opens it.
        if (open) channel->current = PeerDataChannel::State::Open;
        channels.push_back(channel);
        if (onDataChannel) onDataChannel(channel);
        return channel;
    }
};

struct FakeTransport : PeerTransport {
    std::vector<std::shared_ptr<FakeConnection>> made;
    bool hangCloses = false;
    int failCreations = 0;  // the next this many creations throw
    std::shared_ptr<PeerConnection> createConnection(const Json& iceServers) override {
        // A failed creation adds nothing to the list and uses up no number: with failCreations at
        // 2 on a new transport, the third call returns connection 0.
        if (failCreations > 0) {
            --failCreations;
            throw std::runtime_error("no connection");
        }
        auto c = std::make_shared<FakeConnection>();
        c->iceServers = iceServers;
        c->number = static_cast<int>(made.size());
        // Each connection gets its own completer, so a test can end one hanging close and leave
        // the others waiting. Changing hangCloses later does not affect connections already made.
        if (hangCloses) c->hangClose.emplace();
        made.push_back(c);
        return c;
    }
};

}  // namespace lumavine::test
