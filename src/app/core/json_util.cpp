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
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        secureWipe(text);
    } else if (value.is_structured()) {
        for (auto& item : value) wipeJsonStrings(item);
    }
}

Json parseJson(std::string_view text) {
    return Json::parse(text.begin(), text.end());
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

bool isNumberEqual(const Json* value, std::int64_t n) {
    return value != nullptr && value->is_number() && *value == Json(n);
}

std::optional<std::string> jsonText(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace lumavine
