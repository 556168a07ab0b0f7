// Message payload schema, voice attachments, quick reaction emoji and UUIDs.
#include <gtest/gtest.h>

#include <set>

#include "app/core/b64.h"
#include "app/core/crypto_service.h"
#include "app/core/quick_reactions.h"
#include "app/core/text.h"
#include "app/core/uuid.h"
#include "app/core/voice_attachment.h"
#include "support/test_support.h"

using namespace lumavine;
using lumavine::test::failureOf;

namespace {

// The count is in units, not bytes: n copies of a three-byte character such as "中" make 3n bytes,
// which is how the byte limits below are crossed with far fewer characters.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// Going through the JSON writer adds the surrounding quotes and any escapes, so the result can be
// spliced into a payload as a complete value. For plain ASCII it is two bytes longer than the
// text, which matters where a test counts the bytes of the written JSON.
std::string quoted(const std::string& text) {
    return Json(text).dump();
}

// A valid attachment that other cases embed or alter. Its numbers sit on the edges of what is
// accepted: 17 is the smallest byteLength, since 16 is refused, and 30000 the largest durationMs,
// since 30001 is refused. The key and the sha256 are both 32 bytes long, so they are filled with
// different values to tell them apart by content.
const std::string kVoice =
    R"({"v":1,"format":"wav_pcm16_16000_mono","mediaId":"0e6f5a4b-3c2d-4e1f-9a8b-7c6d5e4f3a2b",)"
    R"("key":")" +
    b64(Bytes(32, 1)) + R"(","nonce":")" + b64(Bytes(12, 2)) + R"(","sha256":")" +
    b64(Bytes(32, 3)) + R"(","byteLength":17,"durationMs":30000})";

// A read receipt with the given ids and extra members.
std::string receipt(const std::string& ids, const std::string& extra = "") {
    // Both arguments are spliced in as raw JSON. The ids go inside the brackets, quotes included,
    // so a caller can also pass a bare 7. The extra text lands after the receipt object has
    // closed, so it adds members to the message and not to the receipt, and it must bring its own
    // leading comma. Without it the message has exactly six keys, the shape the accepted receipt
    // has.
    return R"({"type":"reaction","createdAt":1,"targetMessageId":"m","action":"remove","counter":1,)"
           R"("readReceiptV1":{"v":1,"messageIds":[)" +
           ids + "]}" + extra + "}";
}

// A text message with the given "replyTo" value.
std::string reply(const std::string& replyTo) {
    // The value is raw JSON rather than a string, so a case can pass null or a malformed object as
    // easily as a proper reference.
    return R"({"text":"hi","createdAt":1,"replyTo":)" + replyTo + "}";
}

// The ids are numbered so that they are distinct: a list of 65 is then refused for its length and
// not for a repeated id. For n = 2 the result is "id0","id1" with the quotes included; for n = 0
// it is empty.
std::string idList(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? ",\"id" : "\"id") + std::to_string(i) + "\"";
    return out;
}

// The fields come last and follow a comma already written here, so they must not be empty or start
// with one. Target and counter are fixed at valid values; cases about those two members write
// their payload out in full instead.
std::string reaction(const std::string& fields) {
    return R"({"type":"reaction","createdAt":1,"targetMessageId":"m","counter":1,)" + fields + "}";
}

}  // namespace

