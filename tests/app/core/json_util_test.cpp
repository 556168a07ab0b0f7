// The one reader of JSON text from outside: exactly one value, no NUL byte, bounded nesting; and
// the two readings of a required number.
#include <gtest/gtest.h>

#include <string>

#include "app/core/json_util.h"

using namespace lumavine;

namespace {

std::string nested(int depth, const std::string& open, const std::string& close) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += "1";
    for (int i = 0; i < depth; ++i) text += close;
    return text;
}

}  // namespace

TEST(ParseJson, OneValueAndNothingAfterIt) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"{}", true},
        {" {\"a\":[1,\"x\"]} \r\n\t", true},
        {"{}\0"s, false},
        {"{}\0junk"s, false},
        {"1\0"s, false},
        {"\"a\"\0\"b\""s, false},
        {"{\"a\":\"\0\"}"s, false},
        {"\0{}"s, false},
        {"{} x", false},
        {"{}{}", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        if (c.accepted) {
            EXPECT_NO_THROW(parseJson(c.text));
        } else {
            EXPECT_THROW(parseJson(c.text), nlohmann::json::parse_error);
        }
    }
}

// The library refuses a number beyond a double with its own out_of_range; callers that catch
// parse_error must see that failure too.
TEST(ParseJson, NumberBeyondADoubleIsAParseError) {
    struct Case {
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        {"1e400", false},
        {R"({"groupId":"g","lastSeq":-2e+361})", false},
        {R"({"groups":[{"createdAt":1e309}]})", false},
        {"1.7976931348623157e308", true},
        {"-1e308", true},
        {"1e-400", true},
        {"18446744073709551616", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.accepted) {
            EXPECT_TRUE(parseJson(c.text).is_number());
        } else {
            EXPECT_THROW(parseJson(c.text), nlohmann::json::parse_error);
        }
    }
}

TEST(ParseJson, NestingIsBounded) {
    const std::string arrays = nested(kMaxJsonDepth, "[", "]");
    EXPECT_EQ(parseJson(arrays).dump().size(), arrays.size());
    EXPECT_NO_THROW(parseJson(nested(kMaxJsonDepth, "{\"a\":", "}")));
    EXPECT_NO_THROW(parseJson(nested(kMaxJsonDepth / 2, "{\"a\":[", "]}")));
    EXPECT_THROW(parseJson(nested(kMaxJsonDepth + 1, "[", "]")), nlohmann::json::parse_error);
    EXPECT_THROW(parseJson(nested(kMaxJsonDepth + 1, "{\"a\":", "}")), nlohmann::json::parse_error);
    // Deep enough that copying the parsed value would exhaust the stack.
    EXPECT_THROW(parseJson(nested(100000, "[", "]")), nlohmann::json::parse_error);

    // Brackets inside strings, escaped quotes included, are text, not nesting.
    const std::string brackets(1000, '[');
    EXPECT_EQ(parseJson("[\"" + brackets + "\"]")[0], brackets);
    EXPECT_EQ(parseJson(R"(["\"[[[", "\\", {"k[":"]]]"}])").size(), 3u);
    // An escaped quote does not end the string, so the brackets after it are still text.
    EXPECT_EQ(parseJson("[\"\\\"" + brackets + "\\\"\"]")[0], "\"" + brackets + "\"");
}

// Long texts read their long plain strings as slices; the value is the library's own reading of
// the text, and what the library refuses stays refused.
TEST(ParseJson, LongTextsReadAsTheLibraryReadsThem) {
    const std::string clip(1398102, 'Q');
    const std::string other(70000, 'z');
    const std::string valid[] = {
        R"({"v":1,"ciphertext":")" + clip + R"(","sha256":"abc"})",
        "{ \"ciphertext\" :\n\t\"" + clip + "\" \r, \"v\" : [1, \"" + other + "\"] }",
        "[\"" + other + "\",\"" + clip + "\",{\"" + other + "\":\"" + other + "\"}]",
        // Escapes and other characters keep a string with the library.
        "[\"" + other + "\\n\",\"" + other + "\u00e9\"]",
        "[\"" + other + "\xc3\xa9\"]",
        // Strings that look like the marks are read as they are.
        "[\"lifted-0\",\"" + other + "\"]",
    };
    for (const std::string& text : valid) {
        SCOPED_TRACE(text.substr(0, 40));
        const Json value = parseJson(text);
        EXPECT_EQ(value, Json::parse(text));
        // Written back, long strings and all, as the library writes it.
        EXPECT_EQ(compactJson(value), value.dump());
        Json object = {{"a", value}, {"b", clip}, {"c", other + "\""}, {"d", 1.5}};
        EXPECT_EQ(compactJson(object), object.dump());
    }
    const std::string invalid[] = {
        "[\"" + other + "\":1]",    // a string followed by ":" where no key belongs
        "{\"" + other + "\"}",      // a key without a value
        "[\"" + other,              // unterminated
        "[\"" + other + "\"",       // unclosed array
        "[\"" + other + "\"] []",   // a second value
        "[\"" + other + "\x01\"]",  // a control character
        std::string("[\"") + other + std::string(1, '\0') + "\"]",  // a NUL byte
    };
    for (const std::string& text : invalid) {
        SCOPED_TRACE(text.substr(0, 40));
        EXPECT_THROW(parseJson(text), nlohmann::json::parse_error);
    }
}

TEST(NumberIs, ByValueOrAsInteger) {
    struct Case {
        const char* text;
        std::int64_t n;
        bool byValue;
        bool asInteger;
    };
    const Case cases[] = {
        {"1", 1, true, true},
        {"1.0", 1, true, false},
        {"1e0", 1, true, false},
        {"10.0", 10, true, false},
        {"1.5", 1, false, false},
        {"2", 1, false, false},
        {"-0.0", 0, true, false},
        {"9007199254740991", 9007199254740991LL, true, true},
        {"9007199254740992.0", 9007199254740991LL, false, false},
        {"9007199254740992.0", 9007199254740993LL, false, false},
        {"18446744073709551615", -1, false, false},
        {"\"1\"", 1, false, false},
        {"true", 1, false, false},
        {"null", 0, false, false},
        {"[1]", 1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Json value = parseJson(c.text);
        EXPECT_EQ(numberIs(&value, c.n, NumberReading::value), c.byValue);
        EXPECT_EQ(numberIs(&value, c.n, NumberReading::integer), c.asInteger);
    }
    EXPECT_FALSE(numberIs(nullptr, 1, NumberReading::value));
    EXPECT_FALSE(numberIs(nullptr, 1, NumberReading::integer));
}
