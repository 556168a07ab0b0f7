/*
 * Converts between a list of keyed entries and the byte frame sent over the socket. frame() writes
 * the entries in list order and fills in the length prefix last; parse() takes the payload without
 * that prefix, walks it with a bounds-checked reader and returns nothing at the first mismatch.
 * Lookups scan from the front and stop at the first match, which suffices because set() and
 * parse() both keep keys unique.
 */
#include "vault_service/vault_message.h"

#include <algorithm>

namespace lumavine {
namespace {

// These numbers are part of the frame format, so both ends of the socket must agree on them.
enum Kind : std::uint8_t { kInt = 1, kText = 2, kBytes = 3 };

// Writes the lowest `bytes` bytes of the value, highest first: 258 in 2 bytes becomes 1, 2. Higher
// bits are dropped.
void putBig(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A cursor over borrowed bytes, which must outlive it. Both reads compare with what is left before
// moving, so at_ never passes the end and the subtraction cannot wrap; a refused read leaves at_
// where it was.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
    bool big(int bytes, std::uint64_t& value) {
        if (data_.size() - at_ < static_cast<std::size_t>(bytes)) return false;
        value = 0;
        // The bytes 1, 2 give 1, then 1 * 256 + 2 = 258.
        for (int i = 0; i < bytes; ++i) value = (value << 8) | data_[at_++];
        return true;
    }
    bool take(std::size_t n, std::span<const std::uint8_t>& out) {
        if (data_.size() - at_ < n) return false;
        out = data_.subspan(at_, n);
        at_ += n;
        return true;
    }
    bool done() const { return at_ == data_.size(); }

private:
    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
};

}  // namespace

// The result points into entries_, so adding an entry later may invalidate it.
const VaultMessage::Value* VaultMessage::find(std::string_view key) const {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.key == key; });
    return it == entries_.end() ? nullptr : &it->value;
}

// Replacing keeps the entry's position, and so its place in the frame.
void VaultMessage::set(const std::string& key, Value value) {
    for (auto& e : entries_) {
        if (e.key == key) {
            e.value = std::move(value);
            return;
        }
    }
    entries_.push_back({key, std::move(value)});
}

std::optional<std::int64_t> VaultMessage::intAt(std::string_view key) const {
    const Value* v = find(key);
    if (!v || !std::holds_alternative<std::int64_t>(*v)) return std::nullopt;
    return std::get<std::int64_t>(*v);
}

const std::string* VaultMessage::textAt(std::string_view key) const {
    const Value* v = find(key);
    return v ? std::get_if<std::string>(v) : nullptr;
}

const SecretBuffer* VaultMessage::bytesAt(std::string_view key) const {
    const Value* v = find(key);
    return v ? std::get_if<SecretBuffer>(v) : nullptr;
}

SecretBuffer VaultMessage::frame() const {
    std::vector<std::uint8_t> out;
    out.reserve(256);
    putBig(out, 0, 4);  // the length, filled in below
    putBig(out, entries_.size(), 2);
    for (const auto& e : entries_) {
        if (std::holds_alternative<std::int64_t>(e.value)) {
            out.push_back(kInt);
        } else if (std::holds_alternative<std::string>(e.value)) {
            out.push_back(kText);
        } else {
            out.push_back(kBytes);
        }
        putBig(out, e.key.size(), 2);
        out.insert(out.end(), e.key.begin(), e.key.end());
        if (const auto* i = std::get_if<std::int64_t>(&e.value)) {
            putBig(out, static_cast<std::uint64_t>(*i), 8);
        } else if (const auto* t = std::get_if<std::string>(&e.value)) {
            putBig(out, t->size(), 4);
            out.insert(out.end(), t->begin(), t->end());
        } else {
            const auto& b = std::get<SecretBuffer>(e.value);
            putBig(out, b.size(), 4);
            // Reserve first so that the key bytes are never left behind in a freed buffer.
            out.reserve(out.size() + b.size());
            out.insert(out.end(), b.data(), b.data() + b.size());
        }
    }
    // The prefix does not count itself. A single integer entry "version" gives 2 + 1 + 2 + 7 + 8 =
    // 20, so the prefix is 0, 0, 0, 20.
    const std::uint64_t payload = out.size() - 4;
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(payload >> (8 * (3 - i)));
    SecretBuffer frame(out.data(), out.size());
    // The vector is about to be freed; a plain memset here could be optimised away, explicit_bzero
    // is not.
    explicit_bzero(out.data(), out.size());
    return frame;
}

std::optional<VaultMessage> VaultMessage::parse(std::span<const std::uint8_t> payload) {
    if (payload.size() > kMaxPayload) return std::nullopt;
    Reader r(payload);
    std::uint64_t count = 0;
    if (!r.big(2, count)) return std::nullopt;
    VaultMessage message;
    for (std::uint64_t n = 0; n < count; ++n) {
        std::uint64_t kind = 0;
        std::uint64_t keyLength = 0;
        std::span<const std::uint8_t> key;
        if (!r.big(1, kind) || !r.big(2, keyLength) || !r.take(keyLength, key)) return std::nullopt;
        std::string name(key.begin(), key.end());
        // A repeated key is refused, since find() would only ever show the first of the two.
        if (message.find(name)) return std::nullopt;
        if (kind == kInt) {
            std::uint64_t value = 0;
            if (!r.big(8, value)) return std::nullopt;
            // The cast restores the sign: eight bytes of 255 become -1.
            message.entries_.push_back({name, static_cast<std::int64_t>(value)});
            continue;
        }
        std::uint64_t length = 0;
        std::span<const std::uint8_t> bytes;
        // An unknown kind fails before its length is read. The length is checked against the
        // remaining bytes before anything is copied, so a huge claimed length allocates nothing.
        if ((kind != kText && kind != kBytes) || !r.big(4, length) || !r.take(length, bytes)) {
            return std::nullopt;
        }
        if (kind == kText) {
            message.entries_.push_back({name, std::string(bytes.begin(), bytes.end())});
        } else {
            message.entries_.push_back({name, SecretBuffer(bytes.data(), bytes.size())});
        }
    }
    // Bytes left after the last counted entry make the payload invalid.
    if (!r.done()) return std::nullopt;
    return message;
}

}  // namespace lumavine
