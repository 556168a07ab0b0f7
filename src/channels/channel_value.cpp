/*
 * Holds channel maps as a plain vector of entries with unique keys, in insertion order, and
 * searches them linearly. Equality ignores that order, while debug text follows it. Wiping,
 * comparing and printing walk nested lists and maps by recursion between the value and map
 * functions, so a new value type needs a branch in each of them.
 */
#include "channels/channel_value.h"

#include <bit>
#include <cstdio>
#include <unordered_set>

namespace lumavine {

// Goes through `set`, so a repeated key is no error here: a:1, b:2, a:3 gives a:3, b:2, the last
// value in the first position.
ChannelMap::ChannelMap(std::initializer_list<ChannelMapEntry> entries) {
    for (const auto& entry : entries) set(entry.key, entry.value);
}

ChannelMap ChannelMap::fromEntries(std::vector<ChannelMapEntry> entries) {
    // Views into the keys of `entries`, which stays untouched until the loop is over. The hash set
    // spares a linear search per entry, which inserting one by one would cost.
    std::unordered_set<std::string_view> keys;
    for (const auto& entry : entries) {
        if (!keys.insert(entry.key).second) throw std::invalid_argument("duplicate map key");
    }
    ChannelMap map;
    map.entries_ = std::move(entries);
    return map;
}

// The pointer leads into the entry vector, so adding an entry may leave it dangling.
const ChannelValue* ChannelMap::find(std::string_view key) const {
    for (const auto& entry : entries_) {
        if (entry.key == key) return &entry.value;
    }
    return nullptr;
}

// Unlike `set`, keeps the old value when the key exists and drops the new one.
bool ChannelMap::insert(std::string key, ChannelValue value) {
    if (contains(key)) return false;
    entries_.push_back({std::move(key), std::move(value)});
    return true;
}

void ChannelMap::set(std::string key, ChannelValue value) {
    for (auto& entry : entries_) {
        if (entry.key == key) {
            entry.value = std::move(value);
            return;
        }
    }
    entries_.push_back({std::move(key), std::move(value)});
}

// Keys are wiped along with values, since they may be sensitive too. The entries themselves stay
// in the vector.
void ChannelMap::wipe() noexcept {
    for (auto& entry : entries_) {
        secureWipe(entry.key);
        secureWipe(entry.value);
    }
}

// Null, bool, int and double values match no branch and keep their contents.
void secureWipe(ChannelValue& value) noexcept {
    if (auto* text = std::get_if<std::string>(&value.value_)) {
        secureWipe(*text);
    } else if (auto* bytes = std::get_if<Bytes>(&value.value_)) {
        secureWipe(*bytes);
    } else if (auto* list = std::get_if<ChannelList>(&value.value_)) {
        for (auto& item : *list) secureWipe(item);
    } else if (auto* map = std::get_if<ChannelMap>(&value.value_)) {
        map->wipe();
    }
}

std::vector<ChannelMapEntry>::const_iterator ChannelMap::begin() const {
    return entries_.begin();
}
std::vector<ChannelMapEntry>::const_iterator ChannelMap::end() const {
    return entries_.end();
}

bool ChannelMap::operator==(const ChannelMap& other) const {
    if (size() != other.size()) return false;
    // One direction is enough: with equal sizes and unique keys, finding each entry in the other
    // map leaves no room there for an extra one.
    for (const auto& entry : entries_) {
        const ChannelValue* theirs = other.find(entry.key);
        if (theirs == nullptr || !(*theirs == entry.value)) return false;
    }
    return true;
}

bool ChannelValue::operator==(const ChannelValue& other) const {
    if (type() != other.type()) return false;
    if (isDouble()) {
        // Comparing bits makes a NaN equal to itself, and 0.0 different from -0.0. The type test
        // above already keeps int 1 apart from double 1.0.
        return std::bit_cast<std::uint64_t>(asDouble()) ==
               std::bit_cast<std::uint64_t>(other.asDouble());
    }
    return value_ == other.value_;
}

const char* channelTypeName(ChannelType type) {
    switch (type) {
        case ChannelType::Null:
            return "null";
        case ChannelType::Bool:
            return "bool";
        case ChannelType::Int:
            return "int";
        case ChannelType::Double:
            return "double";
        case ChannelType::String:
            return "string";
        case ChannelType::Bytes:
            return "bytes";
        case ChannelType::List:
            return "list";
        case ChannelType::Map:
            return "map";
    }
    return "?";
}

namespace {
std::string abbreviated(std::string text) {
    constexpr std::size_t kShown = 40;
    // Counts bytes, not characters: a 41-byte text becomes its first 40 bytes plus three dots.
    if (text.size() > kShown) text = text.substr(0, kShown) + "...";
    return text;
}
}  // namespace

std::string ChannelValue::debugString() const {
    switch (type()) {
        case ChannelType::Null:
            return "null";
        case ChannelType::Bool:
            return asBool() ? "true" : "false";
        case ChannelType::Int:
            return std::to_string(asInt());
        case ChannelType::Double: {
            char buf[40];
            // 17 significant digits tell any two finite doubles apart and fit the buffer easily.
            // The "d" added below marks the type: 1.0 prints as 1d, the int as 1.
            std::snprintf(buf, sizeof buf, "%.17g", asDouble());
            return std::string(buf) + "d";
        }
        case ChannelType::String:
            return "\"" + abbreviated(asString()) + "\"";
        case ChannelType::Bytes:
            // Only the length is shown, so the contents stay out of the text.
            return "bytes[" + std::to_string(asBytes().size()) + "]";
        case ChannelType::List: {
            std::string out = "[";
            // A size above 1 means an item already follows the bracket, so a separator is due.
            for (const auto& item : asList())
                out += (out.size() > 1 ? ", " : "") + item.debugString();
            return out + "]";
        }
        case ChannelType::Map: {
            std::string out = "{";
            for (const auto& entry : asMap()) {
                out += (out.size() > 1 ? ", \"" : "\"") + abbreviated(entry.key) +
                       "\": " + entry.value.debugString();
            }
            return out + "}";
        }
    }
    return "?";
}

std::ostream& operator<<(std::ostream& out, const ChannelValue& value) {
    return out << value.debugString();
}

}  // namespace lumavine
