/*
 * Checks the temporary IDs that messages are sent under, the count that decides when an ID is
 * replaced, and the encrypted form in which that count is stored. A message takes its ID from
 * consume(), which also returns the state to keep for the next one; the state goes to strict JSON,
 * which AliasStateCrypto seals under a key derived from the device seed. The failure tests expect
 * one fixed text per layer, whatever the damage was.
 */
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/alias_rotation_state.h"
#include "app/core/alias_state_crypto.h"
#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/crypto_service.h"
#include "app/core/errors.h"
#include "app/core/identity.h"
#include "app/core/temporary_id.h"
#include "support/test_support.h"

using namespace lumavine;
using lumavine::test::failureOf;

namespace {

// Expected when the JSON of a state breaks a rule; the next text is expected when a sealed state
// does not open.
const char* const kCorrupt = "临时ID计数状态损坏，已停止发送以避免重复使用";
const char* const kUnreadable = "临时ID计数无法解密，已保留原数据并停止发送";
// Serves twice in the state sealed by hand below: as the HKDF info and as the additional data of
// AES-GCM.
const std::string kLabel = "amber-harbor-alias-state-v1";

// Consumes `count` messages and returns the ID each one got.
std::vector<std::string> consumeMany(AliasRotationState& state, int count) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
        auto c = state.consume();
        // The ID must come from c.alias and not from the new state, because c.next already holds
        // the following ID when this message was the last under the old one.
        ids.push_back(c.alias);
        state = c.next;
    }
    return ids;
}

// Lengths of the runs of equal IDs, and whether an ID ever came back after its run ended.
std::vector<int> runLengths(const std::vector<std::string>& ids, bool* reused) {
    std::vector<int> runs;
    std::set<std::string> done;
    *reused = false;
    // For the IDs A, A, B, A the runs are 2, 1, 1 and reused becomes true: A enters done when B
    // starts, and is found there when it comes back.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0 && ids[i] == ids[i - 1]) {
            ++runs.back();
            continue;
        }
        if (i > 0) done.insert(ids[i - 1]);
        if (done.contains(ids[i])) *reused = true;
        runs.push_back(1);
    }
    return runs;
}

}  // namespace

TEST(TemporaryId, Validity) {
    // Apart from the empty text, the refused texts differ from a valid ID in one point: lower
    // case, a symbol outside the alphabet (O, 1, I), the length, the missing dot, the other form
    // of a character, or a space or newline at an end.
    const std::pair<std::string, bool> cases[] = {
        {"临时·23456Z", true},
        {"临时·ABCDEF", true},
        {"临时·abcdef", false},
        {"临时·ABCDEO", false},
        {"临时·ABCDE1", false},
        {"临时·ABCDEI", false},
        {"临时·ABCDE", false},
        {"临时·ABCDEFG", false},
        {"临时ABCDEF", false},
        {"临時·ABCDEF", false},
        {" 临时·ABCDEF", false},
        {"临时·ABCDEF\n", false},
        {"", false},
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(TemporaryId::isValid(text), valid) << text;
    }
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(TemporaryId::isValid(TemporaryId::generate()));
}

TEST(TemporaryId, SymbolsComeFromTheLowFiveBitsAndNeverRepeatThePrevious) {
    // The low five bits index the 32 symbols, so 0 gives 2, 7 gives 9, 8 gives A and 31 gives Z.
    // In the second draw 32 to 36 and 63 reduce to 0 to 4 and 31, the same symbols as in the
    // first.
    const std::vector<Bytes> draws = {
        {0, 1, 2, 3, 4, 31}, {32, 33, 34, 35, 36, 63}, {7, 8, 9, 30, 29, 10}};
    std::size_t next = 0;
    TemporaryId::RandomSource scripted = [&](std::size_t n) {
        EXPECT_EQ(n, 6u);
        // at() throws on a fourth draw, so a generator that keeps on drawing fails the test
        // instead of reading past the list.
        return draws.at(next++);
    };
    EXPECT_EQ(TemporaryId::generate(std::nullopt, scripted), "临时·23456Z");
    // The second draw gives the same symbols again, so drawing goes on.
    EXPECT_EQ(TemporaryId::generate(std::string("临时·23456Z"), scripted), "临时·9ABYXC");
    EXPECT_EQ(next, 3u);
}

