/*
 * Pins down how a short invite code is made, typed in and turned into a lookup hash and an AES-GCM
 * key, and how an invite sealed under that key is stored at the relay and opened again. One fixed
 * vector sets the exact bytes: the known code and nonce go into shortInviteStoreBody, and
 * knownAnswer is the matching relay reply that the fetch test edits case by case. Opening needs
 * the same code and server text as sealing, and a time before the expiry. Refused fetch answers
 * give one and the same message, whatever the cause.
 */
#include "app/core/short_invite_code.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/errors.h"
#include "app/core/text.h"
#include "support/test_support.h"

using namespace lumavine;
using lumavine::test::failureOf;

namespace {

// One day (86,400,000 ms) before the expiry of sampleInvite(), so the known invite counts as live
// at this time.
constexpr std::int64_t kNow = 1'700'000'000'000;
// This text is part of both the associated data and the sealed invite, so changing it makes
// kCiphertext stale.
constexpr const char* kServer = "https://relay.test:8443";

// Known answers computed outside this code base with python3 (hashlib, cryptography 48.0.0):
//   code = bytes(range(16))
//   hashlib.sha256(b"amber-harbor-short-invite-v1:lookup\n" + code).hexdigest()
//   HKDF(SHA256(), 32, salt=None, info=b"amber-harbor-short-invite-v1:encryption").derive(code)
//   AESGCM(key).encrypt(bytes(0xa0 + i for i in range(12)), link.encode(), ad)
// where link is "quillbay://join#" + base64url of the compact JSON of sampleInvite() and ad is
// "amber-harbor-short-invite-v1\n" + kServer + "\n" + lookup hash. The hash and the key also
// match `openssl dgst -sha256` and `openssl kdf ... HKDF` (OpenSSL 3.0.19 command line).
constexpr const char* kCodeText = "AAECAwQFBgcICQoLDA0ODw";
constexpr const char* kLookupHash =
    "1b69f43a8938ef9528f003ea952ccfd786f312dc8ee07c9e3b5844ff61053907";
constexpr const char* kKeyHex = "71baf268c21a6c4604c4461bd56c3ad54a478da6060548eebfa3f36464292055";
// The 12 bytes of knownNonce(), 0xa0 to 0xab. Twelve bytes fill exactly 16 base64 characters, so
// there is no padding.
constexpr const char* kNonce = "oKGio6Slpqeoqaqr";
// Holds the encrypted link with the GCM tag appended. The sealed link contains every field of
// sampleInvite(), so a change to that invite needs a new value here.
constexpr const char* kCiphertext =
    "pGJXvgUGbkLU7nHhvQ4ODRGmnuF7SnkYbn__C989gh03jRXxuUGJmIl0LZglhOeHr-EKveidJ-6s-GdZxdotO4J8MUtBjo"
    "xVgJgYU7KGRBzVj6_ZcmaXg5yvfeDspfTbn4BYWFiZiF-CcYBQVCSkcA2u4HASOIs0I5XDEzQGPZZo2HwloiW_xAyMghXh"
    "VS5ZrQolyidhOCKqjgZOnpkJlfRedFAMXXRItaCvk24Q61XqLWKFoYrA-GQwTQYPAmzY5rWjfiiCyprJF7VW4Jldb6r1Uj"
    "VkeviYE_Y0oU3it8PZjEqsEQI2khI16HLtCvfeEGTwc3bYoLNz9NmcqGrRBjr7dN8ZHeQ6J4UQIMclOI72mNJm6L11y2Es"
    "L5Do9Dzqj3HBr9EMSBFIKS-ITtLZzAO94BbaBqSaYkws6_N4UoYeoe-KrPq_ePr1kwCFpDuetuUTlqsXw_Ga7-CelE6_Ti"
    "yIx19hWzThmTERBkhXv-e7vNtduma_632jqGFeOfTpTB3TOvqyHBsBgj7dCh7avwf1B_4UQ51TH0VMbah80-"
    "eqpjKHwV3gK"
    "D9rP36Yu_3IFgHlKf3akaQCGdeyrrD6ILtWp98XFsFSc0kmIRK7Max3d3b_7dbncKfnfB-"
    "JWI8BJgoyXC1jqowvgH2KZcpB"
    "UA_m83UV0npgJhIou900xUlGSWedkSjk7w";

// Must give an equal invite on each call, because the tests compare opened invites with a new copy
// and the known ciphertext depends on its fields.
Invite sampleInvite() {
    return test::sampleShortInvite(kServer, 1'700'086'400'000);
}

ShortInviteCode knownCode() {
    Bytes bytes(16);
    for (std::uint8_t i = 0; i < 16; ++i) bytes[i] = i;
    return ShortInviteCode::fromBytes(bytes);
}

// A fixed nonce makes the sealed output repeatable, which the comparison with kCiphertext needs.
// Calls that leave the nonce out get a fresh one instead.
Bytes knownNonce() {
    Bytes nonce(12);
    for (std::uint8_t i = 0; i < 12; ++i) nonce[i] = 0xa0 + i;
    return nonce;
}

// The relay's fetch answer for the known vector.
Json knownAnswer() {
    // Differs from the store body in two ways: it has no lookupHash, and it carries expiresAt,
    // which must equal the expiry inside the sealed invite.
    return Json{{"v", 1},
                {"nonce", kNonce},
                {"ciphertext", kCiphertext},
                {"expiresAt", sampleInvite().expiresAt}};
}

TEST(ShortInviteCode, KnownAnswers) {
    const ShortInviteCode code = knownCode();
    EXPECT_EQ(code.text(), kCodeText);
    EXPECT_EQ(code.lookupHash(), kLookupHash);
    EXPECT_EQ(lowerHex(code.encryptionKey()), kKeyHex);
    EXPECT_EQ(code.associatedData(kServer),
              std::string("amber-harbor-short-invite-v1\n") + kServer + "\n" + kLookupHash);

    // The body is compared as text, so the order of the keys and the absence of spaces are checked
    // along with the values.
    const Json body = shortInviteStoreBody(code, sampleInvite(), kServer, knownNonce());
    EXPECT_EQ(compactJson(body), std::string(R"({"v":1,"lookupHash":")") + kLookupHash +
                                     R"(","nonce":")" + kNonce + R"(","ciphertext":")" +
                                     kCiphertext + R"("})");
    // Opens with a code read from text instead of the one built from bytes, so both ways of making
    // a code must lead to the same key.
    EXPECT_EQ(openShortInvite(knownAnswer(), *ShortInviteCode::fromText(kCodeText), kServer, kNow),
              sampleInvite());
}

