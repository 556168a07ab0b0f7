// base64url as every core format writes it, and the lenient reader that accepts what older
// clients and hand-pasted text contain. Formats that need a canonical text check it with
// `isCanonicalB64`.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/bytes.h"

namespace lumavine {

// URL-safe alphabet, no "=" padding. 32 bytes give 43 characters.
std::string b64(ByteView bytes);

// Reads "+" and "/" like "-" and "_", decodes percent-escapes, adds missing padding; padding that
// is present must be correct. Throws Base64Exception on any other character or on a length whose
// unpadded size leaves 1 modulo 4.
Bytes unb64(std::string_view text);

// The strict check: `text` decodes to exactly `byteLength` bytes and `b64` writes it back
// unchanged.
bool isCanonicalB64(std::string_view text, std::size_t byteLength);

// The strict reader: the bytes of a text that `b64` writes, or nothing for any other text (another
// alphabet, padding, percent-escapes, a length leaving 1 modulo 4, unused bits that are not zero).
// Gives what `unb64` gives exactly when `b64` of that writes `text` back.
std::optional<Bytes> unb64Canonical(std::string_view text);

// The lenient check: `text` decodes with `unb64` to exactly `byteLength` bytes.
bool decodesToLength(std::string_view text, std::size_t byteLength);

// Standard alphabet with "=" padding (vault snapshot, master key on the host channel).
std::string base64Standard(ByteView bytes);
// Strict standard base64 with padding; throws Base64Exception otherwise.
Bytes unbase64Standard(std::string_view text);

}  // namespace lumavine