TEST(TemporaryId, LegacyLabel) {
    // The label takes the first six characters of the device ID in upper case; a shorter ID is
    // used whole, and '-' and '_' stay as they are.
    const std::pair<const char*, const char*> cases[] = {
        {"ab-_cdEFgh", "旧ID·AB-_CD"},
        {"a_b-9z", "旧ID·A_B-9Z"},
        {"xYz", "旧ID·XYZ"},
        {"", "旧ID·"},
    };
    for (const auto& [deviceId, label] : cases) EXPECT_EQ(TemporaryId::legacy(deviceId), label);
}

TEST(AliasRotationState, EachIdCarriesExactlyLimitMessages) {
    for (int limit : {1, 10, 50}) {
        SCOPED_TRACE(limit);
        AliasRotationState state = AliasRotationState::fresh().withLimit(limit);
        EXPECT_EQ(state.budget(), limit);
        const std::string first = state.alias();
        // Three full IDs and one message more: with limit 10, 31 messages give runs of 10, 10, 10
        // and 1.
        auto ids = consumeMany(state, limit * 3 + 1);
        EXPECT_EQ(ids.front(), first);
        bool reused = false;
        auto runs = runLengths(ids, &reused);
        EXPECT_FALSE(reused);
        ASSERT_EQ(runs.size(), 4u);
        EXPECT_EQ(runs[0], limit);
        EXPECT_EQ(runs[1], limit);
        EXPECT_EQ(runs[2], limit);
        EXPECT_EQ(runs[3], 1);
        // After the last message of a run the stored state already holds the next ID.
        EXPECT_EQ(state.used(), limit == 1 ? 0 : 1);
    }
}

TEST(AliasRotationState, TenthMessageLeavesAFreshId) {
    // The arguments are the ID, the limit, the messages already sent under the ID, and the budget,
    // which is the number this ID may carry. Limit and budget can differ after the limit is
    // changed in the middle of an ID.
    AliasRotationState state("临时·ABCDEF", 10, 0, 10);
    for (int i = 1; i <= 10; ++i) {
        auto c = state.consume();
        EXPECT_EQ(c.alias, "临时·ABCDEF");
        state = c.next;
        if (i < 10) {
            EXPECT_EQ(state.alias(), "临时·ABCDEF");
            EXPECT_EQ(state.used(), i);
        }
    }
    EXPECT_NE(state.alias(), "临时·ABCDEF");
    EXPECT_EQ(state.used(), 0);
    EXPECT_EQ(state.budget(), 10);
}

TEST(AliasRotationState, LimitChangedInTheMiddleOfAnId) {
    const AliasRotationState midway("临时·ABCDEF", 10, 5, 10);
    // Lower: the current ID is spent at once.
    {
        AliasRotationState state = midway.withLimit(1);
        // The budget falls to 1 while used stays 5, so a count above the budget is a valid state.
        // The next consume() then has to change the ID before it hands one out.
        EXPECT_EQ(state.budget(), 1);
        EXPECT_EQ(state.used(), 5);
        auto ids = consumeMany(state, 3);
        EXPECT_NE(ids[0], "临时·ABCDEF");
        EXPECT_NE(ids[0], ids[1]);
        EXPECT_NE(ids[1], ids[2]);
    }
    // Higher: the current ID still stops at ten messages; the next one carries fifty.
    {
        AliasRotationState state = midway.withLimit(50);
        EXPECT_EQ(state.limit(), 50);
        EXPECT_EQ(state.budget(), 10);
        // The old ID has 10 - 5 = 5 messages left, the next one carries 50, and the last message
        // shows that a third ID follows.
        auto ids = consumeMany(state, 5 + 50 + 1);
        bool reused = false;
        auto runs = runLengths(ids, &reused);
        EXPECT_EQ(ids[0], "临时·ABCDEF");
        ASSERT_EQ(runs.size(), 3u);
        EXPECT_EQ(runs[0], 5);
        EXPECT_EQ(runs[1], 50);
        EXPECT_FALSE(reused);
    }
    // With nothing sent under the ID, a new limit becomes its budget either way.
    EXPECT_EQ(AliasRotationState("临时·ABCDEF", 10, 0, 10).withLimit(50).budget(), 50);
    EXPECT_EQ(AliasRotationState("临时·ABCDEF", 50, 0, 50).withLimit(10).budget(), 10);
    // Raising again after lowering never grows the current budget.
    EXPECT_EQ(midway.withLimit(1).withLimit(50).budget(), 1);
}

