/*
 * Turns channel values into bytes and back. Encoding recurses through writeValueAt, which appends
 * to one growing buffer; decoding recurses through the reader's readValue, whose reads all end in
 * readBytes, where the bounds check and the advance of offset_ sit together. Both directions share
 * the tag numbers and the depth limit. Position matters on both sides, because the padding before
 * a double depends on how many bytes precede it in the whole buffer. Failures surface as
 * CodecException, and a failed write leaves the part already appended in the buffer.
 */
#include "channels/standard_message_codec.h"

#include <bit>
#include <cstring>
#include <limits>

#include "app/core/text.h"

namespace lumavine {
namespace {

enum Tag : std::uint8_t {
    kNull = 0,
    kTrue = 1,
    kFalse = 2,
    kInt32 = 3,
    kInt64 = 4,
    kDouble = 6,
    kString = 7,
    kBytes = 8,
    kList = 12,
    kMap = 13,
};

template <typename Int>
void writeLittleEndian(Bytes& out, Int value) {
    using U = std::make_unsigned_t<Int>;
    // The unsigned copy keeps the two's complement bits, so a 32-bit -2 becomes 0xFFFFFFFE and
    // goes out as FE FF FF FF.
    U bits = static_cast<U>(value);
    for (std::size_t i = 0; i < sizeof(Int); ++i)
        out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

// Picks the shortest form. 253 is the single byte FD, 254 becomes FE FE 00, and 65536 becomes FF
// 00 00 01 00. The values 254 and 255 are taken as markers, which is why the one-byte form stops
// at 253.
void writeSize(Bytes& out, std::size_t size) {
    if (size < 254) {
        out.push_back(static_cast<std::uint8_t>(size));
    } else if (size <= 0xffff) {
        out.push_back(254);
        writeLittleEndian(out, static_cast<std::uint16_t>(size));
    } else if (size <= 0xffffffffu) {
        out.push_back(255);
        writeLittleEndian(out, static_cast<std::uint32_t>(size));
    } else {
        throw CodecException("value too large for the message format");
    }
}

// Pads from the start of `out`, not from the value: a double whose tag is the first byte gets
// seven zeros, so its data begins at offset 8.
void writeAlignment(Bytes& out, std::size_t alignment) {
    while (out.size() % alignment != 0) out.push_back(0);
}

void writeValueAt(Bytes& out, const ChannelValue& value, std::size_t depth) {
    // The outermost value has depth 0, so a value at depth 64 is still written and one at depth 65
    // throws. The reader applies the same limit, so nesting accepted here is not refused there.
    if (depth > StandardMessageCodec::kMaxDepth) throw CodecException("value nested too deeply");
    switch (value.type()) {
        case ChannelType::Null:
            out.push_back(kNull);
            break;
        case ChannelType::Bool:
            out.push_back(value.asBool() ? kTrue : kFalse);
            break;
        case ChannelType::Int: {
            const std::int64_t v = value.asInt();
            // The value alone decides the width: 2147483647 takes five bytes with its tag,
            // 2147483648 takes nine.
            if (v >= std::numeric_limits<std::int32_t>::min() &&
                v <= std::numeric_limits<std::int32_t>::max()) {
                out.push_back(kInt32);
                writeLittleEndian(out, static_cast<std::int32_t>(v));
            } else {
                out.push_back(kInt64);
                writeLittleEndian(out, v);
            }
            break;
        }
        case ChannelType::Double:
            out.push_back(kDouble);
            writeAlignment(out, 8);
            // Copying the bit pattern instead of converting the number keeps negative zero and NaN
            // bits as they are.
            writeLittleEndian(out, std::bit_cast<std::uint64_t>(value.asDouble()));
            break;
        case ChannelType::String: {
            const std::string& s = value.asString();
            out.push_back(kString);
            // The size counts bytes, not characters; a three-byte UTF-8 character adds 3.
            writeSize(out, s.size());
            out.insert(out.end(), s.begin(), s.end());
            break;
        }
        case ChannelType::Bytes: {
            const Bytes& b = value.asBytes();
            out.push_back(kBytes);
            writeSize(out, b.size());
            out.insert(out.end(), b.begin(), b.end());
            break;
        }
        case ChannelType::List:
            out.push_back(kList);
            writeSize(out, value.asList().size());
            for (const auto& item : value.asList()) writeValueAt(out, item, depth + 1);
            break;
        case ChannelType::Map:
            out.push_back(kMap);
            writeSize(out, value.asMap().size());
            for (const auto& entry : value.asMap()) {
                // The key is written as a full string value with its own tag and size, because the
                // reader reads keys with the same readValue as everything else. Keys therefore sit
                // one level deeper than their map, as the values do.
                writeValueAt(out, ChannelValue(entry.key), depth + 1);
                writeValueAt(out, entry.value, depth + 1);
            }
            break;
    }
}

}  // namespace

Bytes StandardMessageCodec::encode(const ChannelValue& value) {
    Bytes out;
    writeValue(out, value);
    return out;
}

void StandardMessageCodec::writeValue(Bytes& out, const ChannelValue& value) {
    writeValueAt(out, value, 0);
}

ChannelValue StandardMessageCodec::decode(ByteView message) {
    Reader reader(message);
    ChannelValue value = reader.readValue();
    // Must follow readValue: it is the step that turns leftover bytes into an error rather than
    // ignoring them.
    reader.expectEnd();
    return value;
}

StandardMessageCodec::Reader::Reader(ByteView message) : message_(message) {
    // The reader keeps a view of the message, so the bytes must outlive it. The limit is tested
    // before anything is read; a message of exactly kMaxMessageBytes passes.
    if (message.size() > kMaxMessageBytes) throw CodecException("message too large");
}

void StandardMessageCodec::Reader::expectEnd() const {
    if (!atEnd()) throw CodecException("unexpected bytes after the message");
}

std::uint8_t StandardMessageCodec::Reader::readByte() {
    return readBytes(1)[0];
}

ByteView StandardMessageCodec::Reader::readBytes(std::size_t count) {
    // Compares with what is left instead of adding count to offset_, which could overflow. The
    // subtraction cannot wrap, since offset_ moves only after this check and so never passes the
    // end. With 10 bytes and offset 8, a count of 2 passes and 3 throws.
    if (count > message_.size() - offset_) throw CodecException("message truncated");
    ByteView view = message_.subspan(offset_, count);
    offset_ += count;
    return view;
}

template <typename Int>
Int StandardMessageCodec::Reader::readLittleEndian() {
    using U = std::make_unsigned_t<Int>;
    ByteView raw = readBytes(sizeof(Int));
    U bits = 0;
    // The first byte is the lowest: 39 30 gives 0x3039, which is 12345. Each byte is widened
    // before the shift, so the high bytes of a 64-bit value are not lost.
    for (std::size_t i = 0; i < sizeof(Int); ++i) bits |= static_cast<U>(raw[i]) << (8 * i);
    return static_cast<Int>(bits);
}

// Also accepts a size in a longer form than it needs: FE 05 00 reads as 5.
std::size_t StandardMessageCodec::Reader::readSize() {
    const std::uint8_t first = readByte();
    if (first < 254) return first;
    if (first == 254) return readLittleEndian<std::uint16_t>();
    return readLittleEndian<std::uint32_t>();
}

void StandardMessageCodec::Reader::alignTo(std::size_t alignment) {
    // Mirrors writeAlignment, using the offset in the whole message: at offset 9 the rest is 1 and
    // seven bytes are skipped, at offset 16 none. Skipping through readBytes makes missing padding
    // throw as truncated.
    const std::size_t rest = offset_ % alignment;
    if (rest != 0) readBytes(alignment - rest);
}

void StandardMessageCodec::Reader::countValue() {
    // The count runs for the reader's whole life and includes lists, maps and map keys, so several
    // readValue calls on one message share the limit.
    if (++values_ > kMaxValues) throw CodecException("message holds too many values");
}

ChannelValue StandardMessageCodec::Reader::readValue() {
    return readValue(0);
}

ChannelValue StandardMessageCodec::Reader::readValue(std::size_t depth) {
    // Tested before any byte of the value is read, this bounds the recursion and with it the stack
    // a deeply nested message can use.
    if (depth > kMaxDepth) throw CodecException("message nested too deeply");
    countValue();
    const std::uint8_t tag = readByte();
    switch (tag) {
        case kNull:
            return {};
        case kTrue:
            return true;
        case kFalse:
            return false;
        case kInt32:
            return readLittleEndian<std::int32_t>();
        case kInt64:
            return readLittleEndian<std::int64_t>();
        case kDouble:
            alignTo(8);
            return std::bit_cast<double>(readLittleEndian<std::uint64_t>());
        case kString: {
            ByteView raw = readBytes(readSize());
            // Copied out of the view, so the decoded value does not depend on the message buffer.
            std::string text(raw.begin(), raw.end());
            if (!isValidUtf8(text)) throw CodecException("string is not valid UTF-8");
            return text;
        }
        case kBytes: {
            ByteView raw = readBytes(readSize());
            return Bytes(raw.begin(), raw.end());
        }
        case kList: {
            const std::size_t count = readSize();
            // Every value takes at least one byte: a larger count cannot be real.
            if (count > message_.size() - offset_) throw CodecException("message truncated");
            ChannelList list;
            // The check above has to come first: a 4-byte size can claim up to 4294967295 items,
            // and this would reserve room for them before the first read failed.
            list.reserve(count);
            for (std::size_t i = 0; i < count; ++i) list.push_back(readValue(depth + 1));
            return list;
        }
        case kMap: {
            const std::size_t count = readSize();
            // An entry takes at least two bytes, one tag for the key and one for the value, so 7
            // remaining bytes allow at most 3 entries. Dividing the remainder avoids doubling a
            // large count.
            if (count > (message_.size() - offset_) / 2) throw CodecException("message truncated");
            std::vector<ChannelMapEntry> entries;
            entries.reserve(count);
            for (std::size_t i = 0; i < count; ++i) {
                // Key and value are read in separate statements because their order in the message
                // is fixed, while the evaluation order of function arguments is not.
                ChannelValue key = readValue(depth + 1);
                if (!key.isString()) throw CodecException("map key is not a string");
                ChannelValue value = readValue(depth + 1);
                entries.push_back({std::move(key.asString()), std::move(value)});
            }
            try {
                // Turns the exception for a repeated key into CodecException, so callers have one
                // type to catch for a bad message.
                return ChannelMap::fromEntries(std::move(entries));
            } catch (const std::invalid_argument&) {
                throw CodecException("duplicate map key");
            }
        }
        default:
            throw CodecException("unknown value tag " + std::to_string(tag));
    }
}

}  // namespace lumavine
