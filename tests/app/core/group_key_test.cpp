/*
 * Tests how a 32-byte group key is wrapped for one recipient device, written as JSON, read back
 * strictly and opened again. The fixture holds an owner who signs, a member who receives and a
 * third device that plays the wrong party. Records go from wrapFor to unwrapAs, and the refusal
 * tests alter one input or field in between and compare the exact failure text. Because a
 * signature covers the record, a changed field is normally stopped there; resigned() signs the
 * altered record again so that the later checks can be reached.
 */
#include <gtest/gtest.h>

#include "app/core/b64.h"
#include "app/core/crypto_service.h"
#include "app/core/errors.h"
#include "app/core/wrapped_group_key.h"
#include "support/test_support.h"

using namespace lumavine;
using lumavine::test::failureOf;

namespace {

constexpr const char* kGroup = "6f1c2a4e-8b3d-4c5e-9f7a-0b1c2d3e4f50";

struct Device {
    Identity identity;
    EncryptionIdentity encryption;
};

class GroupKeyTest : public ::testing::Test {
protected:
    // Must stay above the devices: members are initialised in declaration order, and the devices'
    // initialisers call crypto.
    CryptoService crypto;
    Device owner{crypto.identity(), crypto.encryptionIdentity()};
    Device member{crypto.identity(), crypto.encryptionIdentity()};
    Device other{crypto.identity(), crypto.encryptionIdentity()};
    // Parentheses give 32 bytes of 0x5A; the braces {32, 0x5A} would give a two-byte vector
    // instead.
    Bytes groupKey = Bytes(32, 0x5A);

    // The owner is the signer whichever device receives, so unwrapAs can always expect the owner
    // as sender.
    WrappedGroupKey wrapFor(const Device& d, std::int64_t epoch = 3) {
        return crypto.wrapGroupKey(kGroup, groupKey, epoch, d.identity.deviceId(),
                                   d.encryption.encryptionPublicKey(), owner.identity);
    }

    // The group is a parameter so that a test can open a record under a group other than the one
    // it was signed for.
    SecretBytes unwrapAs(const Device& d, const WrappedGroupKey& w,
                         std::string_view group = kGroup) {
        return crypto.unwrapGroupKey(d.encryption, owner.identity.deviceId(), group,
                                     owner.identity.publicKey(), d.identity, w);
    }

    // The record with one field changed and signed again by the owner, so that only the change
    // is wrong.
    WrappedGroupKey resigned(WrappedGroupKey w) {
        return w.withSignature(crypto.sign(owner.identity, w.signingText(kGroup)));
    }
};

}  // namespace

TEST_F(GroupKeyTest, WrapsAndUnwraps) {
    const WrappedGroupKey a = wrapFor(member);
    // The same key, recipient and epoch as the first wrap: both must open to the same key, yet
    // share no ephemeral key, nonce or ciphertext, so wrapping has to use fresh random values.
    const WrappedGroupKey b = wrapFor(member);
    const SecretBytes opened = unwrapAs(member, a);
    EXPECT_EQ(Bytes(opened.view().begin(), opened.view().end()), groupKey);
    EXPECT_EQ(unwrapAs(member, b), opened);
    EXPECT_NE(a.ephemeralKey, b.ephemeralKey);
    EXPECT_NE(a.nonce, b.nonce);
    EXPECT_NE(a.ciphertext, b.ciphertext);

    EXPECT_EQ(a.senderId, owner.identity.deviceId());
    EXPECT_EQ(a.recipientId, member.identity.deviceId());
    EXPECT_EQ(a.recipientKey, member.encryption.encryptionPublicKey());
    // Collected in the object's own iteration order, so this checks the order of writing as well
    // as the names. An object sorted by name would start with "ciphertext" and fail.
    std::vector<std::string> keys;
    const Json map = a.toJson();
    for (const auto& [key, value] : map.items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"v", "keyEpoch", "senderId", "recipientId", "recipientKey",
                                        "ephemeralKey", "nonce", "ciphertext", "signature"}));
    EXPECT_EQ(WrappedGroupKey::fromJson(map), a);
}

