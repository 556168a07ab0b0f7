// Envelopes: the fixed vectors of both versions, the strict reader, and sealing and opening
// through CryptoService with every refusal.
#include <gtest/gtest.h>

#include <deque>

#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/crypto_service.h"
#include "app/core/envelope.h"
#include "app/core/errors.h"
#include "support/test_support.h"

using namespace lumavine;
using lumavine::test::failureOf;

namespace {

// Inputs and results of tools/golden/envelope_vectors.py, computed with Python's cryptography
// package independently of this code.
const Bytes kSeed = [] {
    Bytes b(32);
    for (int i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
}();
const Bytes kNonce = [] {
    Bytes b(12);
    for (int i = 0; i < 12; ++i) b[i] = static_cast<std::uint8_t>(0xA0 + i);
    return b;
}();
const Bytes kGroupKey = [] {
    Bytes b(32);
    for (int i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(0x40 + i);
    return b;
}();
constexpr std::int64_t kNow = 1700000000000;
// Stands still at kNow, which is why the golden plaintexts carry createdAt 1700000000000.
const test::ManualClock frozen(kNow);
const std::string kGroupId = "g-golden";
const std::string kMessageId = "3f1c2b4a-8d9e-4f60-a1b2-c3d4e5f60718";
const std::string kQuotedId = "0e6f5a4b-3c2d-4e1f-9a8b-7c6d5e4f3a2b";
// Derived from kSeed. The device id below it is the hash of this key's raw bytes, so changing the
// seed means replacing both, along with the ciphertexts and signatures.
const std::string kPublicKey = "A6EHv_POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg";
const std::string kDeviceId = "Vkdap1RjR0wChd9dvyvKtz2mUTWIOem3dIGy6rEHcIw";
const std::string kNonceText = "oKGio6Slpqeoqaqr";

// Compared as text, so key order and the unescaped Chinese characters are part of the expectation.
const std::string kPlainV1 =
    R"({"text":"hello, 世界","createdAt":1700000000000,"senderName":"临时ID-7"})";
const std::string kCipherV1 =
    "rK1yWpqfvhdbBySS5dMc1guvYyB546cBwL-c_"
    "4i2G5wb41B58WcUkdhqmK5u3Bf50mAlFY6XdnWoPvyIFPzvsmMhDvaJQKjd"
    "GwgME6oJfElP7bI1A-fa2JoIdhE";
const std::string kSignatureV1 =
    "QDTz-Rz0xfk3yM6ZrSLpDlmgokjQ0Gnr0uA9Qw5ONLl-EURYB_pNOwhKLFpAY8HnicHVL7Jim9WM_0nP4xc9BQ";

const std::string kPlainV2 =
    R"({"text":"hello, 世界","createdAt":1700000000000,"senderName":"临时ID-7",)"
    R"("replyTo":{"v":1,"messageId":"0e6f5a4b-3c2d-4e1f-9a8b-7c6d5e4f3a2b"}})";
// Starts with the same characters as kCipherV1 because both vectors use one key and one nonce, and
// the plaintexts agree up to the end of senderName. Such nonce reuse belongs in fixed vectors
// alone; the sealing tests check that nonces normally differ.
const std::string kCipherV2 =
    "rK1yWpqfvhdbBySS5dMc1guvYyB546cBwL-c_"
    "4i2G5wb41B58WcUkdhqmK5u3Bf50mAlFY6XdnWoPvyIFPzvsmMhDvaJQKjd"
    "GwgMQpVtMpvNY-0rKGc5GYbcu2BGu4nki8ciqRcerIn-ASIB-jhjL20Q565Mm_dj8s5VZ7N1uruA8e8PVl7_"
    "iqysVSDmkxf"
    "L9Q3csVd6_gZZwi6dlCqhNqc";
const std::string kSignatureV2 =
    "HcCVZB5sYukTBu8IJoM-EOY0BMZ-0SCdLbXLHNF33aopNtUXRnPjlRiM_1nC41WZ1wR0-NAs6iKnueNY-gd_Dw";

// A service whose random source hands out the given byte strings in order and whose clock
// stands still.
CryptoService scriptedService(std::deque<Bytes> draws) {
    // Shared, so that copies of the random source take from one queue instead of each replaying
    // the draws from the start.
    auto queue = std::make_shared<std::deque<Bytes>>(std::move(draws));
    return CryptoService(
        [queue](std::size_t n) {
            // An unplanned draw throws, so code that begins to use more randomness fails here
            // instead of silently shifting the vectors.
            if (queue->empty()) throw std::logic_error("unexpected random draw");
            Bytes b = std::move(queue->front());
            queue->pop_front();
            // Catches draws made in another order when their sizes differ, such as a 12-byte nonce
            // requested before the 32-byte seed.
            if (b.size() != n) throw std::logic_error("random draw of unexpected size");
            return b;
        },
        frozen);
}

// Keeps the order in which the object is written, which the version 2 test compares.
std::vector<std::string> keysOf(const Json& j) {
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    return keys;
}

// Seals raw plaintext exactly as a sender would, so that the receiver's later checks can be
// reached with contents the sealing side would never produce.
Envelope forge(const CryptoService& service, const Identity& sender, std::string_view plaintext,
               std::int64_t keyEpoch = 3, std::string messageId = kMessageId) {
    Envelope e;
    e.groupId = kGroupId;
    e.messageId = std::move(messageId);
    e.senderId = sender.deviceId();
    e.keyEpoch = keyEpoch;
    e.nonce = b64(kNonce);
    // The header fields must be set before this, because aad() is built from them; filling one in
    // later would make the tag fail on opening. No payload check or length limit applies on this
    // path.
    e.ciphertext =
        b64(crypto::aesGcmSeal(kGroupKey, kNonce, crypto::view(e.aad()), crypto::view(plaintext)));
    // Signing comes last, because the signed text includes the nonce and the ciphertext.
    return e.withSignature(service.sign(sender, e.signingText()));
}

}  // namespace

TEST(EnvelopeGolden, Version1) {
    // The draws are used in this order: identity() takes the 32-byte seed, then encrypt takes the
    // 12-byte nonce.
    CryptoService service = scriptedService({kSeed, kNonce});
    Identity id = service.identity();
    EXPECT_EQ(id.publicKey(), kPublicKey);
    EXPECT_EQ(id.deviceId(), kDeviceId);

    // Key epoch 0 selects version 1, which has no keyEpoch on the wire. Without a quoted message
    // the plaintext has no replyTo.
    Envelope e = service.encrypt(kGroupId, kGroupKey, id, 0, kMessageId, std::nullopt, "临时ID-7",
                                 "hello, 世界");
    // This text is authenticated but not encrypted. It ties the ciphertext to its group, message
    // and sender, so the ciphertext does not open under another header.
    EXPECT_EQ(e.aad(), "quillbay-message-v1\ng-golden\n" + kMessageId + "\n" + kDeviceId);
    // The signature has a label of its own and also covers the nonce and ciphertext in their
    // encoded form.
    EXPECT_EQ(e.signingText(), "quillbay-envelope-v1\ng-golden\n" + kMessageId + "\n" + kDeviceId +
                                   "\n" + kNonceText + "\n" + kCipherV1);
    const std::string json = R"({"v":1,"groupId":"g-golden","messageId":")" + kMessageId +
                             R"(","senderId":")" + kDeviceId + R"(","nonce":")" + kNonceText +
                             R"(","ciphertext":")" + kCipherV1 + R"(","signature":")" +
                             kSignatureV1 + R"("})";
    EXPECT_EQ(compactJson(e.toJson()), json);

    Envelope read = Envelope::fromJson(parseJson(json));
    EXPECT_EQ(read, e);
    // A version 1 envelope has no epoch key, and the reader reports that as 0.
    EXPECT_EQ(read.keyEpoch, 0);
    // Decrypting the parsed envelope, not the one just built, shows that the wire form carries
    // everything needed.
    EXPECT_EQ(compactJson(service.decrypt(read, kGroupKey, kPublicKey, kGroupId)), kPlainV1);
}

