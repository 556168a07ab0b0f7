// The vault service's request logic over an in-memory keychain: the keychain states, the
// statuses it passes on and the request checks.
#include "vault_service/vault_service_core.h"

#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "keychain/keychain_status.h"

namespace lumavine {
namespace {

using S = KeychainStatus;
using Core = VaultServiceCore;
const std::string kOlder(Core::kOlderAccount);
const std::string kKey(Core::kKeyAccount);
const std::string kMarker(Core::kMarkerAccount);

// A keychain in a map. A forced status wins over what the map holds, so a test can make one
// account fail while the others work normally.
class FakeKeychain : public Keychain {
public:
    std::map<std::string, Item> items;
    // A status every read (or add) of that account answers instead.
    std::map<std::string, std::int32_t> readFails;
    // Checked before the duplicate test and before anything is stored, so a refused add leaves the
    // map as it was.
    std::map<std::string, std::int32_t> addFails;
    bool corruptAdds = false;  // stores something else than what was added
    std::vector<std::pair<std::string, Interaction>> reads;

    std::int32_t read(const std::string& account, Interaction interaction,
                      SecretBuffer& value) override {
        // Logged before the outcome is known, so failed reads count too; an empty log proves that
        // the keychain was not read at all.
        reads.emplace_back(account, interaction);
        if (auto f = readFails.find(account); f != readFails.end()) return f->second;
        auto it = items.find(account);
        if (it == items.end()) return S::kItemNotFound;
        value = it->second.value;
        return S::kSuccess;
    }
    std::int32_t add(const Item& item) override {
        if (auto f = addFails.find(item.account); f != addFails.end()) return f->second;
        // An existing item is never overwritten, so a second add cannot replace a key unnoticed.
        if (items.count(item.account)) return S::kDuplicateItem;
        Item stored = item;
        // The stored value keeps its length, 32 bytes becoming 32 times 'x', and the add still
        // reports success. Only comparing the content on reading back can reveal the change.
        if (corruptAdds) stored.value = SecretBuffer(std::string(item.value.size(), 'x'));
        items.emplace(item.account, std::move(stored));
        return S::kSuccess;
    }
    std::int32_t listAccounts(std::vector<std::string>& accounts) override {
        for (const auto& [name, item] : items) accounts.push_back(name);
        return S::kSuccess;
    }

