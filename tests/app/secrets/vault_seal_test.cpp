/*
 * Checks that a vault snapshot sealed under a master key opens again, and that damaged or
 * malformed input is refused with the right code. Tests of the outer JSON start from a good sealed
 * text and alter it, while tests of the inner snapshot seal hand-written plaintext, so that
 * authentication passes and the snapshot's own rules are reached. Both kinds go through one helper
 * that turns the result of opening into a string to compare. The last test leaves sealing aside
 * and steps a snapshot through a migration and later edits.
 */
#include "app/secrets/vault_seal.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/json_util.h"
#include "app/secrets/mac_secret_vault_exception.h"
#include "support/test_support.h"

namespace lumavine {
namespace {

const Bytes kMaster(32, 0x11);

// The secrets are deliberately not in alphabetical order, so a sealer that sorted them would fail
// the exact plaintext check. The counts agree: two secrets stored plus one legacy name left make
// the total of 3, and the name left means the migration is not complete.
VaultSnapshot sample() {
    return VaultSnapshot({{"identity-seed", "c2VlZA"}, {"group-key:abc", "a2V5"}}, false,
                         {"legacy-b"}, 3);
}

// What opening `text` ends in: "" when it opens, else the vault's code or another failure.
std::string openFailure(const std::string& text, const Bytes& master = kMaster) {
    try {
        static_cast<void>(VaultSeal::open(master, text));
        return "";
    } catch (const MacSecretVaultException& e) {
        return e.code();
    } catch (const std::exception& e) {
        // The prefix keeps an unexpected exception from matching a vault code, and its text then
        // shows up in the failed comparison.
        return std::string("other: ") + e.what();
    }
}

// A sealed text with `plaintext` sealed properly under kMaster, for snapshots no code would write.
std::string sealRaw(const std::string& plaintext) {
    // Opening reads the nonce from the text, so a fixed one of the required 12 bytes will do and
    // keeps the result repeatable.
    const Bytes nonce(12, 3);
    Bytes all = crypto::aesGcmSeal(kMaster, nonce, crypto::view(VaultSeal::kAssociatedData),
                                   crypto::view(plaintext));
    Json outer = Json::object();
    outer["v"] = 1;
    outer["nonce"] = base64Standard(nonce);
    // The sealing call returns the ciphertext with its 16-byte tag at the end, but the format
    // keeps them in separate fields. For the 6-byte plaintext "schema" the result has 22 bytes:
    // the first 6 go to "ciphertext" and the last 16 to "mac".
    outer["ciphertext"] = base64Standard(ByteView(all).first(all.size() - 16));
    outer["mac"] = base64Standard(ByteView(all).last(16));
    return compactJson(outer);
}

TEST(VaultSealTest, SealsWithTheFixedKeyOrderPaddedBase64AndAFreshNonce) {
    const std::string text = VaultSeal::seal(kMaster, sample());
    const Json outer = parseJson(text);
    std::vector<std::string> keys;
    // Collecting the keys by iteration lets the comparison check their order as well as their
    // presence.
    for (const auto& [key, value] : outer.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"v", "nonce", "ciphertext", "mac"}));
    EXPECT_EQ(outer["v"], 1);
    EXPECT_EQ(outer["nonce"].get<std::string>().size(), 16u);  // 12 bytes, standard base64
    EXPECT_EQ(outer["mac"].get<std::string>().size(), 24u);    // 16 bytes with "==" fill
    EXPECT_EQ(outer["mac"].get<std::string>().substr(22), "==");
    // Sealing the same snapshot under the same key must still pick another nonce, because AES-GCM
    // loses its protection when a nonce repeats under one key.
    EXPECT_NE(parseJson(VaultSeal::seal(kMaster, sample()))["nonce"], outer["nonce"]);

    // The plaintext is the snapshot's JSON with its own key order, under the fixed associated data.
    Bytes sealed = unbase64Standard(outer["ciphertext"].get<std::string>());
    const Bytes mac = unbase64Standard(outer["mac"].get<std::string>());
    // The opening call expects the tag right behind the ciphertext, so the two fields are joined
    // again in that order.
    sealed.insert(sealed.end(), mac.begin(), mac.end());
    // The associated data is written out here instead of taken from VaultSeal::kAssociatedData. A
    // change to the constant would stop existing vaults from opening, and this literal makes such
    // a change fail the test.
    const SecretBytes plain =
        crypto::aesGcmOpen(kMaster, unbase64Standard(outer["nonce"].get<std::string>()),
                           crypto::view("com.quillbay.chat/mac-secret-vault/v1"), sealed);
    EXPECT_EQ(
        toString(plain),
        R"({"schema":1,"secrets":{"identity-seed":"c2VlZA","group-key:abc":"a2V5"},)"
        R"("migrationComplete":false,"remainingLegacyKeys":["legacy-b"],"migrationTotal":3})");

