/*
 * Pins the byte format of the message codec, and of the method codec that wraps calls and replies
 * in it, against bytes written out as hex. Golden values are encoded, compared, decoded again and
 * compared in value and type, so both directions are held to the same bytes. Corrupt input must
 * end in CodecException, even where a declared size is far beyond the data. The codecs are called
 * directly, with no channel or event loop between.
 */
#include "channels/standard_message_codec.h"
#include "channels/standard_method_codec.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lumavine {
namespace {

// "03 ff ff" style hex (spaces ignored) to bytes.
Bytes hex(std::string_view text) {
    Bytes out;
    // Holds the first digit of a pair, or -1 between pairs: for "3f", 3 waits here and f completes
    // it as 3 x 16 + 15 = 63. The text needs an even number of hex digits, because a single digit
    // at the end is not written.
    int high = -1;
    for (char c : text) {
        if (c == ' ') continue;
        int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string repeated(std::size_t n) {
    return std::string(n, 'x');
}

// One row serves both directions: value must encode to bytes, and bytes must decode to value.
struct Golden {
    const char* name;
    ChannelValue value;
    Bytes bytes;
};

TEST(StandardMessageCodec, GoldenBytes) {
    const Bytes x = hex("78");
    auto xs = [&](std::size_t n) { return Bytes(n, x[0]); };
    // Integers that fit 32 bits take tag 03 and four bytes, larger ones tag 04 and eight, lowest
    // byte first. A double's bytes start at a multiple of eight from the start of the message: in
    // {"a", 2.0} tag 06 is at offset 5, so two zeros fill offsets 6 and 7. Sizes up to 253 take
    // one byte, 254 to 65535 take fe and two bytes, and 65536 takes ff and four.
    const std::vector<Golden> cases = {
        {"null", {}, hex("00")},
        {"true", true, hex("01")},
        {"false", false, hex("02")},
        {"zero", 0, hex("03 00000000")},
        {"minus one", -1, hex("03 ffffffff")},
        {"int32 max", 2147483647, hex("03 ffffff7f")},
        {"int32 min", -2147483648LL, hex("03 00000080")},
        {"int32 max + 1", 2147483648LL, hex("04 0000008000000000")},
        {"int32 min - 1", -2147483649LL, hex("04 ffffff7fffffffff")},
        {"int64 max", std::numeric_limits<std::int64_t>::max(), hex("04 ffffffffffffff7f")},
        {"int64 min", std::numeric_limits<std::int64_t>::min(), hex("04 0000000000000080")},
        {"2^53 - 1", 9007199254740991LL, hex("04 ffffffffffff1f00")},
        {"double aligned after tag", 1.0, hex("06 00000000000000 000000000000f03f")},
        {"negative zero", -0.0, hex("06 00000000000000 0000000000000080")},
        {"double in list", ChannelList{1.5}, hex("0c 01 06 0000000000 000000000000f83f")},
        {"double after string", ChannelList{"a", 2.0},
         hex("0c 02 07 01 61 06 0000 0000000000000040")},
        {"double needs no padding", ChannelList{1, 2.0},
         hex("0c 02 03 01000000 06 0000000000000040")},
        {"empty string", "", hex("07 00")},
        {"two-byte UTF-8", "é", hex("07 02 c3a9")},
        {"three-byte UTF-8", "密钥", hex("07 06 e5af86 e992a5")},
        {"four-byte UTF-8", "😀", hex("07 04 f09f9880")},
        {"bytes", Bytes{1, 2, 3}, hex("08 03 010203")},
        {"size 253", repeated(253), concat(hex("07 fd"), xs(253))},
        {"size 254", repeated(254), concat(hex("07 fe fe00"), xs(254))},
        {"size 65535", repeated(65535), concat(hex("07 fe ffff"), xs(65535))},
        {"size 65536", repeated(65536), concat(hex("07 ff 00000100"), xs(65536))},
        {"list of 254", ChannelList(254), concat(hex("0c fe fe00"), Bytes(254, 0))},
        {"empty list", ChannelList{}, hex("0c 00")},
        {"empty map", ChannelMap{}, hex("0d 00")},
        {"map in insertion order", ChannelMap{{"b", 1}, {"a", true}},
         hex("0d 02 0701 62 03 01000000 0701 61 01")},
        {"nested", ChannelMap{{"x", ChannelList{nullptr, false}}},
         hex("0d 01 0701 78 0c 02 00 02")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StandardMessageCodec::encode(c.value), c.bytes);
        ChannelValue back = StandardMessageCodec::decode(c.bytes);
        EXPECT_EQ(back, c.value);
        // The kind is compared too, since an integer, a bool and a double must each come back as
        // what they were.
        EXPECT_EQ(back.type(), c.value.type());
    }
}

TEST(StandardMessageCodec, KindsNeverConvert) {
    EXPECT_NE(ChannelValue(1), ChannelValue(true));
    EXPECT_NE(ChannelValue(1.0), ChannelValue(1));
    EXPECT_NE(ChannelValue("ab"), ChannelValue(Bytes{'a', 'b'}));
    EXPECT_TRUE(StandardMessageCodec::decode(hex("03 01000000")).isInt());
    EXPECT_TRUE(StandardMessageCodec::decode(hex("01")).isBool());
    EXPECT_TRUE(StandardMessageCodec::decode(hex("06 00000000000000 000000000000f03f")).isDouble());
    // The bytes are valid and the caller asks for the wrong kind, so the variant's own exception
    // comes out instead of CodecException.
    EXPECT_THROW(StandardMessageCodec::decode(hex("01")).asInt(), std::bad_variant_access);
    // Padding before a double is skipped whatever it holds.
    EXPECT_EQ(StandardMessageCodec::decode(hex("06 01020304050607 000000000000f03f")), 1.0);
    // Map equality ignores order.
    EXPECT_EQ(ChannelValue(ChannelMap{{"a", 1}, {"b", 2}}),
              ChannelValue(ChannelMap{{"b", 2}, {"a", 1}}));
}

// Wraps a null in depth lists of one element: depth 2 gives 0c 01 0c 01 00. The bytes stay well
// formed as the depth grows, so one level over kMaxDepth tests the depth limit itself.
Bytes nestedLists(std::size_t depth) {
    Bytes out;
    for (std::size_t i = 0; i < depth; ++i) out.insert(out.end(), {0x0c, 0x01});
    out.push_back(0x00);
    return out;
}

TEST(StandardMessageCodec, RefusesCorruptInputWithoutCrashing) {
    struct Corrupt {
        const char* name;
        Bytes bytes;
    };
    // The rows with huge sizes carry only a few bytes of data. Believing a count of ff ffffffff
    // would mean making room for over four billion entries, so a count has to be held against the
    // bytes that remain.
    const std::vector<Corrupt> cases = {
        {"empty", {}},
        {"int32 truncated", hex("03 000000")},
        {"int64 truncated", hex("04 00000000000000")},
        {"double padding truncated", hex("06 000000")},
        {"double truncated", hex("06 00000000000000 0000")},
        {"size missing", hex("07")},
        {"two-byte size truncated", hex("07 fe 00")},
        {"four-byte size truncated", hex("07 ff 000000")},
        {"string shorter than its size", hex("07 05 6162")},
        {"string size 4 GiB", hex("07 ff ffffffff")},
        {"bytes size 2 GiB", hex("08 ff ffffff7f 00")},
        {"list count beyond the data", hex("0c ff ffffffff 00 00")},
        {"map count beyond the data", hex("0d ff ffffff00 00 00")},
        {"map value missing", hex("0d 01 0701 61")},
        {"duplicate map key", hex("0d 02 0701 61 00 0701 61 01")},
        {"integer map key", hex("0d 01 03 01000000 00")},
        {"null map key", hex("0d 01 00 00")},
        {"big-integer tag", hex("05 01 31")},
        {"int32 array tag", hex("09 00")},
        {"int64 array tag", hex("0a 00")},
        {"double array tag", hex("0b 00")},
        {"float32 array tag", hex("0e 00")},
        {"tag 15", hex("0f")},
        {"tag 255", hex("ff")},
        {"invalid UTF-8 byte", hex("07 01 ff")},
        {"overlong UTF-8", hex("07 02 c080")},
        {"UTF-16 surrogate", hex("07 03 eda080")},
        {"beyond U+10FFFF", hex("07 04 f4908080")},
        {"cut UTF-8 sequence", hex("07 01 c3")},
        {"trailing byte", hex("00 00")},
        {"nested too deeply", nestedLists(StandardMessageCodec::kMaxDepth + 1)},
        {"too many values", concat(hex("0c ff 40420f00"), Bytes(1'000'000, 0))},
        {"message too large", Bytes(StandardMessageCodec::kMaxMessageBytes + 1, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(StandardMessageCodec::decode(c.bytes), CodecException);
    }
    // The limits themselves are accepted.
    EXPECT_NO_THROW(StandardMessageCodec::decode(nestedLists(StandardMessageCodec::kMaxDepth)));
    // 3f420f00 is 999999, lowest byte first. With the list itself that makes 1000000 values, which
    // pass; the refused row with 40420f00 holds one more.
    EXPECT_NO_THROW(StandardMessageCodec::decode(concat(hex("0c ff 3f420f00"), Bytes(999'999, 0))));
    ChannelValue deep;
    // The <= gives kMaxDepth + 1 nested lists, one more than decoding accepts, so encoding is held
    // to the same limit.
    for (std::size_t i = 0; i <= StandardMessageCodec::kMaxDepth; ++i) deep = ChannelList{deep};
    EXPECT_THROW(StandardMessageCodec::encode(deep), CodecException);
}

TEST(StandardMethodCodec, GoldenEnvelopes) {
    // A call is the name as an encoded string followed directly by the arguments: 0a counts the
    // ten letters of readMaster and the last 00 is null.
    EXPECT_EQ(StandardMethodCodec::encodeMethodCall({"readMaster", {}}),
              hex("07 0a 726561644d6173746572 00"));
    EXPECT_EQ(StandardMethodCodec::encodeSuccessEnvelope({}), hex("00 00"));
    EXPECT_EQ(StandardMethodCodec::encodeSuccessEnvelope("k"), hex("00 0701 6b"));
    // Alignment counts from the envelope byte.
    EXPECT_EQ(StandardMethodCodec::encodeSuccessEnvelope(1.0),
              hex("00 06 000000000000 000000000000f03f"));
    // An error is 01 followed by three encoded values: code, message and details.
    EXPECT_EQ(StandardMethodCodec::encodeErrorEnvelope({"INVALID_ARGUMENTS", "x", {}}),
              hex("01 07 11 494e56414c49445f415247554d454e5453 0701 78 00"));
    // A missing message is written as null. -25300 is 0xFFFF9D2C, hence the bytes 2c 9d ff ff.
    EXPECT_EQ(StandardMethodCodec::encodeErrorEnvelope({"E", std::nullopt, -25300}),
              hex("01 0701 45 00 03 2c9dffff"));
    // Not implemented has no envelope at all, so decodeReply must read empty bytes as that answer
    // and not as a corrupt reply.
    EXPECT_TRUE(StandardMethodCodec::encodeReply(MethodReply::notImplemented()).empty());

    const std::vector<MethodReply> replies = {
        MethodReply::success(), MethodReply::success(ChannelList{"a", 2.0}),
        MethodReply::error("Unexpected security result code", "安全存储操作失败", -25293),
        MethodReply::error("E"), MethodReply::notImplemented()};
    for (const auto& reply : replies) {
        EXPECT_EQ(StandardMethodCodec::decodeReply(StandardMethodCodec::encodeReply(reply)), reply);
    }
    MethodCall call = StandardMethodCodec::decodeMethodCall(
        StandardMethodCodec::encodeMethodCall({"show", ChannelMap{{"count", 1}}}));
    EXPECT_EQ(call.method, "show");
    EXPECT_EQ(call.arguments, ChannelValue(ChannelMap{{"count", 1}}));

    // A sender may add a stack trace (string or null) after the details; it is dropped.
    EXPECT_EQ(StandardMethodCodec::decodeReply(hex("01 0701 45 00 00 0701 73")),
              MethodReply::error("E"));
    EXPECT_EQ(StandardMethodCodec::decodeReply(hex("01 0701 45 00 00 00")),
              MethodReply::error("E"));
}

TEST(StandardMethodCodec, RefusesCorruptEnvelopes) {
    // In order: an integer as the name, a name without arguments, a value left over after the
    // arguments, no bytes at all, and a name that is not valid UTF-8.
    for (const char* bytes : {"03 01000000 00", "07 01 6d", "07 01 6d 00 00", "", "07 01 ff 00"}) {
        SCOPED_TRACE(bytes);
        EXPECT_THROW(StandardMethodCodec::decodeMethodCall(hex(bytes)), CodecException);
    }
    // An envelope must open with 00 or 01. Success takes exactly one value. An error takes a
    // string code, a message that is a string or null, the details, and at most one stack trace
    // that is a string or null; the rows break these rules one at a time.
    for (const char* bytes :
         {"02 00", "00", "00 00 00", "01 03 01000000 00 00", "01 0701 45 03 00000000 00",
          "01 0701 45 00 00 03 00000000", "01 0701 45 00", "01 0701 45 00 00 00 00", "ff"}) {
        SCOPED_TRACE(bytes);
        EXPECT_THROW(StandardMethodCodec::decodeReply(hex(bytes)), CodecException);
    }
}

}  // namespace
}  // namespace lumavine
