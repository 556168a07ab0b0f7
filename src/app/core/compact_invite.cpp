/*
 * Parses a compact invite from front to back into the same kind of JSON object as the text form.
 * CompactInvite::read first checks the size and the checksum, then hands the body to a Reader,
 * whose position moves forward with each field. The order of the reads is therefore the wire
 * format, and swapping two of them changes the meaning of the bytes. Input that runs short,
 * carries a bad number or leaves bytes over ends in a FormatException, so no half-filled object is
 * returned.
 */
#include "app/core/compact_invite.h"

#include <zlib.h>

#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/errors.h"
#include "app/core/invite.h"
#include "app/core/text.h"
#include "app/core/uuid.h"

namespace lumavine {
namespace {

constexpr const char* kIncomplete = "邀请码不完整";

class Reader {
public:
    explicit Reader(ByteView bytes) : bytes_(bytes) {}

    std::uint8_t byte() {
        if (pos_ >= bytes_.size()) throw FormatException(kIncomplete);
        return bytes_[pos_++];
    }

    ByteView take(std::size_t n) {
        // pos_ never passes the end, so this subtraction cannot wrap, while pos_ + n could
        // overflow for a huge n.
        if (bytes_.size() - pos_ < n) throw FormatException(kIncomplete);
        ByteView out = bytes_.subspan(pos_, n);
        pos_ += n;
        return out;
    }

    // Little-endian groups of 7 bits, at most 8 bytes, no padded encodings, at most 2^53 - 1.
    std::int64_t varint() {
        // Example: AC 02 gives 44 + (2 << 7) = 300. The pair 80 00 is refused because its last
        // group adds nothing, which leaves one encoding per number. Eight groups fill at most 56
        // bits, so the shifts stay inside the 64-bit value.
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i) {
            const std::uint8_t c = byte();
            value |= static_cast<std::uint64_t>(c & 0x7F) << (7 * i);
            if ((c & 0x80) == 0) {
                if ((i > 0 && c == 0) || value > static_cast<std::uint64_t>(kMaxSafeInteger)) {
                    break;
                }
                return static_cast<std::int64_t>(value);
            }
        }
        throw FormatException("邀请码数值无效");
    }

    bool atEnd() const { return pos_ == bytes_.size(); }

private:
    ByteView bytes_;
    std::size_t pos_ = 0;
};

std::uint32_t crc32Of(ByteView bytes) {
    return static_cast<std::uint32_t>(
        ::crc32(::crc32(0L, Z_NULL, 0), bytes.data(), static_cast<uInt>(bytes.size())));
}

}  // namespace

Json CompactInvite::read(ByteView bytes, const std::string& defaultServer) {
    // Must come first: the split below subtracts 4 from the size, and body[1] needs at least two
    // bytes in the body.
    if (bytes.size() < kMinCompactInviteSize) throw FormatException(kIncomplete);
    const ByteView body = bytes.first(bytes.size() - 4);
    const ByteView tail = bytes.last(4);
    const std::uint32_t stored = (std::uint32_t{tail[0]} << 24) | (std::uint32_t{tail[1]} << 16) |
                                 (std::uint32_t{tail[2]} << 8) | std::uint32_t{tail[3]};
    if (stored != crc32Of(body)) throw FormatException("邀请码校验失败，请重新复制");
    const std::uint8_t flag = body[1];
    if (flag > 1) throw FormatException("邀请码版本无效");

    Reader r(body.subspan(2));
    Json o = Json::object();
    o["v"] = 2;
    o["protocolVersion"] = r.varint();
    o["privacyEpoch"] = r.varint();
    o["minClientBuild"] = r.varint();
    o["keyEpoch"] = r.varint();
    o["expiresAt"] = r.varint();
    o["groupId"] = uuidText(r.take(16));
    o["inviteId"] = uuidText(r.take(16));
    o["secret"] = b64(r.take(kInviteSecretBytes));
    o["groupKey"] = b64(r.take(crypto::kAesGcmKeyBytes));
    o["name"] = kCompactInviteName;
    if (flag == 1) {
        const std::int64_t length = r.varint();
        // Checked before the cast and the read; a zero length is refused, so flag 1 cannot carry
        // an empty server.
        if (length == 0 || length > static_cast<std::int64_t>(kMaxCompactServerLength)) {
            throw FormatException("服务地址无效");
        }
        o["server"] = decodeUtf8(r.take(static_cast<std::size_t>(length)));
    } else {
        o["server"] = defaultServer;
    }
    if (!r.atEnd()) throw FormatException("邀请码包含多余内容");
    return o;
}

}  // namespace lumavine
