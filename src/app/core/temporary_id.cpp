/*
 * Makes and checks the short sender labels and builds a substitute from a device id. A new ID
 * takes one random byte for each symbol, and a draw equal to the previous ID is thrown away and
 * repeated. The random source is a parameter, so the same loop serves the system source and a
 * given one.
 */
#include "app/core/temporary_id.h"

#include <stdexcept>

#include "app/core/crypto_primitives.h"
#include "app/core/text.h"

namespace lumavine {

Bytes TemporaryId::secureRandom(std::size_t count) {
    return crypto::randomBytes(count);
}

std::string TemporaryId::generate(std::optional<std::string_view> previous) {
    return generate(previous, &TemporaryId::secureRandom);
}

std::string TemporaryId::generate(std::optional<std::string_view> previous,
                                  const RandomSource& random) {
    static_assert(alphabet.size() == 32);
    // The chance of drawing the previous ID again is 2^-30; the bound only guards a broken source.
    for (int attempt = 0; attempt < 64; ++attempt) {
        Bytes draw = random(6);
        if (draw.size() != 6) throw std::runtime_error("random source returned a short draw");
        // A byte of 200 gives 200 & 31 = 8, the symbol 'A'.
        std::string id(prefix);
        // 256 is a multiple of 32, so the low five bits of a uniform byte are uniform in 0..31.
        for (std::uint8_t b : draw) id += alphabet[b & 31];
        if (!previous || id != *previous) return id;
    }
    throw std::runtime_error("random source keeps repeating the previous temporary ID");
}

bool TemporaryId::isValid(std::string_view text) {
    // Sizes are in bytes: the prefix takes 3 + 3 + 2 = 8 in UTF-8, so a valid ID has 14.
    if (!text.starts_with(prefix) || text.size() != prefix.size() + 6) return false;
    for (char c : text.substr(prefix.size())) {
        if (alphabet.find(c) == std::string_view::npos) return false;
    }
    return true;
}

std::string TemporaryId::legacy(std::string_view deviceId) {
    std::string head;
    // utf8ToCodePoints throws on malformed text, so such an id is cut by bytes instead.
    if (isValidUtf8(deviceId)) {
        std::u32string cps = utf8ToCodePoints(deviceId);
        head = codePointsToUtf8(std::u32string_view(cps).substr(0, 6));
    } else {
        head = std::string(deviceId.substr(0, 6));
    }
    for (char& c : head) {
        // Only ASCII letters change; bytes of longer characters lie outside this range.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return "旧ID·" + head;
}

}  // namespace lumavine