TEST(EnvelopeGolden, Version2) {
    // One draw is enough, since the seed is passed in directly and the nonce is what remains.
    CryptoService service = scriptedService({kNonce});
    Identity id = service.identity(kSeed);
    // A key epoch above 0 selects version 2, and the quoted id becomes the replyTo object in the
    // plaintext.
    Envelope e = service.encrypt(kGroupId, kGroupKey, id, 3, kMessageId, kQuotedId, "临时ID-7",
                                 "hello, 世界");
    // Version 2 puts the epoch on a line of its own, here and in the signing text, so neither the
    // tag nor the signature carries over to another epoch.
    EXPECT_EQ(e.aad(), "quillbay-message-v2\ng-golden\n3\n" + kMessageId + "\n" + kDeviceId);
    EXPECT_EQ(e.signingText(), "quillbay-envelope-v2\ng-golden\n3\n" + kMessageId + "\n" +
                                   kDeviceId + "\n" + kNonceText + "\n" + kCipherV2);
    // The epoch stands right after the version. The order matters because the JSON text is
    // compared in full below.
    EXPECT_EQ(keysOf(e.toJson()),
              (std::vector<std::string>{"v", "keyEpoch", "groupId", "messageId", "senderId",
                                        "nonce", "ciphertext", "signature"}));
    const std::string json = R"({"v":2,"keyEpoch":3,"groupId":"g-golden","messageId":")" +
                             kMessageId + R"(","senderId":")" + kDeviceId + R"(","nonce":")" +
                             kNonceText + R"(","ciphertext":")" + kCipherV2 + R"(","signature":")" +
                             kSignatureV2 + R"("})";
    EXPECT_EQ(compactJson(e.toJson()), json);
    EXPECT_EQ(Envelope::fromJson(parseJson(json)), e);
    EXPECT_EQ(compactJson(service.decrypt(e, kGroupKey, kPublicKey, kGroupId)), kPlainV2);
}

