/*
 * Turns pasted invitation text into a checked Invite and writes an Invite back as a link. parse
 * unwraps a link if there is one, removes white space, decodes the base64url text and lets the
 * first byte choose between the compact and the JSON form. Both forms end in fromObject, so they
 * obey the same rules. encode writes the JSON form.
 */
#include "app/core/invite.h"

#include "app/core/b64.h"
#include "app/core/compact_invite.h"
#include "app/core/core_clock.h"
#include "app/core/crypto_primitives.h"
#include "app/core/errors.h"
#include "app/core/json_util.h"
#include "app/core/run_settings.h"
#include "app/core/text.h"
#include "app/core/uuid.h"

namespace lumavine {
namespace {

constexpr const char* kNotALink = "请粘贴有效的邀请码";
constexpr const char* kBadVersion = "邀请码版本无效";
constexpr const char* kBadSecurityVersion = "邀请码安全版本无效";

// Only the first argument is lowered, so the second must already be in lower case.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != static_cast<unsigned char>(b[i])) {
            return false;
        }
    }
    return true;
}

// Reads "quillbay://join#<fragment>" and returns the fragment with its percent-escapes decoded.
// Scheme and host compare without regard to case, as URIs do; user information, a port that is
// not a number, a path, a query (even an empty one) or an empty fragment are refused.
std::string linkFragment(std::string_view link) {
    const auto colon = link.find(':');
    if (colon == std::string_view::npos || !equalsIgnoringCase(link.substr(0, colon), "quillbay") ||
        link.substr(colon + 1, 2) != "//") {
        throw FormatException(kNotALink);
    }
    std::string_view rest = link.substr(colon + 3);
    const auto authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view host = rest.substr(0, authorityEnd);
    const auto portColon = host.find(':');
    // The port is checked and dropped, so "join:80" and "join:" both leave "join". User
    // information fails here or at the host comparison: "u:1@join" has a non-digit after the
    // colon, and "u@join" is not "join".
    if (portColon != std::string_view::npos) {
        for (char c : host.substr(portColon + 1)) {
            if (c < '0' || c > '9') throw FormatException(kNotALink);
        }
        host = host.substr(0, portColon);
    }
    rest.remove_prefix(authorityEnd);
    // The rest begins with '#' only when no path or query stands before the fragment. A second '#'
    // is refused too.
    if (!equalsIgnoringCase(host, "join") || rest.size() < 2 || rest.front() != '#' ||
        rest.find('#', 1) != std::string_view::npos) {
        throw FormatException(kNotALink);
    }
    std::string fragment;
    for (std::size_t i = 1; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            fragment += rest[i];
            continue;
        }
        // Both digits must lie inside the text: "%2D" gives 2 * 16 + 13 = 45, a hyphen, while "%2"
        // at the end is refused.
        const int hi = i + 2 < rest.size() ? hexDigitValue(rest[i + 1]) : -1;
        const int lo = i + 2 < rest.size() ? hexDigitValue(rest[i + 2]) : -1;
        if (hi < 0 || lo < 0) throw FormatException(kNotALink);
        fragment += static_cast<char>(hi * 16 + lo);
        // Together with the loop's own step this moves past all three characters of the escape.
        i += 2;
    }
    return fragment;
}

std::int64_t integerIn(const Json& o, const char* key, std::int64_t lo, std::int64_t hi) {
    auto it = o.find(key);
    if (it == o.end() || !isIntegerIn(*it, lo, hi)) throw FormatException(kBadSecurityVersion);
    return *jsonInteger(*it);
}

