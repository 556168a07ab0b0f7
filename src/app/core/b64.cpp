/*
 * Converts bytes to base64 text and back in the URL-safe and the standard alphabet. Both writers
 * share encode and differ in alphabet and padding. The lenient reader first rewrites its input to
 * the URL-safe alphabet, then strips padding and decodes by table; the standard reader skips the
 * rewriting and insists on padding. unb64Canonical has its own loop, which reports bad input by an
 * empty result instead of an exception.
 */
#include "app/core/b64.h"

#include <array>
#include <cstdint>

#include "app/core/errors.h"
#include "app/core/text.h"

namespace lumavine {
namespace {

constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode(ByteView bytes, const char* alphabet, bool pad) {
    const std::size_t whole = bytes.size() / 3;
    const std::size_t rest = bytes.size() - whole * 3;
    std::size_t length = whole * 4;
    // One left-over byte needs 2 symbols and two need 3. For 32 bytes, whole is 10 and rest is 2,
    // giving 40 + 3 = 43 characters, or 44 with padding.
    if (rest != 0) length += pad ? 4 : rest + 1;
    // Written in place: clips of a mebibyte are encoded on the relay's request path.
    std::string out(length, '=');
    char* o = out.data();
    const std::uint8_t* in = bytes.data();
    for (std::size_t i = 0; i < whole; ++i, in += 3, o += 4) {
        const std::uint32_t v = (in[0] << 16) | (in[1] << 8) | in[2];
        o[0] = alphabet[(v >> 18) & 63];
        o[1] = alphabet[(v >> 12) & 63];
        o[2] = alphabet[(v >> 6) & 63];
        o[3] = alphabet[v & 63];
    }
    // The symbols overwrite only the front of the last group; with padding on, the "=" the string
    // was filled with stays behind them.
    if (rest == 1) {
        const std::uint32_t v = in[0] << 16;
        o[0] = alphabet[(v >> 18) & 63];
        o[1] = alphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        const std::uint32_t v = (in[0] << 16) | (in[1] << 8);
        o[0] = alphabet[(v >> 18) & 63];
        o[1] = alphabet[(v >> 12) & 63];
        o[2] = alphabet[(v >> 6) & 63];
    }
    return out;
}

// Decodes symbols given as 6-bit values (the text without padding).
Bytes decodeSymbols(const std::string& symbols, const std::array<int, 256>& table) {
    Bytes out;
    out.reserve(symbols.size() * 3 / 4);
    // Holds symbols until 8 bits are ready. Older bits shift out of the top harmlessly, since
    // fewer than 8 are ever still waiting.
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : symbols) {
        int v = table[c];
        if (v < 0) throw Base64Exception("invalid base64 character");
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    // Bits left at the end are dropped unchecked: "QQ" and "QR" both give the single byte 0x41.
    // Callers that need one text per value use the canonical functions.
    return out;
}

std::array<int, 256> makeTable(const char* alphabet) {
    std::array<int, 256> t{};
    // -1 marks characters outside the alphabet. "=" is one of them, so padding in the middle of a
    // text fails in decodeSymbols.
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
}

const std::array<int, 256>& urlTable() {
    static const auto t = makeTable(kUrlAlphabet);
    return t;
}

const std::array<int, 256>& stdTable() {
    static const auto t = makeTable(kStdAlphabet);
    return t;
}

// Splits off "=" padding and checks that it is exactly what the unpadded length needs.
std::string stripPadding(std::string_view text, bool paddingRequired) {
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] == '=') --end;
    std::size_t padding = text.size() - end;
    std::size_t unpadded = end;
    // A single left-over symbol carries 6 bits, too few for a byte, so no encoder produces this
    // length.
    if (unpadded % 4 == 1) throw Base64Exception("invalid base64 length");
    // Remainder 2 needs two "=", remainder 3 needs one and remainder 0 none; the outer modulo
    // turns the 4 of the last case into 0.
    std::size_t needed = (4 - unpadded % 4) % 4;
    if ((padding != 0 || paddingRequired) && padding != needed) {
        throw Base64Exception("invalid base64 padding");
    }
    return std::string(text.substr(0, end));
}

}  // namespace