// Runs whole payloads through validatePayload and compares the exact failure text, so a payload
// refused for the wrong reason fails too. Cases mostly come in pairs on both sides of a limit.
// After the table come two values that cannot arrive as parsed text and are therefore put into an
// already parsed payload.
TEST(ValidatePayload, Table) {
    // The limit applies to the text itself, not to its JSON form: this value takes 4002 bytes with
    // its quotes and is still accepted.
    const std::string text4000 = quoted(repeat("a", 4000));
    const std::string text4001 = quoted(repeat("a", 4001));
    // Only 1334 characters, so a check that counted characters would let it through; counting
    // bytes gives 1334 × 3 = 4002, over 4000.
    const std::string cjk1334 = quoted(repeat("中", 1334));  // 4002 bytes
    const std::string name80 = quoted(repeat("a", 80));
    const std::string name81 = quoted(repeat("a", 81));
    // Left unquoted, unlike its neighbours, because it is spliced inside a string that is already
    // open. The refused case adds one more "a" before the closing quote to reach 129.
    const std::string id128 = repeat("a", 128);
    const std::string emoji129 = quoted(repeat("a", 129));
    // The sizes are those of the whole written object: 11 bytes up to the value of "x", 501 for
    // the quoted text and 1 for the closing brace give 513. One letter less gives 512, which is
    // still accepted.
    const std::string wideV2 = R"({"v":2,"x":)" + quoted(repeat("a", 499)) + "}";  // 513 bytes
    const std::string fitV2 = R"({"v":2,"x":)" + quoted(repeat("a", 498)) + "}";   // 512 bytes

    // An empty failure means the payload must be accepted.
    struct Case {
        std::string payload;
        std::string failure;
    };
    // A payload with two faults pins the order of the checks: the sticker without a usable time
    // expects the time failure, so time is checked before type. The reply cases accept version
    // digits 1 and 8 but refuse 0 and 9, and accept 8 and b as variant digit but refuse c. For a
    // removal, a missing emoji and a null one are equally valid.
    const Case cases[] = {
        // Time
        {R"({"text":"hi","createdAt":0})", ""},
        {R"({"text":"hi","createdAt":8640000000000000})", ""},
        {R"({"text":"hi"})", "消息时间无效"},
        {R"({"text":"hi","createdAt":-1})", "消息时间无效"},
        {R"({"text":"hi","createdAt":1.5})", "消息时间无效"},
        {R"({"text":"hi","createdAt":1.0})", "消息时间无效"},
        {R"({"text":"hi","createdAt":"1"})", "消息时间无效"},
        {R"({"text":"hi","createdAt":8640000000000001})", "消息时间无效"},
        {R"({"type":"sticker","createdAt":null})", "消息时间无效"},
        // Text
        {R"({"type":null,"text":"hi","createdAt":1,"unknown":{"a":[1]}})", ""},
        {R"({"text":)" + text4000 + R"(,"createdAt":1})", ""},
        {R"({"text":)" + text4001 + R"(,"createdAt":1})", "每条消息请限制在4000字节以内"},
        {R"({"text":)" + cjk1334 + R"(,"createdAt":1})", "每条消息请限制在4000字节以内"},
        {R"({"text":"   ","createdAt":1})", "每条消息请限制在4000字节以内"},
        {R"({"text":"\u3000\n","createdAt":1})", "每条消息请限制在4000字节以内"},
        {R"({"text":"","createdAt":1})", "每条消息请限制在4000字节以内"},
        {R"({"createdAt":1})", "每条消息请限制在4000字节以内"},
        {R"({"text":5,"createdAt":1})", "每条消息请限制在4000字节以内"},
        {R"({"type":"text","text":"hi","createdAt":1,"senderName":"临时ID"})", ""},
        {R"({"text":"hi","createdAt":1,"senderName":)" + name80 + "}", ""},
        {R"({"text":"hi","createdAt":1,"senderName":)" + name81 + "}", "消息临时ID无效"},
        {R"({"text":"hi","createdAt":1,"senderName":" "})", "消息临时ID无效"},
        {R"({"text":"hi","createdAt":1,"senderName":"a\nb"})", "消息临时ID无效"},
        {R"({"text":"hi","createdAt":1,"senderName":"a\u007f"})", "消息临时ID无效"},
        {R"({"text":"hi","createdAt":1,"senderName":null})", "消息临时ID无效"},
        // Replies
        {reply(R"({"v":1,"messageId":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8"})"), ""},
        {reply(R"({"v":1,"messageId":"6ba7b810-9dad-81d1-b0b4-00c04fd430c8"})"), ""},
        {reply(R"(null)"), "引用消息格式无效"},
        {reply(R"({"v":1.0,"messageId":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"})"),
         "引用消息格式无效"},
        {reply(R"({"v":1,"messageId":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","x":1})"),
         "引用消息格式无效"},
        {reply(R"({"v":1,"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"})"), "引用消息格式无效"},
        {reply(R"({"v":1,"messageId":"6ba7b810-9dad-91d1-80b4-00c04fd430c8"})"),
         "引用消息格式无效"},
        {reply(R"({"v":1,"messageId":"6ba7b810-9dad-01d1-80b4-00c04fd430c8"})"),
         "引用消息格式无效"},
        {reply(R"({"v":1,"messageId":"6ba7b810-9dad-11d1-c0b4-00c04fd430c8"})"),
         "引用消息格式无效"},
        {reply(R"({"v":1,"messageId":"6ba7b8109dad11d180b400c04fd430c8"})"), "引用消息格式无效"},
        {reaction(
             R"("action":"remove","replyTo":{"v":1,"messageId":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"})"),
         "引用消息格式无效"},
        // Voice
        {R"({"type":"voice","createdAt":1,"senderName":"A","voice":)" + kVoice + "}", ""},
        {R"({"type":"voice","createdAt":1,"senderName":"A","voice":)" + kVoice +
             R"(,"replyTo":{"v":1,"messageId":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"}})",
         ""},
        {R"({"type":"voice","createdAt":1,"voice":)" + kVoice + "}", "语音消息格式无效"},
        {R"({"type":"voice","createdAt":1,"senderName":"","voice":)" + kVoice + "}",
         "语音消息格式无效"},
        {R"({"type":"voice","createdAt":1,"senderName":"A","text":"","voice":)" + kVoice + "}",
         "语音消息格式无效"},
        {R"({"type":"voice","createdAt":1,"senderName":"A","voice":[]})", "语音消息格式无效"},
        {R"({"type":"voice","createdAt":1,"senderName":"A","voice":{"v":1}})", "语音附件描述无效"},
        // Unknown types
        {R"({"type":"sticker","createdAt":1})", "此版本不支持该消息类型，请升级客户端"},
        {R"({"type":5,"createdAt":1})", "此版本不支持该消息类型，请升级客户端"},
        // Reactions
        {reaction(R"("action":"set","emoji":"👍")"), ""},
        {reaction(R"("action":"set","emoji":"❤️")"), ""},
        {reaction(R"("action":"set","emoji":"❤")"), "表情事件无效"},  // without U+FE0F
        {reaction(R"("action":"set","emoji":"🦄")"), "表情事件无效"},
        {reaction(R"("action":"set")"), "表情事件无效"},
        {reaction(R"("action":"remove")"), ""},
        {reaction(R"("action":"remove","emoji":null)"), ""},
        {reaction(R"("action":"remove","emoji":"👍")"), "表情事件无效"},
        {reaction(R"("action":"toggle")"), "表情事件无效"},
        {reaction(R"("action":"set","emoji":"👍","senderName":"A")"), "表情事件无效"},
        {R"({"type":"reaction","createdAt":1,"targetMessageId":")" + id128 +
             R"(","counter":9007199254740991,"action":"remove"})",
         ""},
        {R"({"type":"reaction","createdAt":1,"targetMessageId":")" + id128 +
             R"(a","counter":1,"action":"remove"})",
         "表情事件无效"},
        {R"({"type":"reaction","createdAt":1,"targetMessageId":"a b","counter":1,"action":"remove"})",
         "表情事件无效"},
        {R"({"type":"reaction","createdAt":1,"targetMessageId":"","counter":1,"action":"remove"})",
         "表情事件无效"},
        {R"({"type":"reaction","createdAt":1,"targetMessageId":"m","counter":0,"action":"remove"})",
         "表情事件无效"},
        {R"({"type":"reaction","createdAt":1,"targetMessageId":"m","counter":2.0,"action":"remove"})",
         "表情事件无效"},
        {R"({"type":"reaction","createdAt":1,"targetMessageId":"m","counter":9007199254740992,"action":"remove"})",
         "表情事件无效"},
        // Extended reactions
        {reaction(R"("action":"remove","reactionV2":{"v":1,"emoji":"🦄"})"), ""},
        {reaction(R"("action":"remove","reactionV2":{"v":2,"anything":[1,{"a":"b"}]})"), ""},
        {reaction(R"("action":"remove","reactionV2":)" + fitV2), ""},
        {reaction(R"("action":"remove","reactionV2":)" + wideV2), "扩展表情事件无效"},
        {reaction(R"("action":"set","emoji":"👍","reactionV2":{"v":1,"emoji":"🦄"})"),
         "扩展表情事件无效"},
        {reaction(R"("action":"remove","reactionV2":{"v":1,"emoji":"🦄","x":1})"),
         "扩展表情事件无效"},
        {reaction(R"("action":"remove","reactionV2":{"v":1,"emoji":""})"), "扩展表情事件无效"},
        {reaction(R"("action":"remove","reactionV2":{"v":1,"emoji":)" + emoji129 + "}"),
         "扩展表情事件无效"},
        {reaction(R"("action":"remove","reactionV2":{"v":0,"emoji":"🦄"})"), "扩展表情事件无效"},
        {reaction(R"("action":"remove","reactionV2":{"v":"1","emoji":"🦄"})"),
         "扩展表情事件无效"},
        {reaction(R"("action":"remove","reactionV2":{"v":1.0,"emoji":"🦄"})"),
         "扩展表情事件无效"},
        {reaction(R"("action":"remove","reactionV2":null)"), "扩展表情事件无效"},
        // Read receipts
        {receipt(idList(64)), ""},
        {receipt(idList(65)), "已读回执格式无效"},
        {receipt(R"("a","b","a")"), "已读回执格式无效"},
        {receipt(""), "已读回执格式无效"},
        {receipt(R"("a b")"), "已读回执格式无效"},
        {receipt(R"(7)"), "已读回执格式无效"},
        {receipt(R"("a")", R"(,"extra":1)"), "已读回执格式无效"},
        {R"({"type":"reaction","createdAt":1,"targetMessageId":"m","action":"set","counter":1,"readReceiptV1":{"v":1,"messageIds":["a"]}})",
         "已读回执格式无效"},
        {R"({"type":"reaction","createdAt":1,"targetMessageId":"m","action":"remove","counter":2,"readReceiptV1":{"v":1,"messageIds":["a"]}})",
         "已读回执格式无效"},
        {R"({"type":"reaction","createdAt":1,"targetMessageId":"m","action":"remove","counter":1,"readReceiptV1":{"v":2,"messageIds":["a"]}})",
         "已读回执格式无效"},
        {R"({"type":"reaction","createdAt":1,"targetMessageId":"m","action":"remove","counter":1,"readReceiptV1":{"v":1,"messageIds":["a"],"x":1}})",
         "已读回执格式无效"},
        {R"({"text":"hi","createdAt":1,"targetMessageId":"m","action":"remove","readReceiptV1":{"v":1,"messageIds":["a"]}})",
         "已读回执格式无效"},
        // The receipt's "v" is the integer 1; its "counter" equals 1, so 1.0 passes the receipt
        // checks and then fails the reaction's, where the counter is an integer.
        {R"({"type":"reaction","createdAt":1,"targetMessageId":"m","action":"remove","counter":1,"readReceiptV1":{"v":1.0,"messageIds":["a"]}})",
         "已读回执格式无效"},
        {R"({"type":"reaction","createdAt":1,"targetMessageId":"m","action":"remove","counter":1.0,"readReceiptV1":{"v":1,"messageIds":["a"]}})",
         "表情事件无效"},
        // Six keys, but the reaction checks still apply.
        {R"({"type":"reaction","createdAt":1,"targetMessageId":"a b","action":"remove","counter":1,"readReceiptV1":{"v":1,"messageIds":["a"]}})",
         "表情事件无效"},
        // The receipt is checked before the reply.
        {receipt("", R"(,"replyTo":null)"), "已读回执格式无效"},
    };
    for (const auto& c : cases) {
        // Cut short because some payloads hold more than 4000 bytes of filler; the start is enough
        // to recognise the case.
        SCOPED_TRACE(c.payload.substr(0, 200));
        // Parsing stays outside failureOf, so a typing mistake in a payload ends the test with a
        // parse error and cannot pass for a refusal by the validator.
        Json payload = parseJson(c.payload);
        EXPECT_EQ(failureOf([&] { CryptoService::validatePayload(payload); }), c.failure);
    }
    // Text from outside cannot nest this deep, but a value built here can: refused before it is
    // written out.
    Json deep = Json::array();
    // Every round wraps the previous value in one more array: [] becomes [[]], and after 300
    // rounds there are 301 levels. Moving instead of copying keeps a round from duplicating the
    // whole nest built so far.
    for (int i = 0; i < 300; ++i) {
        Json outer = Json::array();
        outer.push_back(std::move(deep));
        deep = std::move(outer);
    }
    // Version 2 is used because it admits unknown members, as the table shows. With version 1 the
    // additional "x" would itself be a reason for refusal, whatever it held.
    Json deepV2 = parseJson(reaction(R"("action":"remove","reactionV2":{"v":2})"));
    deepV2["reactionV2"]["x"] = std::move(deep);
    EXPECT_EQ(failureOf([&] { CryptoService::validatePayload(deepV2); }), "扩展表情事件无效");
    // A text that is not UTF-8 cannot be measured as JSON text: refused, not thrown through.
    Json badUtf8 = parseJson(reaction(R"("action":"remove","reactionV2":{"v":2})"));
    // These two bytes are an overlong form that UTF-8 forbids. The parser would reject them in a
    // text, so they are assigned after parsing; the library's writer then throws on them by
    // default, and the validator has to turn that into its own failure.
    badUtf8["reactionV2"]["x"] = std::string("\xC0\xAF");
    EXPECT_EQ(failureOf([&] { CryptoService::validatePayload(badUtf8); }), "扩展表情事件无效");
}

