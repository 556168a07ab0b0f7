#include "app/core/json_util.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "app/core/bytes.h"

namespace lumavine {

std::optional<std::int64_t> jsonInteger(const Json& value) {
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return {};
}

bool isIntegerIn(const Json& value, std::int64_t lo, std::int64_t hi) {
    auto v = jsonInteger(value);
    return v && *v >= lo && *v <= hi;
}

std::optional<std::int64_t> jsonTimeMs(const Json& value) {
    auto v = jsonInteger(value);
    if (v && isTimeMs(*v)) return v;
    return {};
}

std::optional<std::int64_t> lenientInteger(const Json& value) {
    if (auto i = jsonInteger(value)) return i;
    if (value.is_number_unsigned()) return std::numeric_limits<std::int64_t>::max();
    if (!value.is_number_float()) return {};
    double d = std::trunc(value.get<double>());
    if (std::isnan(d)) return 0;
    // 2^63 is exactly representable; anything at or above it clamps.
    if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

std::optional<std::int64_t> lenientTimeMs(const Json& value) {
    auto v = lenientInteger(value);
    if (v) return std::clamp<std::int64_t>(*v, 0, kMaxTimeMs);
    return {};
}

namespace {

std::string dumpStrict(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
}

// Characters that JSON writes and reads as themselves: printable ASCII other than the quote and
// the backslash.
constexpr std::array<bool, 256> kPlainCharacters = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c <= 0x7e; ++c) plain[c] = c != '"' && c != '\\';
    return plain;
}();

bool isPlainText(std::string_view text) {
    for (const char c : text) {
        if (!kPlainCharacters[static_cast<unsigned char>(c)]) return false;
    }
    return true;
}

// A long string written as it is: the library would write each of its characters unchanged, one
// at a time.
bool writesAsItIs(const Json& value) {
    const auto* text = value.get_ptr<const Json::string_t*>();
    return text != nullptr && text->size() >= 4096 && isPlainText(*text);
}

}  // namespace

std::string compactJson(const Json& value) {
    // An object with a long plain string member (a voice clip's ciphertext) is written member by
    // member, that string by copying; the text is the library's own.
    const auto* members = value.get_ptr<const Json::object_t*>();
    if (members == nullptr) return dumpStrict(value);
    std::vector<bool> asItIs;
    asItIs.reserve(members->size());
    for (const auto& member : *members) asItIs.push_back(writesAsItIs(member.second));
    if (std::find(asItIs.begin(), asItIs.end(), true) == asItIs.end()) return dumpStrict(value);
    std::string out = "{";
    std::size_t index = 0;
    for (const auto& [key, item] : *members) {
        if (index > 0) out += ',';
        out += dumpStrict(Json(key));
        out += ':';
        if (asItIs[index]) {
            out += '"';
            out += item.get_ref<const Json::string_t&>();
            out += '"';
        } else {
            out += dumpStrict(item);
        }
        ++index;
    }
    out += '}';
    return out;
}

void wipeJsonStrings(Json& value) noexcept {
    // The containers are reached through their pointers: unlike the json accessors and
    // iterators, these cannot throw.
    if (auto* text = value.get_ptr<Json::string_t*>()) {
        secureWipe(*text);
    } else if (auto* items = value.get_ptr<Json::array_t*>()) {
        for (auto& item : *items) wipeJsonStrings(item);
    } else if (auto* members = value.get_ptr<Json::object_t*>()) {
        for (auto& member : *members) wipeJsonStrings(member.second);
    }
}

namespace {

// One pass over the text before the library reads it. The library stops at a NUL byte as if the
// input ended there, so "{}\0anything" would read as {}: a NUL byte can be neither white space nor
// part of a string in JSON, so any NUL makes the text malformed. Brackets are counted outside
// strings; in well-formed JSON that count is the nesting depth, and malformed text that this count
// lets through is refused by the parser itself.
//
// With `lifted`, the pass also notes the long string values (at least kLiftStringBytes, not
// followed by ":" as a key is) made only of printable ASCII other than the backslash: each reads
// as its own characters, which the library would copy one at a time (some 20 ns each; a voice clip
// is 1.3 million of them).
constexpr std::size_t kLiftTextBytes = 65536;
constexpr std::size_t kLiftStringBytes = 4096;

struct Span {
    std::size_t begin = 0;  // the first character after the opening quote
    std::size_t end = 0;    // the closing quote
};

[[noreturn]] void nulByte(std::size_t at) {
    throw Json::parse_error::create(101, at + 1, "NUL byte in JSON text", nullptr);
}

bool followedByColon(std::string_view text, std::size_t at) {
    while (at < text.size() &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
        ++at;
    }
    return at < text.size() && text[at] == ':';
}

// The end of the string whose characters start at `at`: its closing quote, or the text's size
// when it has none. `plain` tells whether every character reads as itself.
std::size_t stringEnd(std::string_view text, std::size_t at, bool& plain) {
    plain = true;
    const std::size_t n = text.size();
    for (;;) {
        while (at < n && kPlainCharacters[static_cast<unsigned char>(text[at])]) ++at;
        if (at >= n) return n;
        const char c = text[at];
        if (c == '\0') nulByte(at);
        if (c == '"') return at;
        plain = false;
        if (c == '\\') {
            if (at + 1 < n && text[at + 1] == '\0') nulByte(at + 1);
            at += 2;
        } else {
            at += 1;
        }
    }
}

void checkBytesAndDepth(std::string_view text, std::vector<Span>* lifted = nullptr) {
    int depth = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\0') nulByte(i);
        if (c == '"') {
            bool plain = false;
            const std::size_t end = stringEnd(text, i + 1, plain);
            if (end >= text.size()) return;  // unterminated: the parser refuses it
            if (lifted && plain && end - (i + 1) >= kLiftStringBytes &&
                !followedByColon(text, end + 1)) {
                lifted->push_back({i + 1, end});
            }
            i = end + 1;
            continue;
        }
        if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) {
                throw Json::parse_error::create(101, i + 1, "JSON nested too deeply", nullptr);
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
        ++i;
    }
}

