/*
 * Builds UUID texts from 16 bytes and checks received ones. Both uuidV4 forms end in uuidText,
 * which formats bytes without changing them; the version and variant bits are set before that
 * call.
 */
#include "app/core/uuid.h"

#include <array>
#include <stdexcept>

#include "app/core/crypto_primitives.h"

namespace lumavine {
namespace {

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string uuidV4() {
    return uuidV4(crypto::randomBytes(16));
}

std::string uuidV4(ByteView random16) {
    if (random16.size() != 16) throw std::invalid_argument("a UUID needs 16 random bytes");
    std::array<std::uint8_t, 16> b;
    std::copy(random16.begin(), random16.end(), b.begin());
    // The high four bits become 4 and the low four stay random: 0xAB turns into 0x4B.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    // The top two bits become 10, so the first digit is 8, 9, a or b: 0xFF turns into 0xBF.
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return uuidText(b);
}

std::string uuidText(ByteView bytes16) {
    if (bytes16.size() != 16) throw std::invalid_argument("a UUID has 16 bytes");
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kDigits[bytes16[i] >> 4];
        out += kDigits[bytes16[i] & 0x0F];
    }
    return out;
}

bool isUuidText(std::string_view text, int minVersion, int maxVersion) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !isHex(text[i])) return false;
    }
    // Index 14 is the first digit of byte 6, and index 19 that of byte 8. A letter gives 17 or
    // more here, beyond any maximum up to 9.
    int version = text[14] - '0';
    if (version < minVersion || version > maxVersion) return false;
    char variant = text[19];
    return variant == '8' || variant == '9' || variant == 'a' || variant == 'b' || variant == 'A' ||
           variant == 'B';
}

}  // namespace lumavine
