// StandardMessageCodec: the standard binary form of channel values.
//
//     Bytes bytes = StandardMessageCodec::encode(value);
//     ChannelValue back = StandardMessageCodec::decode(bytes);   // throws CodecException
//
// Each value is a tag byte and its data, little-endian:
//   0 null, 1 true, 2 false,
//   3 integer in 4 bytes (written for every value that fits 32 bits), 4 integer in 8 bytes,
//   6 double in 8 bytes, preceded by zero bytes up to the next multiple of 8 from the start of
//     the whole message (the reader skips them, whatever they hold),
//   7 string (size, UTF-8 bytes), 8 byte data (size, bytes),
//   12 list (size, values), 13 map (size, then key and value for each entry; keys are strings).
// A size is one byte below 254; 254 and a 2-byte size up to 65535; 255 and a 4-byte size.
// The decoder is strict: it refuses truncated data, other tags (including the format's numeric
// arrays and big-integer form, which no channel here carries), invalid UTF-8, map keys that are
// not strings or repeat, nesting deeper than kMaxDepth, more than kMaxValues values, messages
// over kMaxMessageBytes and, in `decode`, bytes after the value. It never reads out of bounds.
// This file and the method codec use no Qt, so the fuzzer builds them alone.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "app/core/bytes.h"
#include "channels/channel_value.h"

namespace lumavine {

// A message that is not in the standard form (or a value that cannot be written in it).
class CodecException : public std::runtime_error {
public:
    explicit CodecException(const std::string& what) : std::runtime_error(what) {}
};

class StandardMessageCodec {
public:
    static constexpr std::size_t kMaxDepth = 64;
    static constexpr std::size_t kMaxValues = 1'000'000;
    static constexpr std::size_t kMaxMessageBytes = std::size_t{16} * 1024 * 1024;

    static Bytes encode(const ChannelValue& value);
    // One whole message holding one value.
    static ChannelValue decode(ByteView message);

    // Appends one value to `out`; doubles are aligned from the start of `out`.
    static void writeValue(Bytes& out, const ChannelValue& value);

    // Reads values one after another from one message, as the method codec does.
    class Reader {
    public:
        explicit Reader(ByteView message);
        ChannelValue readValue();
        // One byte outside any value (the reply envelope's kind).
        std::uint8_t readRawByte() { return readByte(); }
        bool atEnd() const { return offset_ == message_.size(); }
        // Throws unless every byte has been read.
        void expectEnd() const;

    private:
        ChannelValue readValue(std::size_t depth);
        std::uint8_t readByte();
        ByteView readBytes(std::size_t count);
        std::size_t readSize();
        template <typename Int>
        Int readLittleEndian();
        void alignTo(std::size_t alignment);
        void countValue();

        ByteView message_;
        std::size_t offset_ = 0;
        std::size_t values_ = 0;
    };
};

}  // namespace lumavine