// The checks shared by the JSON and the compact form.
Invite fromObject(const Json& o, const ServerNormalizer& normalize, std::int64_t nowMs) {
    if (!o.is_object()) throw FormatException(kBadVersion);
    const Json* v = jsonField(o, "v");
    const bool version2 = numberIs(v, 2, NumberReading::value);
    if (!version2 && !numberIs(v, 1, NumberReading::value)) throw FormatException(kBadVersion);

    Invite invite;
    if (version2) {
        invite.keyEpoch = integerIn(o, "keyEpoch", 1, kMaxSafeInteger);
        if (!numberIs(jsonField(o, "protocolVersion"), 2, NumberReading::value)) {
            throw FormatException(kBadSecurityVersion);
        }
        invite.protocolVersion = 2;
        invite.privacyEpoch = integerIn(o, "privacyEpoch", 2, kMaxSafeInteger);
        invite.minClientBuild = integerIn(o, "minClientBuild", 1, kMaxSafeInteger);
    } else {
        // contains also finds a key whose value is null, so version 1 must leave these four out
        // entirely.
        for (const char* key : {"keyEpoch", "protocolVersion", "privacyEpoch", "minClientBuild"}) {
            if (o.contains(key)) throw FormatException(kBadSecurityVersion);
        }
    }

    // The two arrays are paired by position, so a new field must go into both at the same place.
    std::string* const texts[] = {&invite.server,   &invite.groupId, &invite.name,
                                  &invite.inviteId, &invite.secret,  &invite.groupKey};
    const char* const textKeys[] = {"server", "groupId", "name", "inviteId", "secret", "groupKey"};
    for (std::size_t i = 0; i < std::size(textKeys); ++i) {
        auto text = jsonText(o, textKeys[i]);
        if (!text || text->empty()) throw FormatException("邀请码不完整");
        *texts[i] = std::move(*text);
    }

    const auto expiresAt = o.find("expiresAt");
    // An absent time and an unreadable one both become nullopt and are reported with the same text
    // as a bad key.
    const std::optional<std::int64_t> expiry =
        expiresAt == o.end() ? std::nullopt : jsonTimeMs(*expiresAt);
    if (!expiry || !decodesToLength(invite.secret, kInviteSecretBytes) ||
        !decodesToLength(invite.groupKey, crypto::kAesGcmKeyBytes)) {
        throw FormatException("邀请码密钥无效");
    }
    invite.expiresAt = *expiry;
    // An invitation expires at its very instant: with expiresAt 1000 and the clock at 1000 it is
    // refused.
    if (invite.expiresAt <= nowMs) throw FormatException("邀请码已过期");
    if (!isUuidText(invite.groupId, 4, 4) || !isUuidText(invite.inviteId, 4, 4)) {
        throw FormatException("邀请码标识无效");
    }
    invite.server = normalize(invite.server);
    return invite;
}

}  // namespace

Invite Invite::parse(std::string_view pasted, const ServerNormalizer& normalize,
                     std::optional<std::int64_t> nowMs, std::optional<std::string> defaultServer) {
    // Measured on the raw paste, so surrounding white space counts toward the limit.
    if (utf16Length(pasted) > kMaxInviteTextLength) throw FormatException("邀请码过长");
    std::string text = trimWhiteSpace(pasted);
    if (text.find("://") != std::string::npos) text = linkFragment(text);
    // Runs after the link is unwrapped, so line breaks inside a wrapped code and spaces that came
    // from "%20" both disappear before decoding.
    text = removeWhiteSpace(text);
    if (text.empty()) throw FormatException("请粘贴邀请码");

    const Bytes bytes = unb64(text);
    const Json object =
        !bytes.empty() && bytes[0] == kCompactInviteMarker
            ? CompactInvite::read(bytes, defaultServer.value_or(run_settings::defaultServer()))
            : parseJson(decodeUtf8(bytes));
    return fromObject(object, normalize, nowMs.value_or(currentTimeMs()));
}

// An epoch below 1 writes version 1 without the four security fields, because fromObject refuses a
// version 1 invitation that has them.
std::string Invite::encode() const {
    Json o = Json::object();
    o["v"] = keyEpoch < 1 ? 1 : 2;
    o["server"] = server;
    o["groupId"] = groupId;
    o["name"] = name;
    o["inviteId"] = inviteId;
    o["secret"] = secret;
    o["groupKey"] = groupKey;
    o["expiresAt"] = expiresAt;
    if (keyEpoch > 0) {
        o["keyEpoch"] = keyEpoch;
        o["protocolVersion"] = protocolVersion;
        o["privacyEpoch"] = privacyEpoch;
        o["minClientBuild"] = minClientBuild;
    }
    return std::string(kInviteLinkPrefix) + b64(crypto::view(compactJson(o)));
}

}  // namespace lumavine
