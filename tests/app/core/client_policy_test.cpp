/*
 * Signs client policies and participation tickets with a test key, reads them back through the
 * verifiers and compares the failure text, where empty means success. The refusal tables start
 * from a good credential, change one thing and sign again when a case must get past the signature
 * check, so the expected text also shows which check speaks first. Policies and tickets share the
 * signer's key and the wire shape of a payload text plus a signature; a label mixed into the
 * signed message keeps them apart. Time is passed in as a fixed instant, not read from a clock.
 */
#include <gtest/gtest.h>

#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/crypto_service.h"
#include "app/core/errors.h"
#include "app/core/participation_ticket.h"
#include "app/core/signed_policy.h"
#include "support/policy_signer.h"
#include "support/test_support.h"

using namespace lumavine;
using lumavine::test::failureOf;
using lumavine::test::PolicySigner;

namespace {

// Milliseconds, like all times here: 15 minutes is written as 900000 below.
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr const char* kGroup = "6f1c2a4e-8b3d-4c5e-9f7a-0b1c2d3e4f50";

// Decodes the payload without looking at the signature, which is enough for wires made by the
// test's own signer. The keys stay in the order of the signed text, and the ticket round trip
// below depends on that.
Json payloadOf(const Json& wire) {
    return parseJson(toString(unb64(wire.at("payload").get<std::string>())));
}

}  // namespace

TEST(ClientPolicy, SignedPolicyRoundTripAndMapForm) {
    PolicySigner signer;
    // Issued one second before the check and valid for ten minutes: 1699999999000 + 600000 gives
    // the 1700000599000 expected below.
    const ClientPolicy policy = PolicySigner::policyAt(kNow - 1000);
    const SignedPolicy signed_ = SignedPolicy::sign(policy, signer.seed);
    const SignedPolicy read = SignedPolicy::verify(signed_.toJson(), signer.publicKey, kNow);
    EXPECT_EQ(read.policy, policy);
    // The payload text and signature must come back exactly as received, because the signature
    // covers that text: a policy encoded again with one byte changed could not be passed on under
    // it.
    EXPECT_EQ(read.payload, signed_.payload);
    EXPECT_EQ(read.signature, signed_.signature);
    // Pins the key order as well as the values. This text is what gets encoded and signed, so
    // moving a key changes the payload and with it the signature.
    EXPECT_EQ(compactJson(policy.toJson()),
              R"({"v":1,"type":"policy","minClientBuild":12,"protocolVersion":2,"privacyEpoch":2,)"
              R"("policyRevision":7,"issuedAt":1699999999000,"expiresAt":1700000599000})");
    EXPECT_EQ(ClientPolicy::fromJson(policy.toJson()), policy);
    // The signed text is the label, a line feed and the payload text itself.
    EXPECT_TRUE(crypto::ed25519Verify(unb64(signer.publicKey),
                                      crypto::view("amber-harbor-policy-v1\n" + signed_.payload),
                                      unb64(signed_.signature)));
}