TEST(AliasRotationState, OnlyThreeLimits) {
    const AliasRotationState state("临时·ABCDEF", 1, 0, 1);
    // Limits between and beyond the three supported values are refused too, not rounded to the
    // nearest one.
    for (int limit : {0, 5, 20, 100, -1}) {
        EXPECT_EQ(failureOf([&] { state.withLimit(limit); }), "仅支持每1、10或50条更换临时ID");
    }
}

TEST(AliasRotationState, JsonFormIsStrict) {
    const AliasRotationState state("临时·ABCDEF", 10, 3, 10);
    // Compared as text, so the order of the keys is fixed as well as their values.
    EXPECT_EQ(compactJson(state.toJson()),
              R"({"v":1,"alias":"临时·ABCDEF","limit":10,"used":3,"budget":10})");
    EXPECT_EQ(AliasRotationState::fromJson(state.toJson()), state);
    // Reading accepts another key order and ignores an unknown key. A count of 49 with a budget of
    // 1 must load, because lowering the limit from 50 to 1 after 49 messages leaves just that
    // state.
    EXPECT_EQ(AliasRotationState::fromJson(parseJson(
                  R"({"budget":1,"used":49,"limit":1,"alias":"临时·ZZZZZZ","v":1,"x":0})")),
              AliasRotationState("临时·ZZZZZZ", 1, 49, 1));
    // "v", "limit" and "budget" must equal given numbers; "used" must be an integer.
    EXPECT_EQ(AliasRotationState::fromJson(parseJson(
                  R"({"v":1.0,"alias":"临时·ABCDEF","limit":10.0,"used":3,"budget":1e1})")),
              state);

    // Some of these are close to valid: used may reach 49 but not 50, and 3.0 is refused for used
    // although limit and budget accept 10.0. The last two parse as JSON but are not objects, and
    // must give the same text as a bad field.
    const char* bad[] = {
        R"({"v":1,"alias":"临时·ABCDEF","limit":10,"used":50,"budget":10})",
        R"({"v":1,"alias":"临时·ABCDEF","limit":20,"used":0,"budget":10})",
        R"({"v":1,"alias":"临时·ABCDEO","limit":10,"used":0,"budget":10})",
        R"({"v":1,"alias":"临时·abcdef","limit":10,"used":0,"budget":10})",
        R"({"v":2,"alias":"临时·ABCDEF","limit":10,"used":0,"budget":10})",
        R"({"v":1.5,"alias":"临时·ABCDEF","limit":10,"used":0,"budget":10})",
        R"({"v":1,"alias":"临时·ABCDEF","limit":10,"used":3.0,"budget":10})",
        R"({"v":1,"alias":"临时·ABCDEF","limit":"10","used":0,"budget":10})",
        R"({"v":"1","alias":"临时·ABCDEF","limit":10,"used":0,"budget":10})",
        R"({"v":1,"alias":"临时·ABCDEF","limit":10,"used":-1,"budget":10})",
        R"({"v":1,"alias":"临时·ABCDEF","limit":10,"used":2.5,"budget":10})",
        R"({"v":1,"alias":"临时·ABCDEF","limit":10,"used":0,"budget":5})",
        R"({"v":1,"alias":"临时·ABCDEF","limit":10,"used":0})",
        R"({"v":1,"alias":7,"limit":10,"used":0,"budget":10})",
        R"({"alias":"临时·ABCDEF","limit":10,"used":0,"budget":10})",
        R"([1])",
        R"(null)",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_EQ(failureOf([&] { AliasRotationState::fromJson(parseJson(text)); }), kCorrupt);
    }
}

