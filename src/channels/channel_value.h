// ChannelValue: one value carried by a named channel, copied between app and host.
//
//     ChannelValue args = ChannelMap{{"token", "A1b2..."}, {"count", 3}, {"sound", true}};
//     if (const ChannelValue* count = args.asMap().find("count"); count && count->isInt()) ...
//
// The kinds are null, bool, 64-bit integer, double, UTF-8 string, byte data, list and map with
// string keys. They never convert into one another: 1 is not true, 1.0 is not an integer and a
// string is not byte data. `as...()` of the wrong kind throws std::bad_variant_access. Maps keep
// their insertion order (the codec writes entries in that order); equality of maps ignores order.
// Two doubles are equal when their bits are.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/core/bytes.h"

namespace lumavine {

class ChannelValue;
struct ChannelMapEntry;
using ChannelList = std::vector<ChannelValue>;

enum class ChannelType { Null, Bool, Int, Double, String, Bytes, List, Map };

class ChannelMap {
public:
    // (Special members are defined below, once ChannelMapEntry is complete.)
    ChannelMap();
    ChannelMap(const ChannelMap& other);
    ChannelMap(ChannelMap&& other) noexcept;
    ChannelMap& operator=(const ChannelMap& other);
    ChannelMap& operator=(ChannelMap&& other) noexcept;
    ~ChannelMap();
    // Later entries with the same key replace earlier ones.
    ChannelMap(std::initializer_list<ChannelMapEntry> entries);
    // Keeps the order; throws std::invalid_argument when a key repeats.
    static ChannelMap fromEntries(std::vector<ChannelMapEntry> entries);

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    const ChannelValue* find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // Adds an entry; false (and no change) when the key is present.
    bool insert(std::string key, ChannelValue value);
    // Adds or replaces an entry.
    void set(std::string key, ChannelValue value);
    // Zero-fills every key and value (secureWipe below); the entries stay.
    void wipe() noexcept;

    std::vector<ChannelMapEntry>::const_iterator begin() const;
    std::vector<ChannelMapEntry>::const_iterator end() const;

    bool operator==(const ChannelMap& other) const;

private:
    std::vector<ChannelMapEntry> entries_;
};

class ChannelValue {
public:
    ChannelValue() = default;
    ChannelValue(std::nullptr_t) {}
    ChannelValue(bool value) : value_(value) {}
    template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>) ChannelValue(I value)
        : value_(toInt64(value)) {}
    ChannelValue(double value) : value_(value) {}
    ChannelValue(std::string value) : value_(std::move(value)) {}
    ChannelValue(std::string_view value) : value_(std::string(value)) {}
    ChannelValue(const char* value) : value_(std::string(value)) {}
    ChannelValue(Bytes value) : value_(std::move(value)) {}
    ChannelValue(ChannelList value) : value_(std::move(value)) {}
    ChannelValue(ChannelMap value) : value_(std::move(value)) {}
    ChannelValue(const void*) = delete;  // no pointer may turn into a bool

    ChannelType type() const { return static_cast<ChannelType>(value_.index()); }
    bool isNull() const { return type() == ChannelType::Null; }
    bool isBool() const { return type() == ChannelType::Bool; }
    bool isInt() const { return type() == ChannelType::Int; }
    bool isDouble() const { return type() == ChannelType::Double; }
    bool isString() const { return type() == ChannelType::String; }
    bool isBytes() const { return type() == ChannelType::Bytes; }
    bool isList() const { return type() == ChannelType::List; }
    bool isMap() const { return type() == ChannelType::Map; }

    bool asBool() const { return std::get<bool>(value_); }
    std::int64_t asInt() const { return std::get<std::int64_t>(value_); }
    double asDouble() const { return std::get<double>(value_); }
    const std::string& asString() const { return std::get<std::string>(value_); }
    std::string& asString() { return std::get<std::string>(value_); }
    const Bytes& asBytes() const { return std::get<Bytes>(value_); }
    Bytes& asBytes() { return std::get<Bytes>(value_); }
    const ChannelList& asList() const { return std::get<ChannelList>(value_); }
    ChannelList& asList() { return std::get<ChannelList>(value_); }
    const ChannelMap& asMap() const { return std::get<ChannelMap>(value_); }
    ChannelMap& asMap() { return std::get<ChannelMap>(value_); }

    bool operator==(const ChannelValue& other) const;

    // A short readable form for logs and test output (strings and bytes abbreviated).
    std::string debugString() const;

private:
    friend void secureWipe(ChannelValue& value) noexcept;

    template <typename I>
    static std::int64_t toInt64(I value) {
        if (!std::in_range<std::int64_t>(value)) throw std::out_of_range("integer beyond 64 bits");
        return static_cast<std::int64_t>(value);
    }

    std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes, ChannelList,
                 ChannelMap>
        value_;
};

struct ChannelMapEntry {
    std::string key;
    ChannelValue value;
};

inline ChannelMap::ChannelMap() = default;
inline ChannelMap::ChannelMap(const ChannelMap& other) = default;
inline ChannelMap::ChannelMap(ChannelMap&& other) noexcept = default;
inline ChannelMap& ChannelMap::operator=(const ChannelMap& other) = default;
inline ChannelMap& ChannelMap::operator=(ChannelMap&& other) noexcept = default;
inline ChannelMap::~ChannelMap() = default;
inline std::size_t ChannelMap::size() const {
    return entries_.size();
}

// Zero-fills the texts and byte data in `value`, in lists and maps too, before it is dropped; the
// shape stays. For values that carried a secret.
void secureWipe(ChannelValue& value) noexcept;

std::ostream& operator<<(std::ostream& out, const ChannelValue& value);
const char* channelTypeName(ChannelType type);

}  // namespace lumavine