TEST(Envelope, WithSignatureKeepsEveryOtherField) {
    // The values are all different, so a field that was lost or swapped would show in the
    // comparison.
    Envelope e{"g", "m", "s", "n", "c", "old", 7};
    Envelope signed_ = e.withSignature("new");
    EXPECT_EQ(signed_.signature, "new");
    // Puts the old signature back, so the final comparison covers the remaining fields.
    signed_.signature = "old";
    EXPECT_EQ(signed_, e);
}

TEST(Envelope, FromJsonRefusals) {
    // The three valid lengths: 12 bytes for the nonce, 64 for the signature, and at least 16 for
    // the ciphertext, which is the size of the tag alone.
    const std::string nonce = b64(Bytes(12, 1));
    const std::string signature = b64(Bytes(64, 2));
    const std::string cipher = b64(Bytes(16, 3));
    // Base64 texts of exactly 12000 and 12001 characters (9000 bytes; one more symbol).
    const std::string cipher12000 = b64(Bytes(9000, 4));
    // A length of 12001 leaves one symbol over, which no base64 text can have. The case still
    // expects the length failure, so the limit is tested before decoding.
    const std::string cipher12001 = cipher12000 + "A";
    std::string wideCipher;
    for (int i = 0; i < 6001; ++i) wideCipher += "\u00E9";
    const std::string v1Ok = R"("v":1,"groupId":"g","messageId":"m","senderId":"s")";

    // Builds the text by hand, so a case controls exactly how a value is written and which keys
    // are present.
    auto make = [&](const std::string& head, const std::string& n, const std::string& s,
                    const std::string& c) {
        return "{" + head + R"(,"nonce":")" + n + R"(","signature":")" + s + R"(","ciphertext":")" +
               c + R"("})";
    };
    // The epoch is inserted as raw JSON, which lets cases write 3.0, a quoted "3" or null.
    auto v2 = [&](const std::string& epoch) {
        return make(
            R"("v":2,"keyEpoch":)" + epoch + R"(,"groupId":"g","messageId":"m","senderId":"s")",
            nonce, signature, cipher);
    };
    struct Case {
        std::string json;
        std::string failure;
    };
    // The checks run in the order version, key epoch, field types, lengths, decoding, and the
    // first one that fails gives the text. In version 1 the mere presence of keyEpoch is refused,
    // even as null. In version 2 it must be stored as an integer from 1 to 9007199254740991, so
    // 3.0 fails although 1.0 passes for "v". The nonce of sixteen "!" has the right length for 12
    // bytes and therefore gets as far as the decoder. Unknown extra keys are ignored.
    const Case cases[] = {
        {make(v1Ok, nonce, signature, cipher), ""},
        {v2("3"), ""},
        {v2("9007199254740991"), ""},
        {make(v1Ok + R"(,"extra":[1])", nonce, signature, cipher), ""},
        // "v" is compared by value, as the format has always been read.
        {make(R"("v":1.0,"groupId":"g","messageId":"m","senderId":"s")", nonce, signature, cipher),
         ""},
        {make(R"("groupId":"g","messageId":"m","senderId":"s")", nonce, signature, cipher),
         "不支持的消息版本"},
        {make(R"("v":3,"groupId":"g","messageId":"m","senderId":"s")", nonce, signature, cipher),
         "不支持的消息版本"},
        {make(R"("v":"1","groupId":"g","messageId":"m","senderId":"s")", nonce, signature, cipher),
         "不支持的消息版本"},
        // The version is checked before anything else.
        {R"({"v":0})", "不支持的消息版本"},
        {make(v1Ok + R"(,"keyEpoch":null)", nonce, signature, cipher), "消息密钥代次无效"},
        {make(v1Ok + R"(,"keyEpoch":3)", nonce, signature, cipher), "消息密钥代次无效"},
        {v2("0"), "消息密钥代次无效"},
        {v2("3.0"), "消息密钥代次无效"},
        {v2("\"3\""), "消息密钥代次无效"},
        {v2("null"), "消息密钥代次无效"},
        {v2("9007199254740992"), "消息密钥代次无效"},
        {make(R"("v":2,"groupId":"g","messageId":"m","senderId":"s")", nonce, signature, cipher),
         "消息密钥代次无效"},
        // The key epoch is checked before the fields.
        {R"({"v":2,"keyEpoch":-1})", "消息密钥代次无效"},
        {make(R"("v":1,"messageId":"m","senderId":"s")", nonce, signature, cipher), "消息格式无效"},
        {make(R"("v":1,"groupId":7,"messageId":"m","senderId":"s")", nonce, signature, cipher),
         "消息格式无效"},
        {make(R"("v":1,"groupId":"g","messageId":null,"senderId":"s")", nonce, signature, cipher),
         "消息格式无效"},
        {"{" + v1Ok + R"(,"nonce":")" + nonce + R"(","ciphertext":")" + cipher + R"("})",
         "消息格式无效"},
        {make(v1Ok, b64(Bytes(11, 1)), signature, cipher), "消息长度无效"},
        {make(v1Ok, b64(Bytes(13, 1)), signature, cipher), "消息长度无效"},
        {make(v1Ok, nonce, b64(Bytes(63, 2)), cipher), "消息长度无效"},
        {make(v1Ok, nonce, signature, b64(Bytes(15, 3))), "消息长度无效"},
        {make(v1Ok, nonce, signature, cipher12000), ""},
        {make(v1Ok, nonce, signature, cipher12001), "消息长度无效"},
        {make(v1Ok, "!!!!!!!!!!!!!!!!", signature, cipher), "Base64Exception"},
        {make(v1Ok, nonce, signature, cipher + "*"), "Base64Exception"},
        // 6001 characters in 12002 bytes: within the limit, so the decoder refuses it.
        {make(v1Ok, nonce, signature, wideCipher), "Base64Exception"},
    };
    for (const auto& c : cases) {
        // Cut short because some cases hold more than 12000 characters.
        SCOPED_TRACE(c.json.substr(0, 160));
        // Parsed outside failureOf, so a mistake in the test's own JSON cannot pass for a refusal.
        Json map = parseJson(c.json);
        EXPECT_EQ(failureOf([&] { Envelope::fromJson(map); }), c.failure);
    }
    // A value that is not an object has no version to read and gets the same answer as an unknown
    // one, not an error from the JSON library.
    EXPECT_EQ(failureOf([] { Envelope::fromJson(Json::array()); }), "不支持的消息版本");
}

