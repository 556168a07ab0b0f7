// VaultMessage: the dictionary the host and the vault service exchange, one request and one reply
// per connection: entries of a text key and a 64-bit integer, a text or bytes, in order, no key
// twice.
//
//     VaultMessage request;
//     request.setInt("version", 1);
//     request.setText("operation", "readMaster");
//     SecretBuffer frame = request.frame();                       // what goes on the socket
//     std::optional<VaultMessage> reply = VaultMessage::parse(payload);
//
// A frame is the payload's length (4 bytes, big-endian, at most kMaxPayload) and the payload: the
// entry count (2 bytes), then per entry its kind (1 byte: 1 integer, 2 text, 3 bytes), the key's
// length (2 bytes) and the key, and the value: 8 bytes big-endian two's complement for an
// integer, else its length (4 bytes) and its bytes. Frames may carry the master key: every buffer
// of it is a SecretBuffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "keychain/secret_buffer.h"

namespace lumavine {

class VaultMessage {
public:
    static constexpr std::size_t kMaxPayload = 4096;

    using Value = std::variant<std::int64_t, std::string, SecretBuffer>;
    struct Entry {
        std::string key;
        Value value;
    };

    std::size_t size() const { return entries_.size(); }
    const Value* find(std::string_view key) const;
    // Adds or replaces an entry.
    void setInt(const std::string& key, std::int64_t value) { set(key, value); }
    void setText(const std::string& key, std::string value) { set(key, std::move(value)); }
    void setBytes(const std::string& key, SecretBuffer value) { set(key, std::move(value)); }

    // The entry's value when it is of that kind.
    std::optional<std::int64_t> intAt(std::string_view key) const;
    const std::string* textAt(std::string_view key) const;
    const SecretBuffer* bytesAt(std::string_view key) const;

    // The length prefix and the payload.
    SecretBuffer frame() const;
    // A payload (without its length prefix); none when it breaks the format.
    static std::optional<VaultMessage> parse(std::span<const std::uint8_t> payload);

private:
    void set(const std::string& key, Value value);

    std::vector<Entry> entries_;
};

}  // namespace lumavine
