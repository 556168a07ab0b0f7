// Temporary IDs: the sender label every text or voice message carries instead of a name,
// "临时·" followed by six symbols of a 32-symbol alphabet without look-alikes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/bytes.h"

namespace lumavine {

class TemporaryId {
public:
    // Secure random bytes of the requested length; tests may pass their own.
    using RandomSource = std::function<Bytes(std::size_t)>;

    static constexpr std::string_view prefix = "临时·";
    static constexpr std::string_view alphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";

    // A new ID, each symbol a separate uniform draw; never equal to `previous`.
    static std::string generate(std::optional<std::string_view> previous = std::nullopt);
    static std::string generate(std::optional<std::string_view> previous,
                                const RandomSource& random);

    // Exactly "临时·" and six symbols of the alphabet (upper case only).
    static bool isValid(std::string_view text);

    // Label of messages without a temporary ID: "旧ID·" and the first six characters of the
    // sender's device id (all of it when shorter), letters in upper case.
    static std::string legacy(std::string_view deviceId);

    // The system's secure random source.
    static Bytes secureRandom(std::size_t count);
};

}  // namespace lumavine