Json parseChecked(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::out_of_range& e) {
        // The library refuses a number beyond the range of a double (1e400) with out_of_range
        // rather than parse_error. For the caller it is text that cannot be read like any other.
        throw Json::parse_error::create(101, 0, e.what(), nullptr);
    }
}

// A mark no text can foresee: the lifted strings stand in the parsed text as "<mark><index>".
std::string liftMark() {
    std::random_device random;
    std::string mark = "lifted-";
    for (int i = 0; i < 4; ++i) {
        std::array<char, 9> part{};
        std::snprintf(part.data(), part.size(), "%08x", static_cast<unsigned>(random()));
        mark += part.data();
    }
    return mark + "-";
}

// Puts each lifted string back in place of its mark; counts the strings put back.
void restoreLifted(Json& value, std::string_view text, const std::vector<Span>& lifted,
                   const std::string& mark, std::size_t& restored) {
    if (auto* string = value.get_ptr<Json::string_t*>()) {
        if (!string->starts_with(mark)) return;
        std::size_t index = 0;
        const char* first = string->data() + mark.size();
        const char* last = string->data() + string->size();
        const auto [end, error] = std::from_chars(first, last, index);
        if (error != std::errc() || end != last || index >= lifted.size()) return;
        const Span span = lifted[index];
        string->assign(text.substr(span.begin, span.end - span.begin));
        restored += 1;
    } else if (auto* items = value.get_ptr<Json::array_t*>()) {
        for (auto& item : *items) restoreLifted(item, text, lifted, mark, restored);
    } else if (auto* members = value.get_ptr<Json::object_t*>()) {
        for (auto& member : *members) restoreLifted(member.second, text, lifted, mark, restored);
    }
}

}  // namespace

Json parseJson(std::string_view text) {
    if (text.size() < kLiftTextBytes) {
        checkBytesAndDepth(text);
        return parseChecked(text);
    }
    // A long text: its long plain strings are taken as slices, the rest is read by the library.
    // Putting each string back where its mark stands gives the value the library gives for the
    // text itself.
    std::vector<Span> lifted;
    checkBytesAndDepth(text, &lifted);
    if (lifted.empty()) return parseChecked(text);
    const std::string mark = liftMark();
    std::string reduced;
    std::size_t at = 0;
    for (std::size_t i = 0; i < lifted.size(); ++i) {
        reduced.append(text.substr(at, lifted[i].begin - at));
        reduced += mark;
        reduced += std::to_string(i);
        at = lifted[i].end;
    }
    reduced.append(text.substr(at));
    Json value = parseChecked(reduced);
    std::size_t restored = 0;
    restoreLifted(value, text, lifted, mark, restored);
    if (restored != lifted.size()) return parseChecked(text);
    return value;
}

bool hasExactKeys(const Json& object, std::initializer_list<std::string_view> keys) {
    if (!object.is_object() || object.size() != keys.size()) return false;
    for (std::string_view key : keys) {
        if (object.find(key) == object.end()) return false;
    }
    return true;
}

const Json* jsonField(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool numberIs(const Json* field, std::int64_t n, NumberReading reading) {
    if (field == nullptr) return false;
    if (auto i = jsonInteger(*field)) return *i == n;
    if (reading == NumberReading::integer || !field->is_number_float()) return false;
    // Exact: a fraction never equals, and no rounding of `n` to a double can make it equal.
    const double d = field->get<double>();
    return std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0 &&
           static_cast<std::int64_t>(d) == n;
}

std::optional<std::string> jsonText(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace lumavine