class EnvelopeSealing : public ::testing::Test {
protected:
    // Must stay above the identities: members are initialised in the order they are declared, and
    // both identities are made by this service.
    CryptoService service;
    // Fixed by the seed, while other is drawn at random and is a different sender in each test.
    Identity sender = service.identity(kSeed);
    Identity other = service.identity();
    Json textPayload = parseJson(R"({"text":"hi","createdAt":5})");
};

TEST_F(EnvelopeSealing, RoundTripsEveryKindThroughJson) {
    const std::string voice =
        R"({"v":1,"format":"wav_pcm16_16000_mono","mediaId":"0e6f5a4b-3c2d-4e1f-9a8b-7c6d5e4f3a2b",)"
        R"("key":")" +
        b64(Bytes(32, 1)) + R"(","nonce":")" + b64(Bytes(12, 2)) + R"(","sha256":")" +
        b64(Bytes(32, 3)) + R"(","byteLength":100,"durationMs":1500})";
    // One payload of each kind: text, voice, a plain reaction, and a reaction that carries a read
    // receipt. The last one targets kMessageId because a receipt has to name the message it
    // travels in.
    const std::vector<std::string> payloads = {
        R"({"text":"hi","createdAt":5})",
        R"({"type":"voice","createdAt":5,"senderName":"A","voice":)" + voice + "}",
        R"({"type":"reaction","createdAt":5,"targetMessageId":"abc","action":"set","counter":2,"emoji":"👍"})",
        R"({"type":"reaction","createdAt":5,"targetMessageId":")" + kMessageId +
            R"(","action":"remove","counter":1,"readReceiptV1":{"v":1,"messageIds":["a","b"]}})",
    };
    // 0 gives version 1, 1 is the lowest epoch of version 2, and the last is the highest integer
    // the format accepts.
    for (std::int64_t epoch : {std::int64_t{0}, std::int64_t{1}, kMaxSafeInteger}) {
        for (const auto& text : payloads) {
            SCOPED_TRACE(text);
            Json payload = parseJson(text);
            Envelope e =
                service.encryptPayload(kGroupId, kGroupKey, sender, epoch, kMessageId, payload);
            EXPECT_EQ(e.keyEpoch, epoch);
            EXPECT_EQ(e.senderId, sender.deviceId());
            // Goes through text and back, so writing, parsing and the strict reader all take part.
            Envelope read = Envelope::fromJson(parseJson(compactJson(e.toJson())));
            EXPECT_EQ(read, e);
            // The payload must come back equal in all its keys, not just in those a reader would
            // use.
            EXPECT_EQ(service.decrypt(read, kGroupKey, sender.publicKey(), kGroupId), payload);
        }
    }
    // Every seal draws a fresh nonce.
    EXPECT_NE(
        service.encryptPayload(kGroupId, kGroupKey, sender, 1, kMessageId, textPayload).nonce,
        service.encryptPayload(kGroupId, kGroupKey, sender, 1, kMessageId, textPayload).nonce);
}

