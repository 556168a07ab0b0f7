#include "app/core/b64.h"

#include <array>

#include "app/core/errors.h"
#include "app/core/text.h"

namespace lumavine {
namespace {

constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode(ByteView bytes, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t v = bytes[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

// Decodes symbols given as 6-bit values (the text without padding).
Bytes decodeSymbols(const std::string& symbols, const std::array<int, 256>& table) {
    Bytes out;
    out.reserve(symbols.size() * 3 / 4);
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
    return out;
}

std::array<int, 256> makeTable(const char* alphabet) {
    std::array<int, 256> t{};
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
    if (unpadded % 4 == 1) throw Base64Exception("invalid base64 length");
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

bool isCanonicalB64(std::string_view text, std::size_t byteLength) {
    try {
        Bytes decoded = unb64(text);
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
    if (text.size() % 4 != 0) throw Base64Exception("invalid base64 length");
    return decodeSymbols(stripPadding(text, true), stdTable());
}

}  // namespace lumavine
