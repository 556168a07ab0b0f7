// JSON conventions of every format: key order is kept (ordered_json), integers are told apart from
// numbers with a fraction (3.0 is not an integer), and lenient number reading never overflows.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumavine {

using Json = nlohmann::ordered_json;

// Largest integer that other devices and the relay may send (2^53 - 1).
inline constexpr std::int64_t kMaxSafeInteger = 9007199254740991LL;
// Largest time in milliseconds a calendar date can hold.
inline constexpr std::int64_t kMaxTimeMs = 8640000000000000LL;

// The value when it is a JSON integer (written without fraction or exponent) that fits in 64 bits.
std::optional<std::int64_t> jsonInteger(const Json& value);

// True when the value is a JSON integer in lo..hi.
bool isIntegerIn(const Json& value, std::int64_t lo, std::int64_t hi);

// True when `ms` is a time in milliseconds a date can hold: 0..kMaxTimeMs. Every time that comes
// from another device or the relay must pass it.
constexpr bool isTimeMs(std::int64_t ms) {
    return ms >= 0 && ms <= kMaxTimeMs;
}

// The value when it is a JSON integer that passes isTimeMs.
std::optional<std::int64_t> jsonTimeMs(const Json& value);

// Lenient number reading of relay and database records: any JSON number, a fraction truncated
// toward zero, clamped to the 64-bit range. Returns nothing for a value that is not a number.
std::optional<std::int64_t> lenientInteger(const Json& value);

// Lenient reading of a time in a relay record or a database row: lenientInteger, then held to
// 0..kMaxTimeMs. A time beyond the range reads as the nearer end, which compares alike with every
// time that can occur, and no later arithmetic on it can overflow.
std::optional<std::int64_t> lenientTimeMs(const Json& value);

// Compact JSON text: no white space, non-ASCII characters written as themselves.
std::string compactJson(const Json& value);

// Zero-fills every text value inside `value` (object keys stay), for JSON that held secrets.
void wipeJsonStrings(Json& value) noexcept;

// Deepest nesting of arrays and objects accepted in JSON text. The JSON library copies, dumps and
// compares documents recursively, so a deeper document from outside could exhaust the stack.
inline constexpr int kMaxJsonDepth = 64;

// Parses JSON text; throws nlohmann::json::parse_error when the text is not exactly one JSON value
// (malformed, or followed by anything but white space, a NUL byte included), when a number lies
// beyond the range of a double, or when its arrays and objects nest deeper than kMaxJsonDepth.
// Every reader of JSON from outside goes through here.
Json parseJson(std::string_view text);

// True when `object` is an object whose keys are exactly `keys` (in any order).
bool hasExactKeys(const Json& object, std::initializer_list<std::string_view> keys);

// The value of `key` in `object`; null when the key is absent or `object` is not an object.
const Json* jsonField(const Json& object, std::string_view key);

// How a rule reads a required number: `value` where the rule says a field equals N, so 1.0 equals
// 1; `integer` where it says the field is the integer N, so 1.0 is refused.
enum class NumberReading { value, integer };

// True when `field` is present and a JSON number that is `n` under `reading`.
bool numberIs(const Json* field, std::int64_t n, NumberReading reading);

// Text value of `key` in `object` when present and a string.
std::optional<std::string> jsonText(const Json& object, const char* key);

}  // namespace lumavine
