/*
 * Tests reading invites in their two forms: a base64 JSON object, bare or inside a link, and a
 * compact binary layout ending in a CRC. JSON cases start from sampleInvite, which is encoded,
 * decoded to an object, edited and sent back through parse; binary cases are written by
 * CompactBuilder. Both meet in Invite::parse, which is given the clock, the server normaliser and
 * the default relay, so results do not depend on the time of the run. Refusals are compared by
 * exact message, which also fixes which check answers, while decoder exceptions are expected by
 * type.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <array>

#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/errors.h"
#include "app/core/invite.h"
#include "app/core/json_util.h"
#include "app/core/normalize_server.h"
#include "support/test_support.h"

using namespace lumavine;
using lumavine::test::failureOf;

namespace {

// Passed to the parser as the current time, so expiry can be tested right at its edge: kNow itself
// is expired, kNow + 1000 is not.
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr const char* kDefaultRelay = "https://default.relay.test/";

Invite sampleInvite() {
    Invite i;
    i.server = "https://relay.test:8443";
    i.groupId = "6f1c2a4e-8b3d-4c5e-9f7a-0b1c2d3e4f50";
    i.name = "周末 ☕ group";
    // Upper case survives the JSON round trip unchanged, whereas ids from the compact form, which
    // holds raw bytes, come out in lower case.
    i.inviteId = "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3";
    i.secret = b64(Bytes(32, 0x11));
    i.groupKey = b64(Bytes(32, 0x22));
    i.expiresAt = kNow + 86400000;
    i.keyEpoch = 3;
    i.protocolVersion = 2;
    i.privacyEpoch = 2;
    i.minClientBuild = 12;
    return i;
}

Invite parse(std::string_view text, std::int64_t now = kNow) {
    return Invite::parse(text, normalizeServer, now, kDefaultRelay);
}

std::string parseFailure(std::string_view text, std::int64_t now = kNow) {
    return failureOf([&] { parse(text, now); });
}

std::string bareText(const Json& object) {
    return b64(crypto::view(compactJson(object)));
}

// Takes the object from what encode() really writes: prefix cut off, base64 decoded, JSON parsed.
// The edits in FieldChecks therefore start from an invite known to parse.
Json sampleObject() {
    return parseJson(toString(unb64(sampleInvite().encode().substr(kInviteLinkPrefix.size()))));
}

// Writes seven bits per byte, lowest group first, with the high bit set while more follow. 300
// becomes 0xAC 0x02: the low seven bits are 0x2C, plus 0x80, and 300 >> 7 leaves 2. The do-while
// makes zero one byte long rather than empty.
Bytes varint(std::uint64_t value) {
    Bytes out;
    do {
        std::uint8_t b = value & 0x7F;
        value >>= 7;
        if (value != 0) b |= 0x80;
        out.push_back(b);
    } while (value != 0);
    return out;
}

// Writes a compact invite field by field and appends the CRC of whatever it wrote, so that each
// change exercises exactly one rule of the reader.
struct CompactBuilder {
    std::uint8_t marker = 3;
    // Only 1 makes body() add a server. Other values are written as they stand, which is how flag
    // 2 reaches the reader.
    std::uint8_t flag = 0;
    // protocolVersion, privacyEpoch, minClientBuild, keyEpoch, expiresAt
    std::array<Bytes, 5> numbers{varint(2), varint(2), varint(1), varint(3), varint(kNow + 1000)};
    // Byte 6 of a UUID carries the version and byte 8 the variant: 0x4c means version 4, and 0x9f
    // starts with the bits 10. The invite id below follows the same pattern until a test sets its
    // byte 6 to 0x1a, making it version 1.
    Bytes groupId{0x6f, 0x1c, 0x2a, 0x4e, 0x8b, 0x3d, 0x4c, 0x5e,
                  0x9f, 0x7a, 0x0b, 0x1c, 0x2d, 0x3e, 0x4f, 0x50};
    Bytes inviteId{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x4a, 0x6b,
                   0x8c, 0x7d, 0x8e, 0x9f, 0xa0, 0xb1, 0xc2, 0xd3};
    Bytes secret = Bytes(32, 0x11);
    Bytes groupKey = Bytes(32, 0x22);
    Bytes serverLength;  // written only with flag 1; derived from `server` when empty
    std::string server;
    Bytes extra;  // bytes between the last field and the checksum

    // Returns the builder so that a table row can go on to set serverLength or extra in the same
    // expression.
    CompactBuilder& withServer(const std::string& s) {
        flag = 1;
        server = s;
        return *this;
    }

    Bytes body() const {
        Bytes out{marker, flag};
        for (const auto& n : numbers) out.insert(out.end(), n.begin(), n.end());
        for (const Bytes* part : {&groupId, &inviteId, &secret, &groupKey}) {
            out.insert(out.end(), part->begin(), part->end());
        }
        if (flag == 1) {
            // A length set by hand wins over the real size, which lets a test announce 40 bytes
            // for a server that has fewer.
            const Bytes length = serverLength.empty() ? varint(server.size()) : serverLength;
            out.insert(out.end(), length.begin(), length.end());
            out.insert(out.end(), server.begin(), server.end());
        }
        out.insert(out.end(), extra.begin(), extra.end());
        return out;
    }

    Bytes bytes() const {
        Bytes out = body();
        // Computed over whatever body() gave, faulty or not, so an edited invite passes the
        // checksum and is judged on the edit itself.
        const auto crc = static_cast<std::uint32_t>(crc32(0, out.data(), out.size()));
        // The checksum goes out with its highest byte first, unlike the varints, which start with
        // the lowest group.
        for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(crc >> shift));
        return out;
    }

    std::string text() const { return b64(bytes()); }
};

}  // namespace

TEST(Invite, EncodeWritesKeysInOrderAndRoundTrips) {
    const Invite v2 = sampleInvite();
    const std::string text = v2.encode();
    ASSERT_EQ(text.rfind("quillbay://join#", 0), 0u);
    const Json object = sampleObject();
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"v", "server", "groupId", "name", "inviteId", "secret",
                                        "groupKey", "expiresAt", "keyEpoch", "protocolVersion",
                                        "privacyEpoch", "minClientBuild"}));
    EXPECT_EQ(sampleObject()["v"], 2);
    EXPECT_EQ(parse(text), v2);

    // With these four values encode() writes version 1 and leaves their keys out, 12 - 4 = 8 keys.
    // The comparison at the end holds only if parse fills in the same four values when the keys
    // are absent.
    Invite v1 = v2;
    v1.keyEpoch = 0;
    v1.protocolVersion = 1;
    v1.privacyEpoch = 1;
    v1.minClientBuild = 0;
    const Json v1Object = parseJson(toString(unb64(v1.encode().substr(kInviteLinkPrefix.size()))));
    EXPECT_EQ(v1Object.size(), 8u);
    EXPECT_EQ(v1Object["v"], 1);
    EXPECT_EQ(parse(v1.encode()), v1);
}

TEST(Invite, LinkBareTextAndWhiteSpaceReadAlike) {
    const Invite expected = sampleInvite();
    const std::string link = expected.encode();
    const std::string bare = link.substr(kInviteLinkPrefix.size());
    std::string broken = bare;
    // Inserted from the back to the front, so the earlier positions still refer to the unbroken
    // text.
    broken.insert(40, "\n  ");
    broken.insert(10, "\t");
    broken.insert(5, "\u3000");  // ideographic space
    ASSERT_EQ(bare[0], 'e');     // '{' encodes to "ey..."
    // %65 is the percent-encoded 'e', so the link matches only if its fragment is unescaped before
    // base64 decoding.
    const std::string escaped = "quillbay://join#%65" + bare.substr(1);
    for (const std::string& text : std::vector<std::string>{link, bare, "  \n" + link + " \r\n",
                                                            broken, "quillbay://join#" + broken,
                                                            escaped, "QuillBay://JOIN#" + bare}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse(text), expected);
    }
}

TEST(Invite, LinkRefusals) {
    const std::string bare = sampleInvite().encode().substr(kInviteLinkPrefix.size());
    // Wherever a payload is present it contains the valid sample, so the refusal comes from the
    // shape around it: a query, path, port, user, wrong scheme or host, second '#', bad escape or
    // leading words.
    for (const std::string& text : std::vector<std::string>{
             "quillbay://join?#" + bare,
             "quillbay://join?x=1#" + bare,
             "quillbay://join/#" + bare,
             "quillbay://join/path#" + bare,
             "quillbay://other#" + bare,
             "https://join#" + bare,
             "quillbay://user@join#" + bare,
             "quillbay://join:port#" + bare,
             std::string("quillbay://join#"),
             "quillbay://join",
             "quillbay://join#" + bare + "#x",
             "quillbay://join#%zz" + bare,
             "see quillbay://join#" + bare,
         }) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parseFailure(text), "请粘贴有效的邀请码");
    }
}

TEST(Invite, LengthAndEmptyText) {
    const std::string link = sampleInvite().encode();
    // Guards the unsigned subtractions below, which would wrap round to a huge count if the link
    // were longer than the limit.
    ASSERT_LT(link.size(), 8192u);
    // The spaces count towards the limit although they are ignored in reading: 8192 characters
    // pass and 8193 do not.
    EXPECT_EQ(parse(link + std::string(8192 - link.size(), ' ')), sampleInvite());
    EXPECT_EQ(parseFailure(link + std::string(8193 - link.size(), ' ')), "邀请码过长");
    // Counted in characters: 2731 three-byte characters are 2731, not 8193.
    std::string wide;
    for (int i = 0; i < 2731; ++i) wide += "\u3000";
    EXPECT_EQ(parseFailure(wide), "请粘贴邀请码");
    EXPECT_EQ(parseFailure(""), "请粘贴邀请码");
    EXPECT_EQ(parseFailure(" \n\t"), "请粘贴邀请码");
    // This fragment is not empty but unescapes to a space and a line feed, so it is reported as
    // blank text; a link with nothing after the '#' is reported as invalid in LinkRefusals.
    EXPECT_EQ(parseFailure("quillbay://join#%20%0A"), "请粘贴邀请码");
}

TEST(Invite, DecoderFailuresPassThrough) {
    EXPECT_THROW(parse("abc*def"), Base64Exception);
    EXPECT_THROW(parse(b64(crypto::view("{\"v\":"))), nlohmann::json::exception);
    // The byte 0xff cannot occur in UTF-8, so decoding fails before the JSON parser sees the text.
    EXPECT_THROW(parse(b64(Bytes{'{', 0xff, '}'})), Utf8Exception);
    // A valid invite object followed by a NUL byte and more is not an invite.
    const std::string valid = compactJson(sampleObject());
    // Shows that the object is good by itself, so the next failure can only come from the tail.
    ASSERT_NO_THROW(parse(b64(crypto::view(valid))));
    // The NUL is appended as a char because a literal "\0junk" would end at its first byte and add
    // nothing.
    EXPECT_THROW(parse(b64(crypto::view(valid + '\0' + "junk"))), nlohmann::json::parse_error);
}

TEST(Invite, FieldChecks) {
    struct Case {
        const char* what;
        std::function<void(Json&)> edit;
        const char* error;
    };
    // Integer fields are strict about type, so 3.0 is no key epoch, while the two version fields
    // only have to compare equal. Limits are met exactly: key epoch 2^53 is one too large, and an
    // expiry equal to the clock has already passed.
    const Case cases[] = {
        {"privacy epoch 3, build 40",
         [](Json& o) { o["privacyEpoch"] = 3, o["minClientBuild"] = 40; }, ""},
        {"unknown key",
         [](Json& o) {
             o["extra"] = {1, 2};
         },
         ""},
        {"a list", [](Json& o) { o = Json::array({1}); }, "邀请码版本无效"},
        {"version 3", [](Json& o) { o["v"] = 3; }, "邀请码版本无效"},
        {"version as text", [](Json& o) { o["v"] = "2"; }, "邀请码版本无效"},
        // "v" and "protocolVersion" must equal given numbers; the other versions are integers.
        {"version 2.0", [](Json& o) { o["v"] = 2.0, o["protocolVersion"] = 2.0; }, ""},
        {"version 1.5", [](Json& o) { o["v"] = 1.5; }, "邀请码版本无效"},
        {"version 1.0",
         [](Json& o) {
             o["v"] = 1.0;
             // An object can pass as version 1 only once these keys are gone.
             for (auto k : {"keyEpoch", "protocolVersion", "privacyEpoch", "minClientBuild"}) {
                 o.erase(k);
             }
         },
         ""},
        {"v2 key epoch 3.0", [](Json& o) { o["keyEpoch"] = 3.0; }, "邀请码安全版本无效"},
        {"v2 privacy epoch 2.0", [](Json& o) { o["privacyEpoch"] = 2.0; }, "邀请码安全版本无效"},
        {"no version", [](Json& o) { o.erase("v"); }, "邀请码版本无效"},
        {"v2 without minClientBuild", [](Json& o) { o.erase("minClientBuild"); },
         "邀请码安全版本无效"},
        {"v2 key epoch 0", [](Json& o) { o["keyEpoch"] = 0; }, "邀请码安全版本无效"},
        {"v2 key epoch 2^53", [](Json& o) { o["keyEpoch"] = 9007199254740992LL; },
         "邀请码安全版本无效"},
        {"v2 protocol 3", [](Json& o) { o["protocolVersion"] = 3; }, "邀请码安全版本无效"},
        {"v2 privacy epoch 1", [](Json& o) { o["privacyEpoch"] = 1; }, "邀请码安全版本无效"},
        {"v2 build 0", [](Json& o) { o["minClientBuild"] = 0; }, "邀请码安全版本无效"},
        {"v1 with key epoch", [](Json& o) { o["v"] = 1, o.erase("protocolVersion"); },
         "邀请码安全版本无效"},
        {"v1 with null build",
         [](Json& o) {
             o["v"] = 1;
             for (auto k : {"keyEpoch", "protocolVersion", "privacyEpoch"}) o.erase(k);
             // The other three keys are removed first, so this null is the only cause of refusal:
             // the key must be absent, not merely without a value.
             o["minClientBuild"] = nullptr;
         },
         "邀请码安全版本无效"},
        {"empty name", [](Json& o) { o["name"] = ""; }, "邀请码不完整"},
        {"no server", [](Json& o) { o.erase("server"); }, "邀请码不完整"},
        {"group id a number", [](Json& o) { o["groupId"] = 5; }, "邀请码不完整"},
        {"fractional expiry", [](Json& o) { o["expiresAt"] = kNow + 1000.5; }, "邀请码密钥无效"},
        {"expiry as text", [](Json& o) { o["expiresAt"] = "1"; }, "邀请码密钥无效"},
        {"31-byte secret", [](Json& o) { o["secret"] = b64(Bytes(31, 1)); }, "邀请码密钥无效"},
        {"group key not base64", [](Json& o) { o["groupKey"] = "!!!!"; }, "邀请码密钥无效"},
        {"expires now", [](Json& o) { o["expiresAt"] = kNow; }, "邀请码已过期"},
        {"expired", [](Json& o) { o["expiresAt"] = kNow - 1; }, "邀请码已过期"},
        {"version-1 UUID", [](Json& o) { o["groupId"] = "6f1c2a4e-8b3d-1c5e-9f7a-0b1c2d3e4f50"; },
         "邀请码标识无效"},
        {"wrong variant", [](Json& o) { o["inviteId"] = "0a1b2c3d-4e5f-4a6b-7c7d-8e9fa0b1c2d3"; },
         "邀请码标识无效"},
        {"plain http", [](Json& o) { o["server"] = "http://relay.test"; },
         "服务地址必须使用 HTTPS；本机 HTTP 仅限显式开启的调试构建"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json o = sampleObject();
        c.edit(o);
        EXPECT_EQ(parseFailure(bareText(o)), c.error);
    }
    // Padded or standard-alphabet key texts decode to 32 bytes and are kept as written.
    Json padded = sampleObject();
    // 32 bytes take 43 characters without padding, so one '=' completes the 44. The reader checks
    // the decoded length but returns the text as it was given, padding included.
    padded["secret"] = padded["secret"].get<std::string>() + "=";
    EXPECT_EQ(parse(bareText(padded)).secret, padded["secret"].get<std::string>());
}

TEST(Invite, CompactFormReads) {
    CompactBuilder shortest;
    shortest.numbers[4] = varint(100);  // every varint one byte
    // Marker and flag 2, five one-byte numbers 5, two ids 32, two keys 64 and checksum 4 make 107,
    // the smallest size a compact invite can have.
    ASSERT_EQ(shortest.bytes().size(), 107u);
    // Read at time 99, one before the expiry of 100, which is still in time.
    EXPECT_EQ(parse(shortest.text(), 99).expiresAt, 100);

    const CompactBuilder minimal;
    const Invite a = parse(minimal.text());
    // The default relay is given with a trailing slash and comes back without it, so it has to
    // pass through the normaliser like a server named in the invite.
    EXPECT_EQ(a.server, "https://default.relay.test");
    // The compact layout has no name field, so the reader supplies this fixed one.
    EXPECT_EQ(a.name, "邀请的群聊");
    EXPECT_EQ(a.groupId, "6f1c2a4e-8b3d-4c5e-9f7a-0b1c2d3e4f50");
    EXPECT_EQ(a.inviteId, "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3");
    EXPECT_EQ(a.secret, b64(Bytes(32, 0x11)));
    EXPECT_EQ(a.groupKey, b64(Bytes(32, 0x22)));
    EXPECT_EQ(a.expiresAt, kNow + 1000);
    EXPECT_EQ(a.keyEpoch, 3);
    EXPECT_EQ(a.protocolVersion, 2);
    EXPECT_EQ(a.privacyEpoch, 2);
    EXPECT_EQ(a.minClientBuild, 1);
    EXPECT_EQ(parse("quillbay://join#" + minimal.text()), a);

    CompactBuilder withServer;
    withServer.withServer("https://Relay.Test:8443/");
    withServer.numbers[3] = varint(9007199254740991ULL);  // the largest key epoch
    const Invite b = parse(withServer.text());
    EXPECT_EQ(b.server, "https://relay.test:8443");
    EXPECT_EQ(b.keyEpoch, 9007199254740991LL);

    // Without a default relay an invite that names none is incomplete.
    EXPECT_EQ(failureOf([&] { Invite::parse(minimal.text(), normalizeServer, kNow, ""); }),
              "邀请码不完整");
}

TEST(Invite, CompactFormRefusals) {
    // The edit runs before bytes(), so the checksum matches the edited content.
    auto mutated = [](std::function<void(CompactBuilder&)> edit) {
        CompactBuilder b;
        edit(b);
        return b.bytes();
    };
    Bytes flipped = CompactBuilder().bytes();
    // Changed after the checksum was appended, unlike in mutated(). With a six-byte expiry the
    // secret fills offsets 44 to 75, so the flipped bit lies inside it and only the CRC can reveal
    // it.
    flipped[50] ^= 0x01;
    CompactBuilder shortest;
    shortest.numbers[4] = varint(100);
    Bytes shortened = shortest.bytes();
    // Leaves 106 bytes, one below the minimum, with the CRC of the longer form still at the end;
    // the length error is the one expected.
    shortened.erase(shortened.begin() + 40);

    struct Case {
        const char* what;
        Bytes bytes;
        const char* error;
    };
    const Case cases[] = {
        {"106 bytes", shortened, "邀请码不完整"},
        {"one byte changed", flipped, "邀请码校验失败，请重新复制"},
        {"flag 2", mutated([](auto& b) { b.flag = 2; }), "邀请码版本无效"},
        {"extra byte", mutated([](auto& b) { b.extra = {0}; }), "邀请码包含多余内容"},
        {"padded varint", mutated([](auto& b) {
             // Still the value 2, but spread over two bytes where one is enough. Refusing it
             // leaves a single valid encoding per number.
             b.numbers[0] = {0x82, 0x00};
         }),
         "邀请码数值无效"},
        {"nine-byte varint", mutated([](auto& b) {
             // Eight varint bytes hold 56 bits, more than the 53 that the largest allowed value
             // needs, so a ninth is refused.
             b.numbers[4] = Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
         }),
         "邀请码数值无效"},
        {"2^53", mutated([](auto& b) { b.numbers[3] = varint(9007199254740992ULL); }),
         "邀请码数值无效"},
        {"server length 0", mutated([](auto& b) { b.withServer("").extra = Bytes(5, 'x'); }),
         "服务地址无效"},
        {"server length 2049", mutated([](auto& b) { b.withServer(std::string(2049, 'a')); }),
         "服务地址无效"},
        {"server shorter than its length",
         mutated([](auto& b) { b.withServer("https://a.test").serverLength = varint(40); }),
         "邀请码不完整"},
        {"varint runs into the checksum", mutated([](auto& b) {
             // 0x83 announces another byte, but the server is then emptied, so the next byte
             // belongs to the checksum. The reader must stop at that border instead of taking
             // checksum bytes as part of the length.
             b.withServer(std::string(3, 'a')).serverLength = {0x83};
             b.server = "";
         }),
         "邀请码不完整"},
        {"protocol 3", mutated([](auto& b) { b.numbers[0] = varint(3); }), "邀请码安全版本无效"},
        {"key epoch 0", mutated([](auto& b) { b.numbers[3] = varint(0); }), "邀请码安全版本无效"},
        {"expired", mutated([](auto& b) { b.numbers[4] = varint(kNow); }), "邀请码已过期"},
        {"version-1 UUID", mutated([](auto& b) { b.inviteId[6] = 0x1a; }), "邀请码标识无效"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parseFailure(b64(c.bytes)), c.error);
    }
    // A server that is not UTF-8 fails in the UTF-8 decoder.
    CompactBuilder badUtf8;
    // The checksum covers the bad byte and is correct, so the invite gets as far as text decoding.
    // As with JSON, that exception comes out unchanged.
    badUtf8.withServer("https://\xff.test");
    EXPECT_THROW(parse(badUtf8.text()), Utf8Exception);
}