    const VaultSnapshot back = VaultSeal::open(kMaster, text);
    EXPECT_EQ(back.secrets(), sample().secrets());
    EXPECT_EQ(back.remainingLegacyKeys(), sample().remainingLegacyKeys());
    EXPECT_EQ(back.migrationTotal(), 3);
    EXPECT_FALSE(back.migrationComplete());
}

TEST(VaultSealTest, RefusesEveryBreachOfTheSealedFormat) {
    const Json good = parseJson(VaultSeal::seal(kMaster, sample()));
    // Works on a copy of the good text, so each case differs from it in one field. A key that is
    // not there yet, such as "extra", is added.
    auto with = [&](const char* key, Json value) {
        Json j = good;
        j[key] = std::move(value);
        return compactJson(j);
    };
    auto without = [&](const char* key) {
        Json j = good;
        j.erase(key);
        return compactJson(j);
    };
    std::string flippedTag = good["mac"].get<std::string>();
    // Swapping one base64 character changes the decoded bytes but keeps the alphabet and the
    // length valid. The text therefore passes the format checks and fails at authentication, which
    // is what the first two cases need.
    flippedTag[0] = flippedTag[0] == 'A' ? 'B' : 'A';
    std::string flippedCipher = good["ciphertext"].get<std::string>();
    flippedCipher[1] = flippedCipher[1] == 'A' ? 'B' : 'A';
    struct Case {
        const char* name;
        std::string text;
        const char* expected;
    };
    // Format errors give invalidVault, while well-formed text with wrong contents gives
    // authenticationFailed. Version 1.0 equals 1 as a number, so its refusal shows that the type
    // counts too. The "nonce unpadded" case appends "=" to 16 characters that need no fill. Bytes
    // of 0xfb encode to the characters numbered 62 and 63, where the standard and URL-safe
    // alphabets differ.
    const std::vector<Case> cases = {
        {"altered tag", with("mac", flippedTag), "authenticationFailed"},
        {"altered ciphertext", with("ciphertext", flippedCipher), "authenticationFailed"},
        {"extra key", with("extra", 1), "invalidVault"},
        {"missing key", without("mac"), "invalidVault"},
        {"version 2", with("v", 2), "invalidVault"},
        {"version as text", with("v", "1"), "invalidVault"},
        {"version 1.0", with("v", 1.0), "invalidVault"},
        {"nonce of 11 bytes", with("nonce", base64Standard(Bytes(11, 1))), "invalidVault"},
        {"nonce of 13 bytes", with("nonce", base64Standard(Bytes(13, 1))), "invalidVault"},
        {"tag of 15 bytes", with("mac", base64Standard(Bytes(15, 1))), "invalidVault"},
        {"tag of 17 bytes", with("mac", base64Standard(Bytes(17, 1))), "invalidVault"},
        {"empty ciphertext", with("ciphertext", ""), "invalidVault"},
        {"nonce unpadded", with("nonce", good["nonce"].get<std::string>() + "="), "invalidVault"},
        {"url-safe alphabet", with("mac", b64(Bytes(16, 0xfb))), "invalidVault"},
        {"nonce a number", with("nonce", 5), "invalidVault"},
        {"not JSON", "{", "invalidVault"},
        {"a list", "[1]", "invalidVault"},
        {"too long", std::string(VaultSeal::kMaxSealedLength + 1, ' '), "invalidVault"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(openFailure(c.text), c.expected);
    }
    EXPECT_EQ(openFailure(compactJson(good), Bytes(32, 0x12)), "authenticationFailed");
    // The unaltered text still opens after being parsed and written again, so the refusals above
    // come from the changes and not from that round trip.
    EXPECT_EQ(openFailure(compactJson(good)), "");
}

TEST(VaultSealTest, RefusesSnapshotsThatBreakTheirFormat) {
    const std::string valid = R"({"schema":1,"secrets":{"a":"1"},"migrationComplete":false,)"
                              R"("remainingLegacyKeys":["b"],"migrationTotal":2})";
    // Proves that sealRaw itself yields text that opens. Without this, a mistake in the helper
    // could make the cases below fail for the wrong reason.
    ASSERT_EQ(openFailure(sealRaw(valid)), "");
    const std::string longName(VaultSnapshot::kMaxNameLength + 1, 'n');
    // Where a case is about names, the counts are kept right so that the count check cannot hide
    // the rule under test. With "b" listed twice, 0 stored plus 2 left gives the stated 2; with
    // "b" both stored and left, 1 plus 1 gives 2. Only "total that does not add up" breaks the
    // sum, with 1 plus 1 against 3.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"extra key", R"({"schema":1,"secrets":{},"migrationComplete":true,)"
                      R"("remainingLegacyKeys":[],"migrationTotal":0,"x":1})"},
        {"missing key", R"({"schema":1,"secrets":{},"migrationComplete":true,)"
                        R"("remainingLegacyKeys":[]})"},
        {"schema 2", R"({"schema":2,"secrets":{},"migrationComplete":true,)"
                     R"("remainingLegacyKeys":[],"migrationTotal":0})"},
        {"value not text", R"({"schema":1,"secrets":{"a":1},"migrationComplete":true,)"
                           R"("remainingLegacyKeys":[],"migrationTotal":0})"},
        {"empty name", R"({"schema":1,"secrets":{"":"v"},"migrationComplete":true,)"
                       R"("remainingLegacyKeys":[],"migrationTotal":0})"},
        {"long name", R"({"schema":1,"secrets":{")" + longName +
                          R"(":"v"},"migrationComplete":true,"remainingLegacyKeys":[],)"
                          R"("migrationTotal":0})"},
        {"negative total", R"({"schema":1,"secrets":{},"migrationComplete":true,)"
                           R"("remainingLegacyKeys":[],"migrationTotal":-1})"},
        {"complete with names left", R"({"schema":1,"secrets":{},"migrationComplete":true,)"
                                     R"("remainingLegacyKeys":["b"],"migrationTotal":1})"},
        {"incomplete with none left", R"({"schema":1,"secrets":{},"migrationComplete":false,)"
                                      R"("remainingLegacyKeys":[],"migrationTotal":0})"},
        {"total that does not add up", R"({"schema":1,"secrets":{"a":"1"},)"
                                       R"("migrationComplete":false,)"
                                       R"("remainingLegacyKeys":["b"],"migrationTotal":3})"},
        {"remaining name twice", R"({"schema":1,"secrets":{},"migrationComplete":false,)"
                                 R"("remainingLegacyKeys":["b","b"],"migrationTotal":2})"},
        {"remaining name stored", R"({"schema":1,"secrets":{"b":"1"},)"
                                  R"("migrationComplete":false,)"
                                  R"("remainingLegacyKeys":["b"],"migrationTotal":2})"},
        {"complete not boolean", R"({"schema":1,"secrets":{},"migrationComplete":1,)"
                                 R"("remainingLegacyKeys":[],"migrationTotal":0})"},
        {"not JSON", "schema"},
        {"malformed UTF-8", "{\"schema\":1,\"secrets\":{\"a\":\"\xff\"}}"},
    };
    for (const auto& [name, plaintext] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(openFailure(sealRaw(plaintext)), "invalidVault");
    }
}