TEST_F(EnvelopeSealing, EncryptPayloadRefusals) {
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* failure;
    };
    // Returns a call to be run later by the loop, so that building the table does not throw.
    auto seal = [&](std::int64_t epoch, Bytes key, Json payload,
                    std::string messageId = kMessageId) {
        return
            [=, this] { service.encryptPayload(kGroupId, key, sender, epoch, messageId, payload); };
    };
    // The receipt names the message "other". The table seals it once under kMessageId, which
    // breaks the binding, and once under "other", which is accepted.
    const Json receipt = parseJson(
        R"({"type":"reaction","createdAt":5,"targetMessageId":"other","action":"remove","counter":1,)"
        R"("readReceiptV1":{"v":1,"messageIds":["a"]}})");
    // The payload is checked before the epoch and key: with both a missing time and epoch -1, the
    // time is what gets reported. A wrong epoch and a wrong key length share one text. Unlike in
    // tickets, epoch 0 is allowed here and means version 1.
    const Case cases[] = {
        {"negative epoch", seal(-1, kGroupKey, textPayload), "群密钥代次无效"},
        {"epoch past 2^53-1", seal(9007199254740992, kGroupKey, textPayload), "群密钥代次无效"},
        {"short key", seal(1, Bytes(31, 1), textPayload), "群密钥代次无效"},
        {"long key", seal(1, Bytes(33, 1), textPayload), "群密钥代次无效"},
        {"invalid payload first", seal(-1, kGroupKey, parseJson(R"({"text":"hi"})")),
         "消息时间无效"},
        {"receipt for another message", seal(1, kGroupKey, receipt), "已读回执绑定无效"},
        {"receipt bound to itself", seal(1, kGroupKey, receipt, "other"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf(c.call), c.failure);
    }
}

