// Shared set-up of the tests of incoming messages and read receipts: an engine with group "g" open
// (key epoch 1, key held) whose members are this device and a peer, and envelopes of any sender
// as the relay stores them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/crypto_primitives.h"
#include "app/core/uuid.h"
#include "chat_controller_fixture.h"

namespace lumavine::test {

inline SecretBytes keyOf(std::uint8_t fill) {
    return SecretBytes(Bytes(32, fill));
}

inline Json memberOf(const Identity& device) {
    return Json{{"deviceId", device.deviceId()}, {"publicKey", device.publicKey()},
                {"displayName", "peer"},         {"clientBuild", 12},
                {"protocolVersion", 2},          {"privacyEpoch", 2},
                {"grantedKeyEpoch", 1}};
}

class MessageTest : public ChatControllerTest {
protected:
    static constexpr const char* kGroupId = "g";

    // Starts online and opens "g" with its key; waits until its first sync has ended.
    void openGroup(std::int64_t lastSeq = 0) {
        Json record = groupRecord(kGroupId, 1000, "owner-device");
        record["lastSeq"] = lastSeq;
        relay.groups = {record};
        startOnline();
        relay.members = Json::array({ownMember(), memberOf(peer)});
        for (const Identity& other : others) relay.members.push_back(memberOf(other));
        group = listedGroup();
        EXPECT_NO_THROW(finish(engine->store().saveKey(group, keyOf(0x31))).result());
        finish(engine->openGroup(group));
        ASSERT_TRUE(waitFor([&] { return sessionGroup() == "g"; }));
        group = *engine->activeGroup();
    }

    Group listedGroup() const {
        for (const Group& g : engine->groups()) {
            if (g.groupId == kGroupId) return g;
        }
        ADD_FAILURE() << "g is not listed";
        return Group{};
    }

    // An envelope of `sender` with `payload` (createdAt added when absent).
    Envelope sealed(const Identity& sender, Json payload, std::int64_t epoch = 1,
                    std::uint8_t keyFill = 0x31, const std::string& groupId = kGroupId,
                    std::string messageId = uuidV4()) const {
        if (!payload.contains("createdAt")) payload["createdAt"] = clock.nowMs();
        const SecretBytes key = keyOf(keyFill);
        return crypto.encryptPayload(groupId, key.view(), sender, epoch, messageId, payload);
    }
    Envelope text(const Identity& sender, const std::string& words) const {
        return sealed(sender, Json{{"text", words}, {"senderName", "alias-" + words}});
    }

    // The envelope as the relay stores it.
    static Json entry(const Envelope& envelope, std::int64_t seq, std::int64_t storedAt = 0) {
        Json stored = envelope.toJson();
        stored["seq"] = seq;
        stored["storedAt"] = storedAt ? storedAt : 1'700'000'000'000 + seq;
        return stored;
    }

    // Adds text messages of `sender` to the relay's store of "g" with the next sequence numbers.
    std::vector<std::string> storeTexts(const Identity& sender, int count) {
        std::vector<std::string> ids;
        for (int i = 0; i < count; ++i) {
            const Envelope e = text(sender, "m" + std::to_string(i));
            auto& list = relay.stored[kGroupId];
            list.push_back(entry(e, static_cast<std::int64_t>(list.size()) + 1));
            ids.push_back(e.messageId);
        }
        return ids;
    }

    // Hands `envelope` to the engine as an authenticated peer of the open group's session
    // delivers it over a data channel, and waits until the engine has taken it.
    void deliverFromPeer(const Envelope& envelope) {
        const std::shared_ptr<PeerSessionLink> link = engine->peerLink();
        ASSERT_NE(link, nullptr) << "no peer session runs";
        finish(link->onEnvelope(envelope));
    }

    // Runs a sync of the open group to its end; returns its failure's text, if any.
    std::optional<std::string> sync() {
        SharedTask<void> run = finish(engine->syncActive());
        try {
            run.result();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::nullopt;
    }

    // The stored state of a message of "g" (quarantined ones included), or none.
    std::optional<std::string> state(const std::string& messageId) {
        const SqlRows rows = engine->store().database().query(
            "SELECT state FROM messages WHERE storageId=? AND messageId=?",
            {group.storageId(), messageId});
        if (rows.empty()) return std::nullopt;
        return rows.front().text("state");
    }

    std::vector<std::string> shownIds() const {
        std::vector<std::string> ids;
        for (const ChatMessage& m : engine->messages()) ids.push_back(m.envelope.messageId);
        return ids;
    }

    // The host's `show` calls so far (after the queued notification work has run).
    std::vector<std::string> shows() {
        clock.advance(std::chrono::milliseconds(0));
        return notificationHost.callsOf("show");
    }

    // Makes the next read of the key of `g`'s current epoch reach the vault and reload it from
    // the database, and runs `during` inside that read, when the reload reports to the store's
    // listener. A change of that key fails to persist while another connection holds the
    // database's write lock (the cache forgets the name, the vault's copy goes stale and its
    // failure is held), and access is then retried, as the screens do after such a failure.
    void duringNextKeyRead(const Group& g, std::function<void()> during) {
        LocalStore rows(folder);  // the same database, no secrets
        ASSERT_NO_THROW(finish(rows.open()).result());
        rows.database().execute("BEGIN IMMEDIATE");
        EXPECT_ANY_THROW(finish(engine->store().saveKey(g, keyOf(0x99))).result());
        rows.database().execute("ROLLBACK");
        rows.close();
        ASSERT_TRUE(engine->store().secretAccessBlocked());
        engine->store().retrySecretAccess();
        ASSERT_FALSE(engine->store().secretAccessBlocked());
        std::function<void()> listener = engine->store().onChanged;
        engine->store().onChanged = [listener, during = std::move(during), done = false]() mutable {
            if (!done) {
                done = true;
                during();
            }
            if (listener) listener();
        };
    }

    std::string pageRoute(std::int64_t after) const {
        return "GET /v1/groups/g/messages?after=" + std::to_string(after) + "&limit=100";
    }

    CryptoService crypto{crypto::randomBytes, clock};
    Identity peer = crypto.identity();
    // Further members of "g".
    std::vector<Identity> others;
    Group group;
};

}  // namespace lumavine::test
