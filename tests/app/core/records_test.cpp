/*
 * Pins down the small readers and writers that other records are built from: base64, text
 * trimming, JSON integers, Group and Member records and server addresses. Most tests run a table
 * of inputs, each with its result or the fact that it is refused. A theme throughout is the split
 * between lenient reading, which accepts several spellings of one value, and strict checks, which
 * accept only the spelling the writer produces. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/core/b64.h"
#include "app/core/errors.h"
#include "app/core/group.h"
#include "app/core/member.h"
#include "app/core/normalize_server.h"
#include "app/core/text.h"

using namespace lumavine;

TEST(B64, WritesUrlSafeWithoutPadding) {
    Bytes zeros(32, 0);
    std::string text = b64(zeros);
    // Each character carries 6 bits, so 32 bytes are 256 bits and need 43 characters, rounded up.
    // In the same way 64 bytes give 86, 12 give 16 and 16 give 22.
    EXPECT_EQ(text.size(), 43u);
    EXPECT_EQ(text.back(), 'A');
    EXPECT_EQ(b64(Bytes(64, 0xFF)).size(), 86u);
    EXPECT_EQ(b64(Bytes(12, 1)).size(), 16u);
    EXPECT_EQ(b64(Bytes(16, 1)).size(), 22u);
    EXPECT_EQ(b64(Bytes{}), "");
    // The bits 11111011 11111111 split into 62, 63 and, filled up with two zero bits, 60, which
    // are '-', '_' and '8'. The input is chosen to hit both characters that differ from the
    // standard alphabet.
    EXPECT_EQ(b64(Bytes{0xFB, 0xFF}), "-_8");
    EXPECT_EQ(unb64(text), zeros);
    // 32 bytes leave two in the last group of three, so a single '=' is the correct padding.
    EXPECT_EQ(unb64(text + "="), zeros);
}

TEST(B64, LenientReadingTable) {
    struct Case {
        const char* text;
        bool ok;
        Bytes bytes;
    };
    // Padding may be left out, but if present it has to be complete: "AA" holds one byte and takes
    // two signs, so "AA=" fails. Empty text is valid and gives zero bytes.
    const Case cases[] = {
        {"-_8", true, {0xFB, 0xFF}},
        {"+/8", true, {0xFB, 0xFF}},      // standard alphabet read like its URL-safe twin
        {"+/8=", true, {0xFB, 0xFF}},     // correct padding
        {"%2B%2F8", true, {0xFB, 0xFF}},  // percent-escapes
        {"-_8%3D", true, {0xFB, 0xFF}},   // escaped padding
        {"AA", true, {0x00}},
        {"AA==", true, {0x00}},
        {"AA=", false, {}},    // incomplete padding
        {"AAAA=", false, {}},  // padding where none belongs
        {"AAAAA", false, {}},  // five characters: length 1 modulo 4
        {"AA A", false, {}},   // white space
        {"A*AA", false, {}},   // foreign character
        {"%ZZAA", false, {}},  // broken escape
        {"AA%", false, {}},
        {"A=AA", false, {}},  // padding in the middle
        {"", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.ok) {
            EXPECT_EQ(unb64(c.text), c.bytes);
        } else {
            EXPECT_THROW(unb64(c.text), Base64Exception);
        }
    }
}

TEST(B64, CanonicalCheck) {
    Bytes key(32, 7);
    std::string text = b64(key);
    // The number is the expected count of decoded bytes, not of characters.
    EXPECT_TRUE(isCanonicalB64(text, 32));
    EXPECT_FALSE(isCanonicalB64(text, 31));
    EXPECT_FALSE(isCanonicalB64(text + "=", 32));  // decodes, but is not what b64 writes
    std::string standard = text;
    for (auto& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
    // The expected value is computed, because text without '-' or '_' is the same in both
    // alphabets. A run of bytes of 7 encodes as repeated "BwcH", so here both sides are true.
    EXPECT_EQ(isCanonicalB64(standard, 32), standard == text);
    // Non-zero trailing bits decode to the same bytes but are not canonical.
    EXPECT_TRUE(isCanonicalB64("AA", 1));
    // "AB" is 12 bits for one byte, which leaves four over. They are 0001 here and 0000 in "AA";
    // the lenient reader ignores them, so two texts would otherwise stand for one value.
    EXPECT_FALSE(isCanonicalB64("AB", 1));
    EXPECT_FALSE(isCanonicalB64("A*", 1));
}

// The strict reader gives the bytes exactly when the lenient one does and b64 writes them back.
TEST(B64, StrictReadingAgreesWithTheCanonicalCheck) {
    std::vector<std::string> texts = {"",     "AA",    "AB",   "AAA",  "AAB",  "AAAA",
                                      "A",    "AAAAA", "-_8",  "+/8",  "AA==", "%41A",
                                      "A*AA", "AA A",  "-_-_", "____w"};
    // Lengths 0 to 69 cover all three remainders modulo 3, and so texts that end in two, three or
    // four characters of a group.
    for (std::size_t n = 0; n < 70; ++n) {
        Bytes bytes(n);
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + n);
        texts.push_back(b64(bytes));
        // The extra "A" has different effects. After a complete group it leaves a lone character
        // that cannot be read, while after a partial group its zero bits extend the text to
        // another valid one.
        std::string changed = b64(bytes) + "A";
        texts.push_back(changed);
        // '/' is outside the URL-safe alphabet, so this text can at best be read leniently and is
        // never canonical.
        if (!changed.empty()) changed[changed.size() / 2] = '/';
        texts.push_back(changed);
    }
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const std::optional<Bytes> lenient = [&]() -> std::optional<Bytes> {
            try {
                return unb64(text);
            } catch (const Base64Exception&) {
                return std::nullopt;
            }
        }();
        // The definition the strict reader is measured against: readable, and unchanged when
        // written again.
        const bool canonical = lenient && b64(*lenient) == text;
        const std::optional<Bytes> strict = unb64Canonical(text);
        EXPECT_EQ(strict.has_value(), canonical);
        if (strict && canonical) {
            EXPECT_EQ(*strict, *lenient);
        }
    }
}

TEST(B64, StandardPaddedForm) {
    Bytes data{0xFB, 0xFF};
    EXPECT_EQ(base64Standard(data), "+/8=");
    EXPECT_EQ(unbase64Standard("+/8="), data);
    // Unlike unb64, this reader insists on padding and on '+' and '/', so neither form is taken
    // for the other.
    EXPECT_THROW(unbase64Standard("+/8"), Base64Exception);
    EXPECT_THROW(unbase64Standard("-_8="), Base64Exception);
}

TEST(Text, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(trimWhiteSpace("  a b \t\n"), "a b");
    // Covers the ideographic space, the no-break space and the paragraph separator, each of which
    // takes more than one byte in UTF-8.
    EXPECT_EQ(trimWhiteSpace("\u3000\u00A0x\u2029"), "x");
    EXPECT_EQ(trimWhiteSpace("\u200Bx"), "\u200Bx");  // zero-width space is not White_Space
    EXPECT_EQ(trimWhiteSpace("   "), "");
    EXPECT_TRUE(isValidUtf8("h\xC3\xA9"));
    // These two bytes would decode to '/', which has to be written as one byte. The next input
    // would decode to U+D800, and the last stops before its third byte.
    EXPECT_FALSE(isValidUtf8("\xC0\xAF"));      // overlong
    EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));  // surrogate
    EXPECT_FALSE(isValidUtf8("\xE4\xB8"));      // truncated
}

TEST(Json, IntegersAndLenientNumbers) {
    EXPECT_EQ(jsonInteger(parseJson("3")), 3);
    // The strict reader goes by how the number is written: 3.0 is refused although its value is
    // whole.
    EXPECT_FALSE(jsonInteger(parseJson("3.0")));
    EXPECT_FALSE(jsonInteger(parseJson("\"3\"")));
    // The limit is 2^53 - 1, the largest integer up to which a double holds every integer exactly.
    // The bounds are inclusive.
    EXPECT_TRUE(isIntegerIn(parseJson("9007199254740991"), 1, kMaxSafeInteger));
    EXPECT_FALSE(isIntegerIn(parseJson("9007199254740992"), 1, kMaxSafeInteger));
    // The fraction is cut towards zero, so -12.9 gives -12 and not -13.
    EXPECT_EQ(lenientInteger(parseJson("12.9")), 12);
    EXPECT_EQ(lenientInteger(parseJson("-12.9")), -12);
    // Values beyond 64 bits stop at the nearest limit. The same goes for 2^64 - 1 below, which
    // fits an unsigned integer but not a signed one.
    EXPECT_EQ(lenientInteger(parseJson("1e300")), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(lenientInteger(parseJson("-1e300")), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(lenientInteger(parseJson("18446744073709551615")),
              std::numeric_limits<std::int64_t>::max());
    EXPECT_FALSE(lenientInteger(parseJson("true")));
}

TEST(Group, DefaultsAndRoundTrip) {
    Group g =
        Group::fromJson(parseJson(R"({"groupId":"g1","name":"N","ownerId":"o"})"), "https://s");
    // Records without the newer fields have to stay readable, and they are read as protocol 1 and
    // privacy epoch 1 with no key epoch.
    EXPECT_EQ(g.keyEpoch, 0);
    EXPECT_EQ(g.protocolVersion, 1);
    EXPECT_EQ(g.privacyEpoch, 1);
    EXPECT_EQ(g.minClientBuild, 0);
    EXPECT_FALSE(g.rekeyRequired);
    EXPECT_EQ(g.createdAt + g.joinedAt + g.historySince + g.lastSeq + g.membershipRevision, 0);
    // The server is part of the id, so equal group ids on two servers are stored separately.
    EXPECT_EQ(g.storageId(), "https://s|g1");

    Group full = g;
    full.createdAt = 5, full.lastSeq = 9, full.keyEpoch = 3, full.protocolVersion = 2;
    full.privacyEpoch = 2, full.minClientBuild = 12, full.rekeyRequired = true;
    full.membershipRevision = 4, full.joinedAt = 6, full.historySince = 7;
    Json j = full.toJson();
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    // The keys are compared in the order they were written, which is not alphabetical, so Json has
    // to preserve insertion order.
    EXPECT_EQ(keys, (std::vector<std::string>{"groupId", "server", "name", "ownerId", "createdAt",
                                              "lastSeq", "keyEpoch", "protocolVersion",
                                              "privacyEpoch", "minClientBuild", "rekeyRequired",
                                              "membershipRevision", "joinedAt", "historySince"}));
    EXPECT_TRUE(j["rekeyRequired"].is_boolean());
    EXPECT_EQ(Group::fromJson(j, full.server), full);
    // The server of the map is never read.
    EXPECT_EQ(Group::fromJson(j, "https://other").server, "https://other");
    Group moved = full.copyWith(100, 200);
    EXPECT_EQ(moved.joinedAt, 100);
    EXPECT_EQ(moved.historySince, 200);
    // Putting the old join and history times back gives an equal group, which shows that copyWith
    // leaves the other fields alone.
    EXPECT_EQ(moved.copyWith(6, 7), full);
}

TEST(Group, LenientReadingTable) {
    struct Case {
        const char* extra;
        bool ok;
        bool rekey;
        std::int64_t createdAt;
    };
    // The two kinds of field differ in strictness. For rekeyRequired only true and 1 mean true,
    // and other values read as false without an error. Numbers are cut to integers and null gives
    // the default, but a string or a boolean throws. Unknown keys are ignored.
    const Case cases[] = {
        {R"("rekeyRequired":1)", true, true, 0},       {R"("rekeyRequired":true)", true, true, 0},
        {R"("rekeyRequired":"true")", true, false, 0}, {R"("rekeyRequired":2)", true, false, 0},
        {R"("rekeyRequired":null)", true, false, 0},   {R"("createdAt":12.9)", true, false, 12},
        {R"("createdAt":null)", true, false, 0},       {R"("createdAt":"12")", false, false, 0},
        {R"("createdAt":true)", false, false, 0},      {R"("unknown":[1,2])", true, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        Json map =
            parseJson(std::string(R"({"groupId":"g","name":"n","ownerId":"o",)") + c.extra + "}");
        if (!c.ok) {
            EXPECT_THROW(Group::fromJson(map, "s"), RecordTypeError);
            continue;
        }
        Group g = Group::fromJson(map, "s");
        EXPECT_EQ(g.rekeyRequired, c.rekey);
        EXPECT_EQ(g.createdAt, c.createdAt);
    }
    // The identifying fields have no defaults: a missing ownerId and a numeric groupId are both
    // type errors.
    EXPECT_THROW(Group::fromJson(parseJson(R"({"groupId":"g","name":"n"})"), "s"), RecordTypeError);
    EXPECT_THROW(Group::fromJson(parseJson(R"({"groupId":7,"name":"n","ownerId":"o"})"), "s"),
                 RecordTypeError);
}

TEST(Member, Defaults) {
    Member m = Member::fromJson(parseJson(R"({"deviceId":"d","publicKey":"p","displayName":"x"})"));
    // A missing key and an explicit null, tested further down, both mean that the member has no
    // encryption key. A value of the wrong type throws instead of being treated as missing.
    EXPECT_FALSE(m.encryptionPublicKey);
    EXPECT_EQ(m.clientBuild, 0);
    EXPECT_EQ(m.protocolVersion, 1);
    EXPECT_EQ(m.privacyEpoch, 1);
    EXPECT_EQ(m.grantedKeyEpoch, 0);
    EXPECT_FALSE(
        Member::fromJson(
            parseJson(
                R"({"deviceId":"d","publicKey":"p","displayName":"x","encryptionPublicKey":null})"))
            .encryptionPublicKey);
    EXPECT_EQ(
        Member::fromJson(
            parseJson(
                R"({"deviceId":"d","publicKey":"p","displayName":"x","encryptionPublicKey":"k"})"))
            .encryptionPublicKey,
        "k");
    EXPECT_THROW(
        Member::fromJson(parseJson(
            R"({"deviceId":"d","publicKey":"p","displayName":"x","encryptionPublicKey":5})")),
        RecordTypeError);
}

TEST(NormalizeServer, AcceptedAndRefusedAddresses) {
    const std::string incomplete = "请输入完整服务地址，例如 ";
    const std::string https = "服务地址必须使用 HTTPS；本机 HTTP 仅限显式开启的调试构建";
    struct Case {
        const char* input;
        const char* result;  // empty: refused
        bool httpsMessage;
    };
    // Accepted spellings of one server have to give one text, since storage ids are built from it.
    // The host becomes lower case, port 443 and a single final slash are dropped, and other ports
    // stay. Two slashes, a path, user info, a query or a fragment are refused, even an empty
    // query.
    const Case cases[] = {
        {"  https://Relay.Example.org/ ", "https://relay.example.org", false},
        {"https://relay.example.org", "https://relay.example.org", false},
        {"HTTPS://relay.example.org:443", "https://relay.example.org", false},
        {"https://relay.example.org:8443/", "https://relay.example.org:8443", false},
        {"https://127.0.0.1:8443", "https://127.0.0.1:8443", false},
        {"https://[::1]:8443", "https://[::1]:8443", false},
        {"\u3000https://relay.example.org\u3000", "https://relay.example.org", false},
        {"https://relay.example.org/v1", "", false},
        {"https://relay.example.org//", "", false},
        {"relay.example.org", "", false},
        {"https://user@relay.example.org", "", false},
        {"https://relay.example.org/?a=1", "", false},
        {"https://relay.example.org?", "", false},
        {"https://relay.example.org#x", "", false},
        {"https://", "", false},
        {"https://:8443", "", false},
        {"https://relay.example.org:99999", "", false},
        {"https://relay example.org", "", false},
        {"http://relay.example.org", "", true},
        {"ftp://relay.example.org/", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        if (*c.result) {
            EXPECT_EQ(normalizeServer(c.input), c.result);
            continue;
        }
        // EXPECT_THROW cannot look at the message, so the exception is caught by hand. ADD_FAILURE
        // records the failure when an address is accepted by mistake.
        try {
            normalizeServer(c.input);
            ADD_FAILURE() << "accepted";
        } catch (const FormatException& e) {
            if (c.httpsMessage) {
                EXPECT_EQ(std::string(e.what()), https);
            } else {
                // Only the fixed beginning is compared, because an example address follows it; the
                // next check just makes sure that the example shows the scheme.
                EXPECT_EQ(std::string(e.what()).rfind(incomplete, 0), 0u) << e.what();
                EXPECT_NE(std::string(e.what()).find("https://"), std::string::npos);
            }
        }
    }
}