TEST(ShortInviteCode, GeneratedCodesAreFreshAndRoundTrip) {
    const ShortInviteCode a = ShortInviteCode::generate();
    const ShortInviteCode b = ShortInviteCode::generate();
    EXPECT_NE(a.text(), b.text());
    ASSERT_EQ(a.text().size(), kShortCodeLength);
    // Stands for the receiving side, which has only the typed text and must arrive at the same
    // lookup hash and key.
    const auto typed = ShortInviteCode::fromText(a.text());
    ASSERT_TRUE(typed.has_value());
    EXPECT_EQ(typed->lookupHash(), a.lookupHash());

    // Without a nonce argument the function picks its own. Dropping lookupHash and adding
    // expiresAt then turns the store body into the shape of a fetch answer.
    Json answer = shortInviteStoreBody(a, sampleInvite(), kServer);
    answer.erase("lookupHash");
    answer["expiresAt"] = sampleInvite().expiresAt;
    EXPECT_EQ(openShortInvite(answer, *typed, kServer, kNow), sampleInvite());
    const Json again = shortInviteStoreBody(a, sampleInvite(), kServer);
    EXPECT_NE(again["nonce"], answer["nonce"]);  // a fresh nonce for every seal
}

TEST(ShortInviteCode, OnlyCanonicalCodesAfterWhiteSpaceRemoval) {
    const std::string code = kCodeText;
    // Sixteen bytes are 128 bits, while 22 base64 characters hold 132, so the last character has
    // four spare bits that must be zero. The known code ends in "w" (110000); "x" (110001) differs
    // only in a spare bit and is refused, so that one code has one spelling. Several refused rows
    // keep the length at 22, such as "==", "+", "/", "%41" and ".", so for them the alphabet
    // decides and not the length.
    const std::vector<std::pair<std::string, bool>> cases = {
        {code, true},
        {"abc", false},
        {"", false},
        {code.substr(0, 11) + " " + code.substr(11), true},
        {" \t" + code + "\n", true},
        {code.substr(0, 5) + "\u3000" + code.substr(5), true},  // ideographic space
        {code.substr(0, 21) + "Q", true},   // 010000: the four low bits are clear
        {code.substr(0, 21) + "B", false},  // 000001: a stray low bit
        {code.substr(0, 21) + "x", false},
        {code.substr(0, 21), false},
        {code + "A", false},
        {code.substr(0, 20) + "==", false},
        {"+" + code.substr(1), false},  // unb64 would read it; a code must not hold it
        {"/" + code.substr(1), false},
        {"%41" + code.substr(3), false},
        {code.substr(0, 21) + ".", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(ShortInviteCode::isCode(text), expected) << text;
    }
    // text() returns the canonical spelling, without the white space that was typed.
    EXPECT_EQ(ShortInviteCode::fromText(" " + code.substr(0, 3) + " " + code.substr(3))->text(),
              code);
}

TEST(ShortInviteCode, StoreAnswerMustConfirmTheExpiry) {
    const std::int64_t e = sampleInvite().expiresAt;
    // An empty string means that no failure is expected. The version is compared as a number, so
    // 1.0 passes and "1" does not, and unknown extra fields are ignored. The expiry must match to
    // the millisecond and be a number, not text.
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json{{"v", 1}, {"expiresAt", e}}, ""},
        {Json{{"v", 1.0}, {"expiresAt", e}, {"extra", true}}, ""},
        {Json{{"v", 1}, {"expiresAt", e + 1}}, kShortInviteUnconfirmed},
        {Json{{"v", 1}, {"expiresAt", e - 1}}, kShortInviteUnconfirmed},
        {Json{{"v", 1}, {"expiresAt", std::to_string(e)}}, kShortInviteUnconfirmed},
        {Json{{"v", 2}, {"expiresAt", e}}, kShortInviteUnconfirmed},
        {Json{{"v", "1"}, {"expiresAt", e}}, kShortInviteUnconfirmed},
        {Json{{"expiresAt", e}}, kShortInviteUnconfirmed},
        {Json{{"v", 1}}, kShortInviteUnconfirmed},
        {Json::array({1, e}), kShortInviteUnconfirmed},
    };
    for (const auto& [answer, expected] : cases) {
        EXPECT_EQ(failureOf([&] { checkShortInviteStored(answer, e); }), expected) << answer.dump();
    }
}