TEST_F(GroupKeyTest, ContextAndSigningText) {
    // Fixed one-letter values pin the exact bytes of both texts. The signing text is its own label
    // line, then the whole context, then nonce and ciphertext, joined by line feeds with none at
    // the end. Changing either layout would make existing signatures fail to verify.
    WrappedGroupKey w;
    w.keyEpoch = 12;
    w.senderId = "S";
    w.recipientId = "R";
    w.recipientKey = "K";
    w.ephemeralKey = "E";
    w.nonce = "N";
    w.ciphertext = "C";
    EXPECT_EQ(w.context("G"), "amber-harbor-group-key-v1\nG\n12\nS\nR\nK\nE");
    EXPECT_EQ(w.signingText("G"),
              "amber-harbor-group-key-wrap-v1\namber-harbor-group-key-v1\nG\n12\nS\nR\nK\nE\nN\nC");
}

TEST_F(GroupKeyTest, StrictReading) {
    const Json good = wrapFor(member).toJson();
    struct Case {
        const char* what;
        std::function<void(Json&)> edit;
        const char* error;
    };
    // Numbers are not treated alike: "v" may be 1.0 because it is equal to 1, but a key epoch of
    // 3.0 is refused because it must be an integer.
    const Case cases[] = {
        {"accepted", [](Json&) {}, ""},
        {"tenth key", [](Json& j) { j["extra"] = 1; }, "群密钥封装格式无效"},
        {"missing signature", [](Json& j) { j.erase("signature"); }, "群密钥封装格式无效"},
        {"version 2", [](Json& j) { j["v"] = 2; }, "群密钥封装格式无效"},
        {"version 1.0", [](Json& j) { j["v"] = 1.0; }, ""},
        {"version 1.5", [](Json& j) { j["v"] = 1.5; }, "群密钥封装格式无效"},
        {"key epoch 3.0", [](Json& j) { j["keyEpoch"] = 3.0; }, "群密钥封装格式无效"},
        {"key epoch 0", [](Json& j) { j["keyEpoch"] = 0; }, "群密钥封装格式无效"},
        {"key epoch as text", [](Json& j) { j["keyEpoch"] = "3"; }, "群密钥封装格式无效"},
        {"padded nonce", [](Json& j) { j["nonce"] = j["nonce"].get<std::string>() + "=="; },
         "群密钥封装格式无效"},
        {"standard alphabet",
         [](Json& j) {
             // The first six bits of 0xFB are 111110, or 62, which is '-' in the URL-safe alphabet
             // and '+' in the standard one. The swap keeps length and value, so only the alphabet
             // can be the reason for refusal.
             std::string text = b64(Bytes(32, 0xFB));
             text[0] = '+';
             j["senderId"] = text;
         },
         "群密钥封装格式无效"},
        {"ciphertext of 47 bytes", [](Json& j) { j["ciphertext"] = b64(Bytes(47, 1)); },
         "群密钥封装格式无效"},
        {"sender id a number", [](Json& j) { j["senderId"] = 7; }, "群密钥封装格式无效"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Edits go to a fresh copy, so they cannot pile up from one case to the next.
        Json j = good;
        c.edit(j);
        EXPECT_EQ(failureOf([&] { WrappedGroupKey::fromJson(j); }), c.error);
    }
}

TEST_F(GroupKeyTest, WrapRefusals) {
    const std::string id = member.identity.deviceId();
    const std::string key = member.encryption.encryptionPublicKey();
    auto wrap = [&](ByteView k, std::int64_t epoch, const std::string& recipientId,
                    const std::string& recipientKey) {
        return failureOf([&] {
            crypto.wrapGroupKey(kGroup, k, epoch, recipientId, recipientKey, owner.identity);
        });
    };
    EXPECT_EQ(wrap(Bytes(31, 1), 3, id, key), "群密钥参数无效");
    EXPECT_EQ(wrap(groupKey, 0, id, key), "群密钥参数无效");
    // This is 2^53, one above the largest epoch allowed; the last line of the test shows that 2^53
    // - 1 still passes.
    EXPECT_EQ(wrap(groupKey, 9007199254740992LL, id, key), "群密钥参数无效");
    EXPECT_EQ(wrap(groupKey, 3, b64(Bytes(31, 1)), key), "群密钥参数无效");
    EXPECT_EQ(wrap(groupKey, 3, "not*base64", key), "群密钥参数无效");
    // A bad recipient key has its own message, apart from the one for a bad group key, epoch or
    // recipient id. Padding alone is enough to refuse it.
    EXPECT_EQ(wrap(groupKey, 3, id, key + "="), "密钥接收身份无效");
    EXPECT_EQ(wrap(groupKey, 3, id, b64(Bytes(16, 1))), "密钥接收身份无效");
    EXPECT_EQ(wrap(groupKey, 3, id, b64(Bytes(32, 0))), "密钥协商失败");
    EXPECT_EQ(wrap(groupKey, 9007199254740991LL, id, key), "");
}

TEST_F(GroupKeyTest, UnwrapRefusals) {
    const WrappedGroupKey w = wrapFor(member);
    WrappedGroupKey zeroEphemeral = w;
    zeroEphemeral.ephemeralKey = b64(Bytes(32, 0));
    WrappedGroupKey tampered = w;
    Bytes sealed = unb64(w.ciphertext);
    // Flips a single bit and leaves the length as it was, so the format check cannot catch the
    // change.
    sealed[0] ^= 1;
    tampered.ciphertext = b64(sealed);
    WrappedGroupKey badNonce = w;
    badNonce.nonce = b64(Bytes(12, 7));
    WrappedGroupKey epochZero = w;
    // Keeps its old signature, yet the format error is expected below, so the epoch range has to
    // be checked before the signature.
    epochZero.keyEpoch = 0;

    EXPECT_EQ(failureOf([&] { unwrapAs(member, w); }), "");
    // Wrapped for the member, handed to another device.
    EXPECT_EQ(failureOf([&] { unwrapAs(other, w); }), "群密钥签名或接收身份无效");
    // Signed for one group, opened for another.
    EXPECT_EQ(failureOf([&] { unwrapAs(member, w, "another-group"); }), "群密钥签名或接收身份无效");
    // Expected sender differs, or the sender key does not hash to the sender id.
    EXPECT_EQ(failureOf([&] {
                  // Here id and key belong together but name the wrong sender; the next case pairs
                  // the owner's id with another device's key.
                  return crypto.unwrapGroupKey(member.encryption, other.identity.deviceId(), kGroup,
                                               other.identity.publicKey(), member.identity, w);
              }),
              "群密钥签名或接收身份无效");
    EXPECT_EQ(failureOf([&] {
                  return crypto.unwrapGroupKey(member.encryption, owner.identity.deviceId(), kGroup,
                                               other.identity.publicKey(), member.identity, w);
              }),
              "群密钥签名或接收身份无效");
    EXPECT_EQ(failureOf([&] {
                  // Text that cannot be decoded gives the same refusal as a wrong key, not a
                  // base64 exception.
                  return crypto.unwrapGroupKey(member.encryption, owner.identity.deviceId(), kGroup,
                                               "not*base64", member.identity, w);
              }),
              "群密钥签名或接收身份无效");
    // A field changed after signing.
    EXPECT_EQ(failureOf([&] { unwrapAs(member, badNonce); }), "群密钥签名或接收身份无效");
    // Correctly signed records that still fail.
    EXPECT_EQ(failureOf([&] { unwrapAs(member, epochZero); }), "群密钥封装格式无效");
    EXPECT_EQ(failureOf([&] { unwrapAs(member, resigned(zeroEphemeral)); }), "密钥协商失败");
    EXPECT_EQ(failureOf([&] { unwrapAs(member, resigned(tampered)); }),
              "CipherAuthenticationException");
    // The same record failed on its signature above. Signed again it gets past that check, and
    // authenticated decryption is what rejects the wrong nonce.
    EXPECT_EQ(failureOf([&] { unwrapAs(member, resigned(badNonce)); }),
              "CipherAuthenticationException");
}
