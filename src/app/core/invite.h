// An invite: everything a device needs to join a group (relay, group, invite secret, group key,
// expiry and the versions the group requires), with its link form and the reader of every written
// form a joiner may paste. Immutable.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lumavine {

// Turns a relay address into its canonical origin or throws FormatException (normalizeServer).
using ServerNormalizer = std::function<std::string(std::string_view)>;

inline constexpr std::string_view kInviteLinkPrefix = "quillbay://join#";
// Longest pasted text `Invite::parse` reads.
inline constexpr std::size_t kMaxInviteTextLength = 8192;
// Bytes of the secret a joiner presents to the relay.
inline constexpr std::size_t kInviteSecretBytes = 32;

struct Invite {
    std::string server;
    std::string groupId;
    std::string name;
    std::string inviteId;
    std::string secret;
    std::string groupKey;
    std::int64_t expiresAt = 0;
    std::int64_t keyEpoch = 0;
    std::int64_t protocolVersion = 1;
    std::int64_t privacyEpoch = 1;
    std::int64_t minClientBuild = 0;

    // Reads a pasted invite: the link, the bare base64url JSON or the compact binary form. Every
    // failure is a FormatException with the text the join screen shows, except those of the
    // base64url decoder, the UTF-8 decoder and the JSON parser, which pass through. `nowMs`
    // defaults to the current time; `defaultServer` (the relay of invites that name none) to the
    // build's default relay.
    static Invite parse(std::string_view text, const ServerNormalizer& normalize,
                        std::optional<std::int64_t> nowMs = std::nullopt,
                        std::optional<std::string> defaultServer = std::nullopt);

    // "quillbay://join#" + base64url of the compact JSON object (version 1 when keyEpoch < 1).
    std::string encode() const;

    bool operator==(const Invite&) const = default;
};

}  // namespace lumavine