TEST(ShortInviteCode, FetchAnswerIsOpenedOnlyWhenEveryCheckHolds) {
    const ShortInviteCode code = knownCode();
    const std::string unreadable = kShortInviteUnreadable;
    const std::int64_t e = sampleInvite().expiresAt;
    // Seals arbitrary plaintext as the relay would hand it out.
    auto sealedAnswer = [&](std::string_view plain, std::string_view server) {
        // Uses the right key, nonce and associated data, so decryption succeeds and the refusal
        // has to come from reading the plaintext.
        const Bytes sealed =
            crypto::aesGcmSeal(code.encryptionKey(), knownNonce(),
                               crypto::view(code.associatedData(server)), crypto::view(plain));
        Json a = knownAnswer();
        a["ciphertext"] = b64(sealed);
        return a;
    };
    // Works on the decoded bytes and encodes them again, so the result is still valid base64 and
    // the authentication has to catch the change.
    auto flipByte = [](std::string text, std::size_t index) {
        Bytes b = unb64(text);
        b.at(index) ^= 0x01;
        return b64(b);
    };
    // Sealed under kServer but naming another server inside. Decryption therefore succeeds, and
    // only a comparison of the invite's own server with the one in use can refuse it.
    Invite otherServer = sampleInvite();
    otherServer.server = "https://other.test";
    Json otherServerAnswer = shortInviteStoreBody(code, otherServer, kServer, knownNonce());
    otherServerAnswer["expiresAt"] = e;

    using Edit = std::function<void(Json&, std::string & server, ShortInviteCode & code)>;
    // Each edit changes the answer, the server or the code, starting from a valid set. The
    // associated data covers the server and the lookup hash but not expiresAt, so the rows that
    // are 1 ms off still decrypt and are refused by comparison with the expiry inside the invite.
    const std::vector<std::pair<std::string, Edit>> cases = {
        {"as sent", [](Json&, std::string&, ShortInviteCode&) {}},
        {"v 1.0", [](Json& a, std::string&, ShortInviteCode&) { a["v"] = 1.0; }},
        {"v 2", [](Json& a, std::string&, ShortInviteCode&) { a["v"] = 2; }},
        {"no v", [](Json& a, std::string&, ShortInviteCode&) { a.erase("v"); }},
        {"no nonce", [](Json& a, std::string&, ShortInviteCode&) { a.erase("nonce"); }},
        {"nonce number", [](Json& a, std::string&, ShortInviteCode&) { a["nonce"] = 5; }},
        {"no ciphertext", [](Json& a, std::string&, ShortInviteCode&) { a.erase("ciphertext"); }},
        {"no expiresAt", [](Json& a, std::string&, ShortInviteCode&) { a.erase("expiresAt"); }},
        {"expiresAt fraction",
         [&](Json& a, std::string&, ShortInviteCode&) { a["expiresAt"] = double(e) + 0.5; }},
        {"expiresAt text",
         [&](Json& a, std::string&, ShortInviteCode&) { a["expiresAt"] = std::to_string(e); }},
        {"expiresAt +1 ms",
         [&](Json& a, std::string&, ShortInviteCode&) { a["expiresAt"] = e + 1; }},
        {"expiresAt -1 ms",
         [&](Json& a, std::string&, ShortInviteCode&) { a["expiresAt"] = e - 1; }},
        {"nonce 11 bytes",
         [](Json& a, std::string&, ShortInviteCode&) { a["nonce"] = b64(Bytes(11, 1)); }},
        {"nonce flipped",
         [&](Json& a, std::string&, ShortInviteCode&) { a["nonce"] = flipByte(kNonce, 0); }},
        {"ciphertext flipped",
         [&](Json& a, std::string&, ShortInviteCode&) {
             a["ciphertext"] = flipByte(kCiphertext, 3);
         }},
        {"tag flipped",
         [&](Json& a, std::string&, ShortInviteCode&) {
             // The last decoded byte belongs to the 16-byte GCM tag, which follows the encrypted
             // link.
             a["ciphertext"] = flipByte(kCiphertext, unb64(kCiphertext).size() - 1);
         }},
        {"tag only",
         [](Json& a, std::string&, ShortInviteCode&) { a["ciphertext"] = b64(Bytes(16, 7)); }},
        {"other server in use",
         [](Json&, std::string& server, ShortInviteCode&) { server = "https://other.test"; }},
        {"other code",
         [](Json&, std::string&, ShortInviteCode& c) { c = ShortInviteCode::generate(); }},
        {"invite of another server",
         [&](Json& a, std::string&, ShortInviteCode&) { a = otherServerAnswer; }},
        {"not UTF-8",
         [&](Json& a, std::string&, ShortInviteCode&) { a = sealedAnswer("\xff\xfe", kServer); }},
        {"not an invite",
         [&](Json& a, std::string&, ShortInviteCode&) { a = sealedAnswer("hello", kServer); }},
        {"not an object", [](Json& a, std::string&, ShortInviteCode&) { a = Json::array(); }},
    };
    for (const auto& [name, edit] : cases) {
        // New copies for each case keep one edit from reaching the next.
        Json answer = knownAnswer();
        std::string server = kServer;
        ShortInviteCode used = code;
        edit(answer, server, used);
        // The expected result hangs on these two names, so renaming either row here means changing
        // this line too.
        const std::string expected = name == "as sent" || name == "v 1.0" ? "" : unreadable;
        EXPECT_EQ(failureOf([&] { openShortInvite(answer, used, server, kNow); }), expected)
            << name;
    }
    // An invite that has expired by now is refused too.
    EXPECT_EQ(failureOf([&] { openShortInvite(knownAnswer(), code, kServer, e); }), unreadable);
}