// Reads the valid attachment, checks that writing it gives back the same JSON, then changes one
// member at a time. Whatever is wrong, the failure text is the same, so the trace naming key and
// value is what identifies a failing case.
TEST(VoiceAttachment, ReadsWritesAndRefuses) {
    Json valid = parseJson(kVoice);
    VoiceAttachment a = VoiceAttachment::fromJson(valid);
    EXPECT_EQ(a.mediaId, "0e6f5a4b-3c2d-4e1f-9a8b-7c6d5e4f3a2b");
    EXPECT_EQ(a.byteLength, 17);
    EXPECT_EQ(a.durationMs, 30000);
    EXPECT_EQ(a.toJson(), valid);  // same keys in the same order
    EXPECT_EQ(VoiceAttachment::fromJson(a.toJson()), a);

    // The replacement is a Json value so that a case can change the type of a member as well as
    // its content, as with the string "17" or null.
    struct Case {
        const char* key;
        Json value;
        bool ok;
    };
    // This reader is more lenient than the checks on replies and receipts: here a "v" of 1.0 and
    // an unknown member are accepted, there both are refused. The accepted ranges are 1 to 30000
    // for durationMs and 17 to 1048576 for byteLength.
    const Case cases[] = {
        {"durationMs", 30001, false},
        {"durationMs", 0, false},
        {"durationMs", 1, true},
        {"durationMs", 1.0, false},
        {"byteLength", 16, false},
        {"byteLength", 1048576, true},
        {"byteLength", 1048577, false},
        {"byteLength", "17", false},
        {"mediaId", "6ba7b810-9dad-11d1-80b4-00c04fd430c8", false},  // version 1
        {"mediaId", "0E6F5A4B-3C2D-4E1F-9A8B-7C6D5E4F3A2B", true},
        {"mediaId", nullptr, false},
        {"v", 2, false},
        {"v", 1.0, true},  // compared by value
        {"v", "1", false},
        {"format", "wav", false},
        {"key", b64(Bytes(31, 1)), false},
        {"key", "!!!", false},  // not base64url: the same single text
        {"nonce", b64(Bytes(16, 1)), false},
        {"sha256", nullptr, false},
        {"extra", "ignored", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value.dump());
        // A fresh copy per case keeps one change from carrying over into the next.
        Json map = valid;
        // Assignment by key replaces an existing member and adds a missing one, which is how
        // "extra" gets in.
        map[c.key] = c.value;
        EXPECT_EQ(failureOf([&] { VoiceAttachment::fromJson(map); }),
                  c.ok ? "" : "语音附件描述无效");
    }
    Json missing = valid;
    // Absence is a separate case from null, since the table can replace or add a member but not
    // remove one.
    missing.erase("durationMs");
    EXPECT_EQ(failureOf([&] { VoiceAttachment::fromJson(missing); }), "语音附件描述无效");
    EXPECT_EQ(failureOf([] { VoiceAttachment::fromJson(Json::array()); }), "语音附件描述无效");
}