TEST(AliasStateCrypto, SealedStateOpensOnlyWithItsSeed) {
    const Bytes seed(32, 7);
    const Json state = AliasRotationState("临时·ABCDEF", 50, 12, 50).toJson();
    const std::string sealed = AliasStateCrypto::sealAliasState(seed, state);

    const Json outer = parseJson(sealed);
    ASSERT_EQ(outer.size(), 3u);
    EXPECT_EQ(outer.begin().key(), "v");
    EXPECT_EQ(outer["v"], 1);
    EXPECT_TRUE(isCanonicalB64(outer["nonce"].get<std::string>(), 12));
    // The ciphertext is as long as the plain JSON plus the 16 bytes of the GCM tag.
    EXPECT_EQ(unb64(outer["ciphertext"].get<std::string>()).size(), compactJson(state).size() + 16);
    // The ID must not be readable in the stored text.
    EXPECT_EQ(sealed.find("ABCDEF"), std::string::npos);
    EXPECT_EQ(compactJson(outer), sealed);

    EXPECT_EQ(AliasStateCrypto::openAliasState(seed, sealed), state);
    // "v" must equal 1: 1.0 does.
    Json asFraction = outer;
    asFraction["v"] = 1.0;
    EXPECT_EQ(AliasStateCrypto::openAliasState(seed, compactJson(asFraction)), state);
    // Every seal draws a new nonce.
    EXPECT_NE(AliasStateCrypto::sealAliasState(seed, state), sealed);

    EXPECT_EQ(failureOf([&] { return AliasStateCrypto::openAliasState(Bytes(32, 8), sealed); }),
              kUnreadable);

    // The same key through the device identity of that seed, as the chat engine seals it.
    const CryptoService crypto;
    // Both directions are tried, since a state sealed through the seed must open through the
    // identity and the other way round.
    const Identity identity = crypto.identity(seed);
    EXPECT_EQ(crypto.openAliasState(identity, sealed), state);
    EXPECT_EQ(AliasStateCrypto::openAliasState(seed, crypto.sealAliasState(identity, state)),
              state);
    // identity() without a seed gives a different device identity, whose key does not open the
    // state.
    EXPECT_EQ(failureOf([&] { return crypto.openAliasState(crypto.identity(), sealed); }),
              kUnreadable);
}

TEST(AliasStateCrypto, EveryDamageGivesTheSameFailure) {
    const Bytes seed(32, 7);
    const std::string sealed =
        AliasStateCrypto::sealAliasState(seed, AliasRotationState::fresh().toJson());
    const Json outer = parseJson(sealed);
    // Changes one field in a copy of a valid sealed state, so the refusal can only come from that
    // field.
    auto with = [&](const char* key, Json value) {
        Json j = outer;
        j[key] = std::move(value);
        return compactJson(j);
    };
    Bytes flipped = unb64(outer["ciphertext"].get<std::string>());
    // A single changed bit is enough for the GCM tag check to fail.
    flipped[0] ^= 1;
    // The nonce of 11 bytes is one short, and the ciphertext of 15 bytes is too short to hold even
    // the 16-byte tag. In the last text the NUL is part of the std::string, so a reader that
    // stopped there would take the text for the valid one.
    const std::string texts[] = {
        with("v", 2),
        with("v", 1.5),
        with("v", "1"),
        with("nonce", b64(Bytes(11, 0))),
        with("nonce", 5),
        with("ciphertext", b64(Bytes(15, 0))),
        with("ciphertext", b64(flipped)),
        with("ciphertext", "***"),
        "{}",
        "[]",
        "not json",
        "",
        sealed + '\0' + "junk",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(failureOf([&] { return AliasStateCrypto::openAliasState(seed, text); }),
                  kUnreadable);
    }
    // The sealed plaintext is the state's JSON and nothing after it, not even after a NUL byte.
    {
        const Bytes nonce(12, 3);
        // Sealed by hand because sealAliasState takes a JSON value and cannot add bytes after it.
        // Key, nonce and label must match what openAliasState uses; otherwise decryption would
        // already fail and the trailing bytes would go untested.
        const SecretBytes key = crypto::hkdfSha256(seed, {}, crypto::view(kLabel), 32);
        const std::string plain = compactJson(AliasRotationState::fresh().toJson()) + '\0' + "junk";
        Json trailing = Json::object();
        trailing["v"] = 1;
        trailing["nonce"] = b64(nonce);
        trailing["ciphertext"] =
            b64(crypto::aesGcmSeal(key, nonce, crypto::view(kLabel), crypto::view(plain)));
        EXPECT_EQ(failureOf([&] {
                      return AliasStateCrypto::openAliasState(seed, compactJson(trailing));
                  }),
                  kUnreadable);
    }
    // A sealed JSON value that is not an object is refused too.
    const std::string sealedArray = AliasStateCrypto::sealAliasState(seed, Json::array({1}));
    // This text is sealed with the right seed and decrypts, so the refusal comes from the check of
    // the value inside.
    EXPECT_EQ(failureOf([&] { return AliasStateCrypto::openAliasState(seed, sealedArray); }),
              kUnreadable);
    // A seed one byte short gives the same text as a wrong seed, not an error about its length.
    EXPECT_EQ(failureOf([&] { return AliasStateCrypto::openAliasState(Bytes(31, 7), sealed); }),
              kUnreadable);
}