TEST(ShortInviteCode, CiphertextTextAboveItsLimitIsRefusedWhateverItDecodesTo) {
    Invite invite = sampleInvite();
    // Base64 is applied twice, to the invite in its link and to the sealed link, so 3,000 name
    // characters become more than 5,300 in the ciphertext text.
    invite.name = std::string(3000, 'n');
    const ShortInviteCode code = knownCode();
    Json answer = shortInviteStoreBody(code, invite, kServer);
    answer["expiresAt"] = invite.expiresAt;
    const std::string plain = answer["ciphertext"];
    // Also guards the subtraction below, which is unsigned and would wrap if the text were longer
    // than the limit.
    ASSERT_LT(plain.size(), kMaxShortInviteCiphertextText);
    EXPECT_EQ(openShortInvite(answer, code, kServer, kNow), invite);

    // The same bytes with leading characters written as percent-escapes, which the decoder reads.
    auto escaped = [&](std::size_t count) {
        // Each escape replaces one character with three, so the text grows by 2 * count while the
        // decoded bytes stay the same. The count must not exceed plain.size(), or substr throws.
        std::string text;
        for (std::size_t i = 0; i < count; ++i) {
            text += "%" + lowerHex(Bytes{static_cast<std::uint8_t>(plain[i])});
        }
        return text + plain.substr(count);
    };
    // The largest number of escapes that stays within the limit. With 101 characters of room it is
    // 50, which ends 1 below the limit, and one more escape ends 1 above it.
    const std::size_t fits = (kMaxShortInviteCiphertextText - plain.size()) / 2;
    answer["ciphertext"] = escaped(fits);
    ASSERT_LE(answer["ciphertext"].get<std::string>().size(), kMaxShortInviteCiphertextText);
    EXPECT_EQ(openShortInvite(answer, code, kServer, kNow), invite);
    answer["ciphertext"] = escaped(fits + 1);
    ASSERT_GT(answer["ciphertext"].get<std::string>().size(), kMaxShortInviteCiphertextText);
    EXPECT_EQ(failureOf([&] { openShortInvite(answer, code, kServer, kNow); }),
              kShortInviteUnreadable);
}

}  // namespace