TEST(QuickReactions, SixEmojiInOrder) {
    // Written as code points so the comparison does not depend on how an editor shows or stores
    // the emoji. The heart is the one entry of two code points: U+2764 followed by U+FE0F.
    const std::u32string expected[] = {U"\U0001F44D", U"\u2764\uFE0F", U"\U0001F602",
                                       U"\U0001F62E", U"\U0001F622",   U"\U0001F64F"};
    // This must stop the test when it fails, because the loop below indexes six entries and would
    // read past the end of a shorter list.
    ASSERT_EQ(quickReactionEmojis.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(utf8ToCodePoints(quickReactionEmojis[i]), expected[i]);
        EXPECT_EQ(quickReactionIndex(quickReactionEmojis[i]), i);
    }
    // Lookup needs the exact sequence: the heart without U+FE0F is not found, and neither is a
    // different heart that does carry it.
    EXPECT_FALSE(quickReactionIndex("\u2764"));
    EXPECT_FALSE(quickReactionIndex("\u2665\uFE0F"));
}

TEST(Uuid, VersionFourFromRandomBytes) {
    // With all bits clear, what remains is what uuidV4 sets itself: byte 6 becomes 0x40 and byte 8
    // becomes 0x80. With all bits set, the next line shows what it clears: 0xFF becomes 0x4F in
    // byte 6 and 0xBF in byte 8. Other bits pass through unchanged.
    EXPECT_EQ(uuidV4(Bytes(16, 0)), "00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(uuidV4(Bytes(16, 0xFF)), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    // Bytes as they are, without the version and variant bits.
    Bytes counting(16);
    // Multiplying by 17 repeats a hex digit, so byte 1 is 0x11 and byte 15 is 0xFF, the largest
    // value that fits. A byte written in the wrong place is then visible in the text.
    for (int i = 0; i < 16; ++i) counting[i] = static_cast<std::uint8_t>(i * 17);
    EXPECT_EQ(uuidText(counting), "00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_THROW(uuidText(Bytes(15, 0)), std::invalid_argument);
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string id = uuidV4();
        // The two numbers are the lowest and highest version accepted, both included, so 4, 4
        // admits version 4 alone.
        EXPECT_TRUE(isUuidText(id, 4, 4)) << id;
        seen.insert(id);
    }
    // The set drops duplicates, so a size of 50 means that no two of the generated ids were equal.
    EXPECT_EQ(seen.size(), 50u);

    EXPECT_TRUE(isUuidText("6BA7B810-9DAD-11D1-80B4-00C04FD430C8", 1, 8));
    EXPECT_FALSE(isUuidText("6ba7b810-9dad-11d1-80b4-00c04fd430c8", 4, 4));
    // The version digit 4 is in range here, so the refusal comes from the 7 that opens the fourth
    // group, where 8, 9, a or b belongs.
    EXPECT_FALSE(isUuidText("6ba7b810-9dad-41d1-70b4-00c04fd430c8", 1, 8));  // variant
    EXPECT_FALSE(isUuidText("6ba7b810-9dad-41d1-80b4-00c04fd430c", 1, 8));   // 35 characters
    EXPECT_FALSE(isUuidText("6ba7b810-9dad-41d1-80b4-00c04fd430cg", 1, 8));  // not hex
    // The underscore keeps the length at 36, so this fails only if the separators themselves are
    // checked.
    EXPECT_FALSE(isUuidText("6ba7b810_9dad-41d1-80b4-00c04fd430c8", 1, 8));
}
