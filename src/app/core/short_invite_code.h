// Short invite codes: a 22-character code that stands for an invite kept at the relay. The owner
// seals the invite text under a key derived from the code and stores it under a lookup hash of the
// code; the relay never sees the code, the key or the invite. A joiner types the code, derives the
// same hash and key, fetches the sealed invite and opens it. Qt-free: the exchange with the relay
// is in ShortInviteService.
//
//     ShortInviteCode code = ShortInviteCode::generate();
//     Json body = shortInviteStoreBody(code, invite, server);   // POST .../invites/<id>/short
//     checkShortInviteStored(answer, invite.expiresAt);
//     ...
//     auto typed = ShortInviteCode::fromText(pasted);            // nothing when not a code
//     Invite invite = openShortInvite(answer, *typed, server);   // GET /v1/invite-codes/<hash>
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/bytes.h"
#include "app/core/invite.h"
#include "app/core/json_util.h"

namespace lumavine {

inline constexpr std::size_t kShortCodeBytes = 16;
inline constexpr std::size_t kShortCodeLength = 22;
// Limits of a fetched sealed invite: its ciphertext text, and its decoded bytes (tag included).
inline constexpr std::size_t kMaxShortInviteCiphertextText = 8192;
inline constexpr std::size_t kMinShortInviteSealedBytes = 17;
inline constexpr std::size_t kMaxShortInviteSealedBytes = 6144;

// Texts of short-code failures.
inline constexpr const char* kShortInviteWrongServer = "邀请码与当前服务不一致";
inline constexpr const char* kShortInviteUnconfirmed = "无法确认短邀请码，请重试";
inline constexpr const char* kShortInviteNotACode = "请输入有效的邀请码";
inline constexpr const char* kShortInviteUnreadable = "邀请码无效或已过期，请重新获取";

// One code: its 16 bytes and its text. Both are secret (they give the key) and are zero-filled
// when the value goes.
class ShortInviteCode {
public:
    // 16 bytes from the system's secure random source.
    static ShortInviteCode generate();
    // The code of typed or pasted text: white space removed wherever it stands, then exactly 22
    // characters of the base64url alphabet that decode to 16 bytes and encode back to the same
    // text (the last character carries no stray bits). Nothing otherwise; never throws.
    static std::optional<ShortInviteCode> fromText(std::string_view typed) noexcept;
    static bool isCode(std::string_view typed) noexcept { return fromText(typed).has_value(); }
    // For tests with fixed bytes; `bytes` must hold 16 bytes.
    static ShortInviteCode fromBytes(ByteView bytes);

    ShortInviteCode(const ShortInviteCode& other) = default;
    ShortInviteCode(ShortInviteCode&& other) noexcept = default;
    ShortInviteCode& operator=(const ShortInviteCode& other);
    ShortInviteCode& operator=(ShortInviteCode&& other) noexcept;
    ~ShortInviteCode() { secureWipe(text_); }

    const std::string& text() const { return text_; }
    // 64 lower-case hex digits of SHA-256("amber-harbor-short-invite-v1:lookup\n" || code bytes).
    std::string lookupHash() const;
    // HKDF-SHA-256 of the code bytes, empty salt, info "amber-harbor-short-invite-v1:encryption".
    SecretBytes encryptionKey() const;
    // "amber-harbor-short-invite-v1\n" + server + "\n" + lookup hash.
    std::string associatedData(std::string_view server) const;

private:
    explicit ShortInviteCode(SecretBytes bytes);

    SecretBytes bytes_;
    std::string text_;
};

// The store request's body: {"v": 1, "lookupHash", "nonce", "ciphertext"}, the invite's link text
// sealed with AES-256-GCM under the code's key, a fresh random nonce unless one is given, and the
// associated data of `server`.
Json shortInviteStoreBody(const ShortInviteCode& code, const Invite& invite,
                          std::string_view server, std::optional<Bytes> nonce = std::nullopt);

// The store answer must be an object whose "v" is 1 and whose "expiresAt" is `expiresAt`; throws
// FormatException(kShortInviteUnconfirmed) otherwise.
void checkShortInviteStored(const Json& answer, std::int64_t expiresAt);

// Opens the fetch answer ({"v": 1, "nonce", "ciphertext", integer "expiresAt"}) with the code's
// key and the associated data of `server`, and reads the invite inside. The invite must name
// `server` and expire when the answer says. Every failure is FormatException(
// kShortInviteUnreadable). `nowMs` defaults to the current time.
Invite openShortInvite(const Json& answer, const ShortInviteCode& code, std::string_view server,
                       std::optional<std::int64_t> nowMs = std::nullopt);

}  // namespace lumavine