// A payload within the text limit can still grow past the ciphertext limit once JSON escapes it;
// such an envelope would be refused by every receiver, so it is never sealed.
TEST_F(EnvelopeSealing, RefusesPayloadsWhoseCiphertextWouldBeTooLong) {
    Json controls = parseJson(R"({"createdAt":5})");
    controls["text"] = std::string(4000, '\x01');  // valid text, 24000 bytes once escaped
    EXPECT_EQ(failureOf([&] {
                  service.encryptPayload(kGroupId, kGroupKey, sender, 1, kMessageId, controls);
              }),
              "消息长度无效");

    // 8984 plaintext bytes give 9000 sealed bytes, exactly 12000 characters; one more is refused.
    Json padded = parseJson(R"({"text":"hi","createdAt":5,"pad":""})");
    // Measures the payload with an empty pad, so that the filler can bring the whole to an exact
    // size.
    const std::size_t base = compactJson(padded).size();
    padded["pad"] = std::string(8984 - base, 'x');
    // Holds because "x" is not escaped and adds one byte per character. If the base were off, the
    // limit below would be tested at the wrong place.
    ASSERT_EQ(compactJson(padded).size(), 8984u);
    Envelope e = service.encryptPayload(kGroupId, kGroupKey, sender, 1, kMessageId, padded);
    EXPECT_EQ(e.ciphertext.size(), Envelope::kMaxCiphertextChars);
    // The reader must accept the longest envelope the sender may produce; a smaller limit on this
    // side would lose messages.
    Envelope read = Envelope::fromJson(e.toJson());
    EXPECT_EQ(service.decrypt(read, kGroupKey, sender.publicKey(), kGroupId), padded);

    // 8985 bytes and the 16-byte tag make 9001, which encode to 12002 characters.
    padded["pad"] = std::string(8985 - base, 'x');
    EXPECT_EQ(failureOf([&] {
                  service.encryptPayload(kGroupId, kGroupKey, sender, 1, kMessageId, padded);
              }),
              "消息长度无效");
}