std::string b64(ByteView bytes) {
    return encode(bytes, kUrlAlphabet, false);
}

Bytes unb64(std::string_view text) {
    std::string normalised;
    normalised.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Escapes are resolved before the alphabet change, so "%2B" becomes "+" and then "-", and
        // "%3D" counts as padding. The result is not decoded again: a "%" from "%25" is refused as
        // an invalid character.
        if (c == '%') {
            if (i + 2 >= text.size()) throw Base64Exception("invalid percent-escape");
            int hi = hexDigitValue(text[i + 1]);
            int lo = hexDigitValue(text[i + 2]);
            if (hi < 0 || lo < 0) throw Base64Exception("invalid percent-escape");
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        if (c == '+') c = '-';
        if (c == '/') c = '_';
        normalised += c;
    }
    return decodeSymbols(stripPadding(normalised, false), urlTable());
}

std::optional<Bytes> unb64Canonical(std::string_view text) {
    // Also keeps rest from being 1 below, so the last group has 2 or 3 symbols and yields 1 or 2
    // bytes.
    if (text.size() % 4 == 1) return std::nullopt;
    const std::array<int, 256>& table = urlTable();
    const std::size_t whole = text.size() / 4;
    const std::size_t rest = text.size() - whole * 4;
    Bytes out(whole * 3 + (rest == 0 ? 0 : rest - 1));
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::uint8_t* o = out.data();
    for (std::size_t i = 0; i < whole; ++i, in += 4, o += 3) {
        const int a = table[in[0]];
        const int b = table[in[1]];
        const int c = table[in[2]];
        const int d = table[in[3]];
        // One -1 makes the combined value negative, so a single test covers all four symbols, and
        // it comes before any of them is shifted.
        if ((a | b | c | d) < 0) return std::nullopt;
        const auto v = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
        o[0] = static_cast<std::uint8_t>(v >> 16);
        o[1] = static_cast<std::uint8_t>(v >> 8);
        o[2] = static_cast<std::uint8_t>(v);
    }
    if (rest != 0) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < rest; ++i) {
            const int symbol = table[in[i]];
            if (symbol < 0) return std::nullopt;
            v = (v << 6) | static_cast<std::uint32_t>(symbol);
        }
        // The bits below the last whole byte must be zero, or b64 would write another text.
        const std::size_t unused = rest * 6 % 8;
        if ((v & ((1U << unused) - 1)) != 0) return std::nullopt;
        v >>= unused;
        // The lowest byte of v is the last one of the output, so the bytes are written from back
        // to front.
        for (std::size_t i = rest - 1; i > 0; --i) {
            o[i - 1] = static_cast<std::uint8_t>(v);
            v >>= 8;
        }
    }
    return out;
}

bool isCanonicalB64(std::string_view text, std::size_t byteLength) {
    try {
        Bytes decoded = unb64(text);
        // Writing the bytes back catches what unb64 tolerates: padding, escapes, "+" or "/", and
        // unused bits that are not zero.
        return decoded.size() == byteLength && b64(decoded) == text;
    } catch (const Base64Exception&) {
        return false;
    }
}

bool decodesToLength(std::string_view text, std::size_t byteLength) {
    try {
        return unb64(text).size() == byteLength;
    } catch (const Base64Exception&) {
        return false;
    }
}

std::string base64Standard(ByteView bytes) {
    return encode(bytes, kStdAlphabet, true);
}

Bytes unbase64Standard(std::string_view text) {
    // This alone would let surplus padding through: "QUFB====" has 8 characters, but stripPadding
    // finds 4 "=" where none is needed and throws.
    if (text.size() % 4 != 0) throw Base64Exception("invalid base64 length");
    return decodeSymbols(stripPadding(text, true), stdTable());
}

}  // namespace lumavine
