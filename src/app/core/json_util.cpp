#include "app/core/json_util.h"

#include <cmath>
#include <limits>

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

std::string compactJson(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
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
void checkBytesAndDepth(std::string_view text) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\0')
            throw Json::parse_error::create(101, i + 1, "NUL byte in JSON text", nullptr);
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) {
                throw Json::parse_error::create(101, i + 1, "JSON nested too deeply", nullptr);
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

}  // namespace

Json parseJson(std::string_view text) {
    checkBytesAndDepth(text);
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::out_of_range& e) {
        // The library refuses a number beyond the range of a double (1e400) with out_of_range
        // rather than parse_error. For the caller it is text that cannot be read like any other.
        throw Json::parse_error::create(101, 0, e.what(), nullptr);
    }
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