TEST_F(EnvelopeSealing, DecryptRefusals) {
    Envelope good = service.encryptPayload(kGroupId, kGroupKey, sender, 3, kMessageId, textPayload);
    // Edits a copy and leaves the old signature in place, so a changed field is refused as a
    // failed identity check. Cases that need to get further sign again.
    auto changed = [&](auto edit) {
        Envelope e = good;
        edit(e);
        return e;
    };
    // The same sender sealed it for another group, under the same key.
    Envelope otherGroup = [&] {
        Envelope e = changed([](Envelope& x) { x.groupId = "g-other"; });
        // Signed again by the real sender, so the signature holds and the difference in group is
        // what gets refused.
        return e.withSignature(service.sign(sender, e.signingText()));
    }();
    // 5000 levels of nesting. The sealed text is longer than fromJson would accept, but forge and
    // decrypt work on the envelope directly, so the JSON reader is what meets it.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    struct Case {
        const char* name;
        Envelope envelope;
        std::string expectedGroup = kGroupId;
        // Left empty, it stands for the sender's own key, which the loop fills in.
        std::string publicKey = "";
        Bytes key = kGroupKey;
        std::string failure;
    };
    // Rows follow the order of the checks. Group, sender id and signature come first and share one
    // text that does not say which failed. Then the ciphertext is decoded and opened, the
    // plaintext is read as UTF-8 and JSON, and the payload rules run last. An edited envelope that
    // was not signed again stops at the first stage; those from forge pass it, because their
    // signature and tag are both valid.
    const Case cases[] = {
        {"intact", good, kGroupId, "", kGroupKey, ""},
        {"expected another group", good, "g-other", "", kGroupKey, "消息身份验证失败"},
        // Refused by identity although the key would open it.
        {"sealed for another group", otherGroup, kGroupId, "", kGroupKey, "消息身份验证失败"},
        {"other sender's key", good, kGroupId, other.publicKey(), kGroupKey, "消息身份验证失败"},
        {"sender id changed", changed([&](Envelope& e) { e.senderId = other.deviceId(); }),
         kGroupId, "", kGroupKey, "消息身份验证失败"},
        {"key epoch changed", changed([](Envelope& e) { e.keyEpoch = 4; }), kGroupId, "", kGroupKey,
         "消息身份验证失败"},
        {"message id changed", changed([](Envelope& e) { e.messageId = "m2"; }), kGroupId, "",
         kGroupKey, "消息身份验证失败"},
        {"signature of other text",
         changed([&](Envelope& e) { e.signature = service.sign(sender, "x"); }), kGroupId, "",
         kGroupKey, "消息身份验证失败"},
        {"ciphertext swapped", changed([](Envelope& e) { e.ciphertext[3] ^= 1; }), kGroupId, "",
         kGroupKey, "消息身份验证失败"},
        {"sender key not base64", good, kGroupId, "*", kGroupKey, "Base64Exception"},
        {"wrong group key", good, kGroupId, "", Bytes(32, 9), "CipherAuthenticationException"},
        {"short ciphertext, signed",
         [&] {
             // 15 bytes cannot hold the 16-byte tag. This has its own failure text, apart from a
             // tag that does not match.
             Envelope e = changed([](Envelope& x) { x.ciphertext = b64(Bytes(15, 1)); });
             return e.withSignature(service.sign(sender, e.signingText()));
         }(),
         kGroupId, "", kGroupKey, "密文损坏"},
        {"tampered ciphertext, signed",
         [&] {
             Envelope e =
                 changed([](Envelope& x) { x.ciphertext[0] = x.ciphertext[0] == 'A' ? 'B' : 'A'; });
             return e.withSignature(service.sign(sender, e.signingText()));
         }(),
         kGroupId, "", kGroupKey, "CipherAuthenticationException"},
        {"plaintext not UTF-8", forge(service, sender, "{\"text\":\"\xC0\xAF\",\"createdAt\":5}"),
         kGroupId, "", kGroupKey, "Utf8Exception"},
        {"plaintext not JSON", forge(service, sender, "{\"text\":"), kGroupId, "", kGroupKey,
         "JsonParseError"},
        {"plaintext a list", forge(service, sender, "[1,2]"), kGroupId, "", kGroupKey,
         "消息正文无效"},
        {"plaintext a text", forge(service, sender, "\"hi\""), kGroupId, "", kGroupKey,
         "消息正文无效"},
        {"payload invalid", forge(service, sender, R"({"text":"hi","createdAt":-1})"), kGroupId, "",
         kGroupKey, "消息时间无效"},
        {"receipt for another message",
         forge(service, sender,
               R"({"type":"reaction","createdAt":5,"targetMessageId":"x","action":"remove",)"
               R"("counter":1,"readReceiptV1":{"v":1,"messageIds":["a"]}})"),
         kGroupId, "", kGroupKey, "已读回执绑定无效"},
        // Deep nesting is refused when the plaintext is read, before anything walks it.
        {"deeply nested extra key",
         forge(service, sender, R"({"text":"hi","createdAt":5,"x":)" + deep + "}"), kGroupId, "",
         kGroupKey, "JsonParseError"},
        {"deeply nested reaction",
         forge(service, sender,
               R"({"type":"reaction","createdAt":5,"targetMessageId":"x","action":"remove",)"
               R"("counter":1,"reactionV2":{"v":2,"x":)" +
                   deep + "}}"),
         kGroupId, "", kGroupKey, "JsonParseError"},
        // The plaintext is one JSON value and nothing else: not even after a NUL byte.
        {"plaintext with NUL and more",
         forge(service, sender, std::string(R"({"text":"hi","createdAt":5})") + '\0' + "junk"),
         kGroupId, "", kGroupKey, "JsonParseError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resolved here because the table's default cannot name the fixture's sender key.
        std::string key = c.publicKey.empty() ? sender.publicKey() : c.publicKey;
        EXPECT_EQ(
            failureOf([&] { return service.decrypt(c.envelope, c.key, key, c.expectedGroup); }),
            c.failure);
    }
}

