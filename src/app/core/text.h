// Text helpers shared by every format: Unicode white-space trimming, UTF-8 validation.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace lumavine {

// Removes leading and trailing characters with the Unicode White_Space property (U+0009..U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// Expects UTF-8; invalid sequences are kept as they are.
std::string trimWhiteSpace(std::string_view text);

// Removes every character with the Unicode White_Space property, wherever it stands.
std::string removeWhiteSpace(std::string_view text);

// Value of a hexadecimal digit (either case), or -1.
int hexDigitValue(char c);

// Lower-case hexadecimal digits of `bytes`, two a byte.
std::string lowerHex(std::span<const std::uint8_t> bytes);

// True when the whole text is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view text);

// Decodes well-formed UTF-8 into code points; throws std::invalid_argument on malformed input.
std::u32string utf8ToCodePoints(std::string_view text);
std::string codePointsToUtf8(std::u32string_view codePoints);

// Length of UTF-8 text in UTF-16 code units (characters above U+FFFF count twice), the unit in
// which typed, pasted and received texts are measured.
std::size_t utf16Length(std::string_view text);

// Orders two UTF-8 texts as their UTF-16 code units compare: negative, zero or positive. Differs
// from byte order only where a character above U+FFFF meets one in U+E000..U+FFFF.
int compareUtf16(std::string_view a, std::string_view b);

// Strict UTF-8 decoding of received bytes: the same text, or Utf8Exception when malformed.
std::string decodeUtf8(std::span<const std::uint8_t> bytes);

}  // namespace lumavine
