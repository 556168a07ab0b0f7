/*
 * Works on UTF-8 text one code point at a time. Trimming, validation, conversion and comparison
 * all rest on decodeOne, which returns 0 for a malformed sequence, and each caller decides what
 * that means: stop, keep the byte, return false or throw. Nothing here holds state between calls.
 */
#include "app/core/text.h"

#include <stdexcept>

#include "app/core/errors.h"

namespace lumavine {
namespace {

bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes one code point at `i`; returns its length in bytes or 0 when malformed.
std::size_t decodeOne(std::string_view s, std::size_t i, char32_t& out) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    // The caller must make sure that i lies inside the text; this read is not checked.
    unsigned char c = b(i);
    if (c < 0x80) {
        out = c;
        return 1;
    }
    std::size_t len;
    char32_t cp;
    char32_t min;
    if ((c & 0xE0) == 0xC0) {
        // min is the smallest value that needs this many bytes. C0 80 would decode to 0, below
        // 0x80, and is refused further down as an overlong form.
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is malformed, and the loop below must not read
    // past it.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        // Each following byte adds six bits: E4 B8 AD starts with 4, becomes 0x138 and ends as
        // 0x4E2D.
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    out = cp;
    return len;
}

}  // namespace

std::string trimWhiteSpace(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        char32_t cp;
        std::size_t n = decodeOne(text, start, cp);
        // A malformed sequence counts as content, so trimming stops in front of it.
        if (n == 0 || !isWhiteSpace(cp)) break;
        start += n;
    }
    std::size_t end = text.size();
    while (end > start) {
        // Step back to the start of the last code point.
        std::size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
        char32_t cp;
        std::size_t n = decodeOne(text, k, cp);
        // The code point must end exactly at end. After a space followed by a stray byte 80, the
        // step back lands on the space, whose length 1 does not reach end, so both stay.
        if (n == 0 || k + n != end || !isWhiteSpace(cp)) break;
        end = k;
    }
    return std::string(text.substr(start, end - start));
}

std::string removeWhiteSpace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        std::size_t n = decodeOne(text, i, cp);
        if (n == 0) {
            // Moving on by a single byte lets the next valid character be recognised again.
            out += text[i++];
            continue;
        }
        if (!isWhiteSpace(cp)) out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string lowerHex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

bool isValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        std::size_t n = decodeOne(text, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::u32string utf8ToCodePoints(std::string_view text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        std::size_t n = decodeOne(text, i, cp);
        if (n == 0) throw std::invalid_argument("malformed UTF-8");
        out += cp;
        i += n;
    }
    return out;
}

std::size_t utf16Length(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) {
        // Every byte that is not a continuation byte starts a character and counts one unit. A
        // lead byte from F0 up adds the second half of the surrogate pair, so "a" and U+1F600
        // together give 1 + 2 = 3. The text is not validated.
        if ((c & 0xC0) != 0x80) ++n;
        if (c >= 0xF0) ++n;
    }
    return n;
}

int compareUtf16(std::string_view a, std::string_view b) {
    // Code points above U+FFFF are written as surrogates (U+D800..U+DFFF), which sort below
    // U+E000..U+FFFF; everywhere else code-point order is code-unit order.
    auto key = [](char32_t c) -> std::uint32_t {
        // Moves U+E000..U+FFFF above 0x10FFFF, the highest code point: U+FFFD becomes 0x11FFFD and
        // so sorts after U+1F600, as it does in UTF-16.
        return c >= 0xE000 && c <= 0xFFFF ? c + 0x110000 : c;
    };
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        char32_t ca;
        char32_t cb;
        std::size_t na = decodeOne(a, i, ca);
        std::size_t nb = decodeOne(b, j, cb);
        // Malformed text has no code points to compare, so the remaining bytes decide.
        if (na == 0 || nb == 0) return a.substr(i).compare(b.substr(j));
        if (ca != cb) return key(ca) < key(cb) ? -1 : 1;
        i += na;
        j += nb;
    }
    // One text is used up here. The longer one sorts last, and two that end together give 0.
    return (i < a.size()) - (j < b.size());
}

std::string decodeUtf8(std::span<const std::uint8_t> bytes) {
    std::string text(bytes.begin(), bytes.end());
    if (!isValidUtf8(text)) throw Utf8Exception();
    return text;
}

std::string codePointsToUtf8(std::u32string_view codePoints) {
    std::string out;
    // The values are not checked, so the caller must pass valid code points; a surrogate would
    // come out as three bytes that isValidUtf8 refuses.
    for (char32_t c : codePoints) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // U+20AC splits into 2, 0x02 and 0x2C, which gives E2 82 AC.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace lumavine