TEST(ClientPolicy, TimeWindowBoundaries) {
    PolicySigner signer;
    struct Case {
        const char* what;
        std::int64_t issuedAt, expiresAt, now;
        bool ok;
    };
    // Four rules meet here: issue comes before expiry, the window is at most 900000 ms, issue lies
    // at most 30000 ms ahead of now, and now is strictly before expiry. Pairs of cases stand one
    // millisecond apart on the edges. In "issued after expiry" the values kNow + 10 and kNow + 5
    // satisfy the other three rules, so the order of the two times is the sole cause of the
    // refusal.
    const Case cases[] = {
        {"window of exactly 15 minutes", kNow - 1000, kNow - 1000 + 900000, kNow, true},
        {"window one ms longer", kNow - 1000, kNow - 1000 + 900001, kNow, false},
        {"issued equal to expiry", kNow - 1000, kNow - 1000, kNow, false},
        {"issued after expiry", kNow + 10, kNow + 5, kNow, false},
        {"issued 30 s ahead", kNow + 30000, kNow + 60000, kNow, true},
        {"issued 30.001 s ahead", kNow + 30001, kNow + 60000, kNow, false},
        {"now equal to expiry", kNow - 60000, kNow, kNow, false},
        {"one ms before expiry", kNow - 60000, kNow + 1, kNow, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClientPolicy policy = PolicySigner::policyAt(c.issuedAt);
        // Replaces the expiry that policyAt chose, so the case controls both ends of the window.
        policy.expiresAt = c.expiresAt;
        // The same times go through the direct check and through the full verification, which must
        // agree on every row.
        EXPECT_EQ(policy.isFreshAt(c.now), c.ok);
        // Signing happens outside failureOf and must succeed even for a window that is not valid;
        // the refusal belongs to the reader.
        const Json wire = SignedPolicy::sign(policy, signer.seed).toJson();
        EXPECT_EQ(failureOf([&] { return SignedPolicy::verify(wire, signer.publicKey, c.now); }),
                  c.ok ? "" : "安全凭证已过期或时间无效，请联网校准");
    }
}

TEST(ClientPolicy, WireRefusals) {
    PolicySigner signer;
    // Issued and checked at the same instant, which is inside the window, so a refusal below
    // cannot come from the time check.
    const ClientPolicy policy = PolicySigner::policyAt(kNow);
    const Json good = SignedPolicy::sign(policy, signer.seed).toJson();
    const std::string payload = good["payload"];
    const std::string signature = good["signature"];
    const std::string label = "amber-harbor-policy-v1\n";
    // Takes the payload text and the signed message separately, so a case can put one text on the
    // wire and sign another.
    auto signedWith = [&](const std::string& payloadText, ByteView message) {
        return SignedWire::form(payloadText, b64(crypto::ed25519Sign(signer.seed, message)));
    };
    // Encodes and signs any text correctly. The signature then holds, and a refusal has to come
    // from reading the decoded content.
    auto withPayload = [&](const std::string& text) {
        const std::string p = b64(crypto::view(text));
        return signedWith(p, crypto::view(label + p));
    };
    // The payload and signature stay valid here; the extra key alone makes the wire unacceptable.
    Json thirdKey = good;
    thirdKey["extra"] = 1;
    // One character over the limit of 8192, and correctly signed further down, so length is what
    // refuses it.
    std::string longPayload(8193, 'A');
    // 4097 two-byte characters: 8194 bytes, within the limit of 8192 characters, not base64url.
    std::string wideText;
    for (int i = 0; i < 4097; ++i) wideText += "\u00E9";
    // A payload whose length leaves a padding slot, written with its "=".
    std::string padded = b64(crypto::view(compactJson(policy.toJson()) + " "));
    // The policy text is 150 bytes, a multiple of 3 that encodes without a padding slot. The added
    // space makes 151 bytes and 202 characters, leaving room for "==". Without this guard a length
    // divisible by 4 would gain four "=" and the case would test something else.
    ASSERT_NE(padded.size() % 4, 0u);
    padded += std::string(4 - padded.size() % 4, '=');

    struct Case {
        const char* what;
        Json wire;
        std::string key;
        const char* error;
    };
    // The three texts separate a bad shape, a bad encoding of key or signature, and a bad
    // signature. Payload text that is not plain unpadded base64url counts as a bad signature even
    // though the label and text were signed correctly. The signature must cover the encoded text,
    // not the bytes it decodes to, and must use the policy label. Content is read last, so the
    // list, the broken JSON and the trailing bytes after NUL report a bad shape although their
    // signatures hold.
    const Case cases[] = {
        {"accepted", good, signer.publicKey, ""},
        {"third key", thirdKey, signer.publicKey, "安全凭证格式无效"},
        {"not an object", Json::array({payload, signature}), signer.publicKey, "安全凭证格式无效"},
        {"payload not a text", Json{{"payload", 5}, {"signature", signature}}, signer.publicKey,
         "安全凭证格式无效"},
        {"payload of 8193 characters", signedWith(longPayload, crypto::view(label + longPayload)),
         signer.publicKey, "安全凭证格式无效"},
        {"payload of 4097 characters in 8194 bytes",
         signedWith(wideText, crypto::view(label + wideText)), signer.publicKey,
         "安全凭证签名无效"},
        {"padded signature", SignedWire::form(payload, signature + "=="), signer.publicKey,
         "安全凭证编码无效"},
        {"no built-in key", good, "", "安全凭证编码无效"},
        {"padded payload", signedWith(padded, crypto::view(label + padded)), signer.publicKey,
         "安全凭证签名无效"},
        {"signed over the decoded payload bytes",
         signedWith(payload, crypto::view(label + toString(unb64(payload)))), signer.publicKey,
         "安全凭证签名无效"},
        {"another key", good, PolicySigner().publicKey, "安全凭证签名无效"},
        {"ticket label",
         signedWith(payload, crypto::view("amber-harbor-participation-v1\n" + payload)),
         signer.publicKey, "安全凭证签名无效"},
        {"payload is a list", withPayload("[1,2]"), signer.publicKey, "安全凭证格式无效"},
        {"payload is not JSON", withPayload("{\"v\":"), signer.publicKey, "安全凭证格式无效"},
        {"payload is not UTF-8", withPayload("{\"v\":\"\xff\"}"), signer.publicKey,
         "安全凭证格式无效"},
        {"payload followed by NUL and more",
         withPayload(compactJson(policy.toJson()) + '\0' + "junk"), signer.publicKey,
         "安全凭证格式无效"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(failureOf([&] { return SignedPolicy::verify(c.wire, c.key, kNow); }), c.error);
    }
}

TEST(ClientPolicy, PayloadShapeAndFields) {
    PolicySigner signer;
    const Json base = PolicySigner::policyAt(kNow).toJson();
    struct Case {
        const char* what;
        const char* key;
        Json value;  // null removes the key
        const char* error;
    };
    // A wrong key set, "v" or "type" is a format failure, while a bad number in one of the other
    // fields is a field failure. "v" is compared by value, so 1.0 passes, but the fields must be
    // stored as integers, so 2.0 is refused. Their range runs from 1 to 9007199254740991, which is
    // 2^53 - 1; one more is refused.
    const Case cases[] = {
        {"ninth key", "note", "x", "安全策略格式无效"},
        {"version 2", "v", 2, "安全策略格式无效"},
        {"version 1.0", "v", 1.0, ""},
        {"version as text", "v", "1", "安全策略格式无效"},
        {"ticket type", "type", "participation", "安全策略格式无效"},
        {"missing field", "policyRevision", nullptr, "安全策略格式无效"},
        {"revision 0", "policyRevision", 0, "安全策略字段无效"},
        {"build as text", "minClientBuild", "12", "安全策略字段无效"},
        {"fractional epoch", "privacyEpoch", 2.0, "安全策略字段无效"},
        {"above 2^53 - 1", "protocolVersion", 9007199254740992LL, "安全策略字段无效"},
        {"largest safe integer", "policyRevision", 9007199254740991LL, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json payload = base;
        if (c.value.is_null()) {
            payload.erase(c.key);
        } else {
            payload[c.key] = c.value;
        }
        // Signs the raw JSON instead of a ClientPolicy, because that type could not carry a ninth
        // key or a build number written as text.
        const Json wire = SignedWire::sign(payload, kPolicyLabel, signer.seed);
        EXPECT_EQ(failureOf([&] { return SignedPolicy::verify(wire, signer.publicKey, kNow); }),
                  c.error);
    }
    // Read on its own, the policy ignores keys other than its six fields.
    Json extra = base;
    // The same extra key is refused as "ninth key" above, so the exact key set is enforced by
    // SignedPolicy::verify and not by fromJson.
    extra["note"] = "x";
    EXPECT_EQ(ClientPolicy::fromJson(extra), PolicySigner::policyAt(kNow));
}

TEST(ParticipationTicket, VerifiesAndKeepsWireForm) {
    PolicySigner signer;
    const Identity device = CryptoService().identity();
    const TicketClaims claims = signer.claimsFor(device, kGroup, 4, PolicySigner::policyAt(kNow));
    const ParticipationTicket issued = signer.ticket(claims);
    TicketCheckOptions options = signer.options(kNow + 1);
    // This expectation is optional. Setting it makes the verifier compare the ticket's encryption
    // key too.
    options.expectedEncryptionPublicKey = claims.encryptionPublicKey;
    const ParticipationTicket t = ParticipationTicket::verify(
        issued.toJson(), device.deviceId(), kGroup, 4, device.publicKey(), options);
    EXPECT_EQ(t.groupId, kGroup);
    EXPECT_EQ(t.deviceId, device.deviceId());
    EXPECT_EQ(t.publicKey, device.publicKey());
    // Equal to the policy's minimum build of 12, so this is also the accepted edge; the refusal
    // table shows 11 failing.
    EXPECT_EQ(t.clientBuild, 12);
    EXPECT_EQ(t.keyEpoch, 4);
    EXPECT_EQ(t.policy, claims.policy);
    // The ticket gives back the wire it was read from, so it can be handed on under the original
    // signature.
    EXPECT_EQ(t.toJson(), issued.toJson());
    EXPECT_TRUE(t.isFreshAt(kNow));
    // Expiry is exclusive: at the very millisecond of expiresAt the ticket is no longer fresh.
    EXPECT_FALSE(t.isFreshAt(claims.policy.expiresAt));
    const Json payload = payloadOf(issued.toJson());
    std::vector<std::string> keys;
    for (const auto& [key, value] : payload.items()) keys.push_back(key);
    // The six policy fields lie flat among the ticket's own keys instead of in a nested object.
    // The order is part of the signed text.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "v", "type", "groupId", "deviceId", "publicKey", "encryptionPublicKey",
                        "clientBuild", "protocolVersion", "privacyEpoch", "keyEpoch",
                        "minClientBuild", "policyRevision", "issuedAt", "expiresAt"}));
}