    // Sets a starting state directly: it overwrites, ignores addFails and corruptAdds, and leaves
    // no trace in reads.
    void put(const std::string& account, std::string_view value) {
        items[account] = Item{account, SecretBuffer(value), "", ""};
    }
};

// A key of the accepted length, 32 bytes; the cases with 31 and 33 bytes sit just outside it.
SecretBuffer keyOf(char c) {
    return SecretBuffer(std::string(32, c));
}

// The smallest valid request, with exactly these two fields; tests of bad requests start from it
// and spoil one thing.
VaultMessage request(const std::string& operation) {
    VaultMessage m;
    m.setInt("version", 1);
    m.setText("operation", operation);
    return m;
}

struct Outcome {
    std::int64_t status;
    std::optional<std::string> master;
};

// Handles one message on a new core, so whatever carries over between two calls must have gone
// through the keychain. It also checks the shape that every reply shares.
Outcome run(FakeKeychain& keychain, const VaultMessage& message) {
    std::uint8_t fill = 0x40;
    Core core(keychain, [&](std::uint8_t* data, std::size_t size) {
        // Predictable bytes in place of random ones: a request for 32 gives 0x40 to 0x5F, and
        // further requests to the same core continue from there.
        for (std::size_t i = 0; i < size; ++i) data[i] = fill++;
        return S::kSuccess;
    });
    VaultMessage reply = core.handle(message);
    EXPECT_EQ(reply.intAt("version"), 1);
    EXPECT_TRUE(reply.intAt("status"));
    const SecretBuffer* master = reply.bytesAt("master");
    // Version and status, plus the master when there is one; any further field in a reply fails
    // here.
    EXPECT_EQ(reply.size(), master ? 3u : 2u);
    // The master is copied into a string because its buffer belongs to the local reply. The
    // fallback 1 only lets the function return, as a missing status has already failed above.
    return {reply.intAt("status").value_or(1),
            master ? std::optional<std::string>(std::string(master->text())) : std::nullopt};
}

TEST(VaultServiceCore, CreatesOnceAndReadsBackTheCommittedKey) {
    FakeKeychain keychain;
    Outcome none = run(keychain, request("readMaster"));
    EXPECT_EQ(none.status, S::kItemNotFound);
    EXPECT_FALSE(none.master);
    // Reading an empty keychain must not create a key as a side effect.
    EXPECT_TRUE(keychain.items.empty());

    Outcome created = run(keychain, request("createMaster"));
    ASSERT_EQ(created.status, S::kSuccess);
    ASSERT_TRUE(created.master);
    EXPECT_EQ(created.master->size(), 32u);
    EXPECT_EQ(keychain.items.at(kKey).value.text(), *created.master);
    EXPECT_EQ(keychain.items.at(kMarker).value.text(), Core::kCommittedMarker);
    EXPECT_EQ(keychain.items.at(kKey).label, Core::kLabel);
    EXPECT_EQ(keychain.items.at(kKey).description, Core::kKeyDescription);
    EXPECT_EQ(keychain.items.at(kMarker).description, Core::kMarkerDescription);

    // This core did not create the key, so an equal result shows that it was read from the
    // keychain.
    EXPECT_EQ(run(keychain, request("readMaster")).master, created.master);
    Outcome again = run(keychain, request("createMaster"));
    EXPECT_EQ(again.status, S::kDuplicateItem);
    // The refusal does not hand out the existing key either; a caller has to ask for it with
    // readMaster.
    EXPECT_FALSE(again.master);
    EXPECT_EQ(keychain.items.at(kKey).value.text(), *created.master);
}

TEST(VaultServiceCore, MovesTheOlderKeyOnItsFirstReadAndNeverChangesIt) {
    FakeKeychain keychain;
    keychain.put(kOlder, keyOf('o').text());
    // An older key alone already counts as an existing one, so creation is refused rather than
    // starting a second key beside it.
    EXPECT_EQ(run(keychain, request("createMaster")).status, S::kDuplicateItem);
    for (const auto& [account, interaction] : keychain.reads) {
        EXPECT_EQ(interaction, Keychain::Interaction::Never) << account;  // creation never prompts
    }
    // Forgets the reads made by createMaster, so that the loop below judges readMaster alone.
    keychain.reads.clear();
    Outcome read = run(keychain, request("readMaster"));
    ASSERT_EQ(read.status, S::kSuccess);
    EXPECT_EQ(read.master, std::string(keyOf('o').text()));
    EXPECT_EQ(keychain.items.at(kKey).value.text(), keyOf('o').text());
    EXPECT_EQ(keychain.items.at(kMarker).value.text(), Core::kCommittedMarker);
    // The move is a copy: the older item stays in place with its value unchanged.
    EXPECT_EQ(keychain.items.at(kOlder).value.text(), keyOf('o').text());
    // Only the read of the older item may prompt.
    for (const auto& [account, interaction] : keychain.reads) {
        // Comparing two booleans checks both directions: a read of the older account must allow
        // interaction, and a read of another account must not.
        EXPECT_EQ(interaction == Keychain::Interaction::Allowed, account == kOlder) << account;
    }
}

TEST(VaultServiceCore, AWrittenKeyIsCommittedByItsNextRead) {
    FakeKeychain keychain;
    // A key without its marker is what remains when creation stops between the two adds. It is
    // accepted as valid, and the read adds the marker.
    keychain.put(kKey, keyOf('k').text());
    Outcome read = run(keychain, request("readMaster"));
    EXPECT_EQ(read.status, S::kSuccess);
    EXPECT_EQ(read.master, std::string(keyOf('k').text()));
    EXPECT_EQ(keychain.items.at(kMarker).value.text(), Core::kCommittedMarker);
}

// Broken or failing keychains: both operations answer the status and no key is created.
TEST(VaultServiceCore, PassesEveryFailureOn) {
    struct Case {
        const char* name;
        std::function<void(FakeKeychain&)> setUp;
        // The two statuses differ only in the last three cases, where adding goes wrong: a read of
        // an empty keychain adds nothing and so answers kItemNotFound.
        std::int32_t readStatus;
        std::int32_t createStatus;
    };
    const std::vector<Case> cases = {
        {"marker without key", [](FakeKeychain& k) { k.put(kMarker, Core::kCommittedMarker); },
         S::kMalformedData, S::kMalformedData},
        {"marker of other text",
         [](FakeKeychain& k) {
             k.put(kMarker, "amber-harbor-vault:v2:committeX");
             // The key itself is valid, so the marker's text alone must cause the refusal.
             k.put(kKey, keyOf('k').text());
         },
         S::kMalformedData, S::kMalformedData},
        {"key of 31 bytes", [](FakeKeychain& k) { k.put(kKey, std::string(31, 'k')); },
         S::kMalformedData, S::kMalformedData},
        {"locked marker", [](FakeKeychain& k) { k.readFails[kMarker] = S::kInteractionNotAllowed; },
         S::kInteractionNotAllowed, S::kInteractionNotAllowed},
        {"no Secret Service", [](FakeKeychain& k) { k.readFails[kMarker] = S::kNoKeychain; },
         S::kNoKeychain, S::kNoKeychain},
        // The older item's failures reach the caller instead of reading as "no key".
        {"older prompt dismissed", [](FakeKeychain& k) { k.readFails[kOlder] = S::kUserCancelled; },
         S::kUserCancelled, S::kUserCancelled},
        {"older locked", [](FakeKeychain& k) { k.readFails[kOlder] = S::kInteractionNotAllowed; },
         S::kInteractionNotAllowed, S::kInteractionNotAllowed},
        {"older of 33 bytes", [](FakeKeychain& k) { k.put(kOlder, std::string(33, 'o')); },
         S::kMalformedData, S::kMalformedData},
        {"add refused", [](FakeKeychain& k) { k.addFails[kKey] = S::kInteractionNotAllowed; },
         S::kItemNotFound, S::kInteractionNotAllowed},
        {"marker add refused",
         [](FakeKeychain& k) { k.addFails[kMarker] = S::kAuthorisationFailed; }, S::kItemNotFound,
         S::kAuthorisationFailed},
        {"key reads back different", [](FakeKeychain& k) { k.corruptAdds = true; },
         S::kItemNotFound, S::kMalformedData},
    };
    for (const auto& c : cases) {
        for (const char* op : {"readMaster", "createMaster"}) {
            // A new keychain for each operation, so that what readMaster stores cannot influence
            // createMaster.
            FakeKeychain keychain;
            c.setUp(keychain);
            Outcome out = run(keychain, request(op));
            // Wrapping op in a std::string compares the text; two char pointers would compare
            // addresses.
            EXPECT_EQ(out.status, std::string(op) == "readMaster" ? c.readStatus : c.createStatus)
                << c.name << " " << op;
            EXPECT_FALSE(out.master) << c.name << " " << op;
            // No operation may leave a marker without a key, except where the case starts that
            // way. This holds the core to adding the key first: in "add refused", a marker written
            // earlier would be left alone and fail here.
            EXPECT_FALSE(keychain.items.count(kMarker) && !keychain.items.count(kKey) &&
                         c.name != std::string("marker without key"))
                << c.name;
        }
    }
}

TEST(VaultServiceCore, AFailingRandomSourceCreatesNothing) {
    FakeKeychain keychain;
    // Built directly instead of through run, whose random source always succeeds. The source's own
    // status must come back as the reply's status.
    Core core(keychain, [](std::uint8_t*, std::size_t) { return S::kNotAvailable; });
    EXPECT_EQ(core.handle(request("createMaster")).intAt("status"), S::kNotAvailable);
    EXPECT_TRUE(keychain.items.empty());
}

TEST(VaultServiceCore, MalformedRequestsAreAnsweredWithBadRequest) {
    std::vector<VaultMessage> requests;
    VaultMessage third = request("readMaster");
    // An otherwise valid request with an unknown third field is refused, not read with the field
    // ignored.
    third.setInt("extra", 0);
    requests.push_back(third);
    VaultMessage version2 = request("readMaster");
    version2.setInt("version", 2);
    requests.push_back(version2);
    requests.push_back(request("deleteMaster"));
    VaultMessage textVersion;
    // The right values under the wrong type, here and in bytesOperation below, must not be
    // converted.
    textVersion.setText("version", "1");
    textVersion.setText("operation", "readMaster");
    requests.push_back(textVersion);
    VaultMessage bytesOperation;
    bytesOperation.setInt("version", 1);
    bytesOperation.setBytes("operation", SecretBuffer(std::string_view("readMaster")));
    requests.push_back(bytesOperation);
    // A message with no fields at all.
    requests.emplace_back();
    for (const auto& r : requests) {
        FakeKeychain keychain;
        // With a readable key in place, a request that slipped through would return a master and
        // show up in reads.
        keychain.put(kKey, keyOf('k').text());
        Outcome out = run(keychain, r);
        EXPECT_EQ(out.status, S::kBadRequest);
        EXPECT_FALSE(out.master);
        // The request is refused before the keychain is touched, so a malformed one cannot cause a
        // prompt.
        EXPECT_TRUE(keychain.reads.empty());
    }
}

TEST(VaultMessage, FramesRoundTripAndBrokenPayloadsAreRefused) {
    VaultMessage m;
    m.setInt("version", -5);
    m.setText("operation", "readMaster");
    // The explicit length 3 keeps the zero byte and the 'b' after it; without it the string would
    // end at "a".
    m.setBytes("master", SecretBuffer(std::string("a\0b", 3)));
    SecretBuffer frame = m.frame();
    ASSERT_GT(frame.size(), 4u);
    // The first four bytes of a frame hold the payload's length, highest byte first. The last two
    // are enough for this short message: bytes 0 and 40 would mean 40.
    const std::size_t length = (std::size_t{frame.data()[2]} << 8) | frame.data()[3];
    ASSERT_EQ(length, frame.size() - 4);
    std::optional<VaultMessage> back = VaultMessage::parse(frame.view().subspan(4));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->intAt("version"), -5);
    EXPECT_EQ(*back->textAt("operation"), "readMaster");
    EXPECT_EQ(back->bytesAt("master")->text(), std::string_view("a\0b", 3));
    EXPECT_EQ(back->size(), 3u);

    const auto payload = frame.view().subspan(4);
    // Every proper prefix is tried, from the empty one to the payload short of its last byte, so a
    // cut inside a field or between two fields is refused.
    for (std::size_t cut = 0; cut < payload.size(); ++cut) {
        EXPECT_FALSE(VaultMessage::parse(payload.first(cut))) << cut;
    }
    std::vector<std::uint8_t> longer(payload.begin(), payload.end());
    // One byte left over after the last field is refused as well, so parsing has to use up the
    // payload exactly.
    longer.push_back(0);
    EXPECT_FALSE(VaultMessage::parse(longer));
    // The same key twice.
    const std::vector<std::uint8_t> twice = {0, 2, 1, 0, 1,   'v', 0, 0, 0, 0, 0, 0, 0,
                                             1, 1, 0, 1, 'v', 0,   0, 0, 0, 0, 0, 0, 1};
    EXPECT_FALSE(VaultMessage::parse(twice));
    const std::vector<std::uint8_t> unknownKind = {0, 1, 9, 0, 1, 'v', 0, 0, 0, 0};
    EXPECT_FALSE(VaultMessage::parse(unknownKind));
}

}  // namespace
}  // namespace lumavine