TEST(VaultSealTest, SnapshotStepsKeepOrderAndMigrationCounts) {
    VaultSnapshot created = VaultSnapshot::created({"a", "b"});
    EXPECT_FALSE(created.migrationComplete());
    EXPECT_EQ(created.migrationTotal(), 2);
    // Takes the first remaining name, "a", and stores the value under it. The step returns a new
    // snapshot, so "first" still lists "b" after "both" is made from it, and the total stays 2
    // throughout.
    VaultSnapshot first = created.withFirstLegacyItem("va");
    VaultSnapshot both = first.withFirstLegacyItem("vb");
    EXPECT_EQ(first.remainingLegacyKeys(), std::vector<std::string>{"b"});
    EXPECT_TRUE(both.migrationComplete());
    EXPECT_EQ(both.migrationTotal(), 2);
    // Replacing a value keeps its place: the names go from a, b to a, b, z, and removing b leaves
    // a, z. Removing and appending "a" instead would give z, a.
    VaultSnapshot changed = both.withSecret("z", "1").withSecret("a", "new").withoutSecret("b");
    EXPECT_EQ(changed.names(), (std::vector<std::string>{"a", "z"}));
    EXPECT_EQ(*changed.find("a"), "new");
    EXPECT_TRUE(VaultSnapshot::isValidName(std::string(4096, 'x')));
    // The limit counts UTF-16 units, not bytes or code points. This four-byte character takes two
    // units, so 4094 + 2 fits and 4095 + 2 does not, while the three-byte character below takes
    // one and 4095 + 1 fits.
    EXPECT_TRUE(VaultSnapshot::isValidName(std::string(4094, 'x') + "\xf0\x9f\x98\x80"));
    EXPECT_FALSE(VaultSnapshot::isValidName(std::string(4095, 'x') + "\xf0\x9f\x98\x80"));
    EXPECT_TRUE(VaultSnapshot::isValidName(std::string(4095, 'x') + "\xe4\xb8\x80"));
    EXPECT_FALSE(VaultSnapshot::isValidName(std::string(4097, 'x')));
    EXPECT_FALSE(VaultSnapshot::isValidName(""));
    EXPECT_FALSE(VaultSnapshot::isValidName("\xff"));
}

}  // namespace
}  // namespace lumavine