TEST(ParticipationTicket, Refusals) {
    PolicySigner signer;
    const Identity device = CryptoService().identity();
    const Identity other = CryptoService().identity();
    const TicketClaims claims = signer.claimsFor(device, kGroup, 4, PolicySigner::policyAt(kNow));
    const Json payload = payloadOf(signer.ticket(claims).toJson());

    struct Case {
        const char* what;
        std::function<void(Json&)> edit;
        std::int64_t expectedEpoch;
        // When empty, the ticket's encryption key is not compared with anything.
        std::optional<std::string> expectedEncryptionKey;
        std::int64_t now;
        const char* error;
    };
    // Epoch 0 is refused even when ticket and caller agree on it, so ticket epochs start at 1.
    // Like "v", keyEpoch is compared by value and 4.0 passes for 4, while clientBuild must be
    // stored as an integer and 12.0 fails. Build 0 is also below the minimum of 12 but reports a
    // field failure, which shows that field ranges are checked before the build is compared with
    // the policy.
    const Case cases[] = {
        {"accepted", [](Json&) {}, 4, claims.encryptionPublicKey, kNow, ""},
        {"expected epoch 5", [](Json&) {}, 5, {}, kNow, "群参与凭证或密钥代次不匹配"},
        {"expected epoch 0",
         [](Json& p) { p["keyEpoch"] = 0; },
         0,
         {},
         kNow,
         "群参与凭证或密钥代次不匹配"},
        {"other group",
         [](Json& p) { p["groupId"] = "g2"; },
         4,
         {},
         kNow,
         "群参与凭证或密钥代次不匹配"},
        {"fifteenth key", [](Json& p) { p["x"] = 1; }, 4, {}, kNow, "群参与凭证或密钥代次不匹配"},
        {"version 1.0", [](Json& p) { p["v"] = 1.0; }, 4, {}, kNow, ""},
        {"version 2", [](Json& p) { p["v"] = 2; }, 4, {}, kNow, "群参与凭证或密钥代次不匹配"},
        {"key epoch 4.0", [](Json& p) { p["keyEpoch"] = 4.0; }, 4, {}, kNow, ""},
        {"key epoch 4.5",
         [](Json& p) { p["keyEpoch"] = 4.5; },
         4,
         {},
         kNow,
         "群参与凭证或密钥代次不匹配"},
        {"client build 12.0",
         [](Json& p) { p["clientBuild"] = 12.0; },
         4,
         {},
         kNow,
         "安全策略字段无效"},
        {"policy type",
         [](Json& p) { p["type"] = "policy"; },
         4,
         {},
         kNow,
         "群参与凭证或密钥代次不匹配"},
        {"device id not a text", [](Json& p) { p["deviceId"] = 5; }, 4, {}, kNow, "参与身份无效"},
        {"padded public key",
         [&](Json& p) { p["publicKey"] = device.publicKey() + "="; },
         4,
         {},
         kNow,
         "安全凭证编码无效"},
        {"other device",
         [&](Json& p) { p["deviceId"] = other.deviceId(); },
         4,
         {},
         kNow,
         "群参与凭证身份不匹配"},
        {"encryption key differs", [](Json&) {}, 4, b64(Bytes(32, 9)), kNow,
         "群参与凭证身份不匹配"},
        {"client build 0", [](Json& p) { p["clientBuild"] = 0; }, 4, {}, kNow, "安全策略字段无效"},
        {"revision 0", [](Json& p) { p["policyRevision"] = 0; }, 4, {}, kNow, "安全策略字段无效"},
        {"build below minimum",
         [](Json& p) { p["clientBuild"] = 11; },
         4,
         {},
         kNow,
         "参与者版本过低"},
        {"expired",
         [](Json&) {},
         4,
         {},
         claims.policy.expiresAt,
         "安全凭证已过期或时间无效，请联网校准"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Edits a copy, so one case cannot leak into the next.
        Json p = payload;
        c.edit(p);
        // Signed after the edit, so the signature is valid and the changed field itself has to be
        // caught.
        const Json wire = SignedWire::sign(p, kParticipationLabel, signer.seed);
        TicketCheckOptions options = signer.options(c.now);
        options.expectedEncryptionPublicKey = c.expectedEncryptionKey;
        EXPECT_EQ(failureOf([&] {
                      return ParticipationTicket::verify(wire, device.deviceId(), kGroup,
                                                         c.expectedEpoch, device.publicKey(),
                                                         options);
                  }),
                  c.error);
    }
}

TEST(ParticipationTicket, PublicKeyMustHashToDeviceId) {
    // Both the device id and the public key equal what the caller expects, but the key is not the
    // one the id was made from.
    PolicySigner signer;
    const Identity device = CryptoService().identity();
    const Identity other = CryptoService().identity();
    TicketClaims claims = signer.claimsFor(device, kGroup, 4, PolicySigner::policyAt(kNow));
    // The caller below expects this same key, so a plain comparison passes and the binding between
    // key and device id is left to refuse the ticket.
    claims.publicKey = other.publicKey();
    const Json wire = signer.ticket(claims).toJson();
    EXPECT_EQ(failureOf([&] {
                  return ParticipationTicket::verify(wire, device.deviceId(), kGroup, 4,
                                                     other.publicKey(), signer.options(kNow));
              }),
              "群参与凭证身份不匹配");
}

TEST(ParticipationTicket, PolicyWireIsNotATicket) {
    PolicySigner signer;
    const Identity device = CryptoService().identity();
    // A genuine ticket, signed with the very key the policy reader is given. Its label differs, so
    // it fails as a signature before the type inside the payload matters.
    const Json wire =
        signer.ticket(signer.claimsFor(device, kGroup, 4, PolicySigner::policyAt(kNow))).toJson();
    EXPECT_EQ(failureOf([&] { return SignedPolicy::verify(wire, signer.publicKey, kNow); }),
              "安全凭证签名无效");
}