TEST(CryptoServiceIdentity, KnownKeysAndRefusedSeeds) {
    CryptoService service;
    // RFC 8032 test 1 and RFC 7748 section 6.1 (Alice).
    Bytes edSeed = unb64("nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A");
    Identity id = service.identity(edSeed);
    EXPECT_EQ(id.publicKey(), "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");
    // The device id hashes the raw 32 key bytes, not their base64 text.
    EXPECT_EQ(id.deviceId(), service.hash(unb64(id.publicKey())));
    EXPECT_EQ(id.seed().view().size(), 32u);
    EncryptionIdentity enc =
        service.encryptionIdentity(unb64("dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo"));
    EXPECT_EQ(enc.encryptionPublicKey(), "hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo");

    EXPECT_EQ(failureOf([&] { service.identity(Bytes(31, 1)); }), "身份密钥损坏");
    // An empty seed is a damaged seed and is refused. A new identity is drawn when the argument is
    // left out, so a lost key cannot quietly turn into another identity.
    EXPECT_EQ(failureOf([&] { service.identity(Bytes{}); }), "身份密钥损坏");
    EXPECT_EQ(failureOf([&] { service.encryptionIdentity(Bytes(33, 1)); }), "密钥分发身份损坏");

    // Without a seed each identity is new.
    EXPECT_NE(service.identity().deviceId(), service.identity().deviceId());
    EXPECT_NE(service.encryptionIdentity().encryptionPublicKey(),
              service.encryptionIdentity().encryptionPublicKey());
}

TEST(CryptoServiceIdentity, HashSignAndVerify) {
    CryptoService service;
    // SHA-256("abc") of FIPS 180-2.
    EXPECT_EQ(service.hash(crypto::view("abc")), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
    // A fresh identity suffices, as these checks compare signatures with each other and not with
    // fixed bytes.
    Identity id = service.identity();
    std::string signature = service.sign(id, "text 文字");
    // 64 bytes encode to 86 characters without padding: 63 bytes take 84, and the last byte takes
    // 2.
    EXPECT_EQ(signature.size(), 86u);
    EXPECT_TRUE(service.verify(id.publicKey(), "text 文字", signature));
    EXPECT_FALSE(service.verify(id.publicKey(), "text 文字!", signature));
    EXPECT_FALSE(service.verify(service.identity().publicKey(), "text 文字", signature));
    // Valid base64 of the wrong length gives false, while text that is not base64 throws, as the
    // last check shows.
    EXPECT_FALSE(service.verify(b64(Bytes(31, 1)), "text 文字", signature));
    // Cut at 84 characters, the text still decodes cleanly, to 63 bytes, so it is the length of
    // the signature that fails.
    EXPECT_FALSE(service.verify(id.publicKey(), "text 文字", signature.substr(0, 84)));
    EXPECT_EQ(failureOf([&] { return service.verify("*", "m", signature); }), "Base64Exception");
}
