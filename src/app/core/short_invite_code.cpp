/*
 * Turns a 16-byte random code into everything needed to park an encrypted invite on a relay and
 * fetch it back. The code yields a lookup hash, which names the stored entry, and an encryption
 * key, which stays out of the request body. shortInviteStoreBody seals the invite,
 * checkShortInviteStored confirms the relay's answer, and openShortInvite reverses the sealing and
 * compares the result with what the relay claimed. Sealing and opening must use the same code and
 * the same server text.
 */
#include "app/core/short_invite_code.h"

#include <stdexcept>

#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/errors.h"
#include "app/core/normalize_server.h"
#include "app/core/text.h"

namespace lumavine {
namespace {

constexpr std::string_view kLabel = "amber-harbor-short-invite-v1";
constexpr std::string_view kLookupLabel = "amber-harbor-short-invite-v1:lookup\n";
constexpr std::string_view kEncryptionLabel = "amber-harbor-short-invite-v1:encryption";

bool isB64UrlCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// A string whose bytes are zero-filled when it goes.
struct WipedText {
    std::string text;
    WipedText() = default;
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    ~WipedText() { secureWipe(text); }
};

}  // namespace

// The text is encoded from bytes_, because the parameter has been moved from by then; bytes_ must
// therefore be initialised first.
ShortInviteCode::ShortInviteCode(SecretBytes bytes) : bytes_(std::move(bytes)), text_(b64(bytes_)) {
    if (bytes_.size() != kShortCodeBytes) throw std::invalid_argument("a short code has 16 bytes");
}

ShortInviteCode ShortInviteCode::generate() {
    return ShortInviteCode(SecretBytes::adopt(crypto::randomBytes(kShortCodeBytes)));
}

ShortInviteCode ShortInviteCode::fromBytes(ByteView bytes) {
    return ShortInviteCode(SecretBytes(bytes));
}

std::optional<ShortInviteCode> ShortInviteCode::fromText(std::string_view typed) noexcept {
    try {
        // Wiped on every way out, including the early returns and an exception.
        WipedText cleaned;
        cleaned.text = removeWhiteSpace(typed);
        const std::string& text = cleaned.text;
        if (text.size() != kShortCodeLength) return std::nullopt;
        for (char c : text) {
            if (!isB64UrlCharacter(c)) return std::nullopt;
        }
        SecretBytes bytes = SecretBytes::adopt(unb64(text));
        if (bytes.size() != kShortCodeBytes) return std::nullopt;
        ShortInviteCode code(std::move(bytes));
        // 16 bytes are 128 bits, but 22 characters carry 132, so four bits of the last character
        // are spare. Decoding ignores them, and encoding again exposes a text where they are not
        // zero. This leaves one accepted spelling per code.
        if (code.text_ != text) return std::nullopt;  // stray bits in the last character
        return code;
    } catch (...) {
        return std::nullopt;
    }
}

ShortInviteCode& ShortInviteCode::operator=(const ShortInviteCode& other) {
    if (this != &other) {
        // The old text is wiped before assignment, which could otherwise free its buffer or leave
        // a tail of it behind.
        secureWipe(text_);
        bytes_ = other.bytes_;
        text_ = other.text_;
    }
    return *this;
}

ShortInviteCode& ShortInviteCode::operator=(ShortInviteCode&& other) noexcept {
    if (this != &other) {
        secureWipe(text_);
        bytes_ = std::move(other.bytes_);
        text_ = std::move(other.text_);
    }
    return *this;
}

std::string ShortInviteCode::lookupHash() const {
    // Hashes the label followed by the raw code bytes, not by the code's text form.
    SecretBytes input(crypto::view(kLookupLabel));
    input.resize(kLookupLabel.size() + bytes_.size());
    std::copy(bytes_.view().begin(), bytes_.view().end(), input.data() + kLookupLabel.size());
    return lowerHex(crypto::sha256(input));
}

SecretBytes ShortInviteCode::encryptionKey() const {
    // Uses a label different from that of lookupHash, so the published hash and the key are
    // separate derivations of one code.
    return crypto::hkdfSha256(bytes_, {}, crypto::view(kEncryptionLabel), crypto::kAesGcmKeyBytes);
}

// Binds the ciphertext to this server and code: if either differs by a byte when opening,
// authentication fails.
std::string ShortInviteCode::associatedData(std::string_view server) const {
    std::string ad(kLabel);
    ad += '\n';
    ad += server;
    ad += '\n';
    ad += lookupHash();
    return ad;
}

Json shortInviteStoreBody(const ShortInviteCode& code, const Invite& invite,
                          std::string_view server, std::optional<Bytes> nonce) {
    // The key depends on the code alone, so a caller that passes a nonce must not use it twice
    // with the same code.
    const Bytes iv = nonce ? std::move(*nonce) : crypto::randomBytes(crypto::kAesGcmNonceBytes);
    const std::string lookupHash = code.lookupHash();
    WipedText plain;
    plain.text = invite.encode();
    const Bytes sealed =
        crypto::aesGcmSeal(code.encryptionKey(), iv, crypto::view(code.associatedData(server)),
                           crypto::view(plain.text));
    Json body = Json::object();
    body["v"] = 1;
    body["lookupHash"] = lookupHash;
    body["nonce"] = b64(iv);
    body["ciphertext"] = b64(sealed);
    return body;
}

void checkShortInviteStored(const Json& answer, std::int64_t expiresAt) {
    // The relay has to repeat the exact expiry; a shortened or extended one counts as unconfirmed.
    if (!numberIs(jsonField(answer, "v"), 1, NumberReading::value) ||
        !numberIs(jsonField(answer, "expiresAt"), expiresAt, NumberReading::value)) {
        throw FormatException(kShortInviteUnconfirmed);
    }
}

Invite openShortInvite(const Json& answer, const ShortInviteCode& code, std::string_view server,
                       std::optional<std::int64_t> nowMs) {
    // The catch below gives every failure the same message, whether from a malformed answer,
    // decryption or invite parsing.
    try {
        const auto nonceText = jsonText(answer, "nonce");
        const auto sealedText = jsonText(answer, "ciphertext");
        const Json* expiresField = jsonField(answer, "expiresAt");
        const auto expiresAt = expiresField ? jsonTimeMs(*expiresField) : std::nullopt;
        if (!numberIs(jsonField(answer, "v"), 1, NumberReading::value) || !nonceText ||
            !sealedText || !expiresAt) {
            throw FormatException(kShortInviteUnreadable);
        }
        // The text length is limited before decoding, so an oversized answer costs no decoding
        // work.
        if (sealedText->size() > kMaxShortInviteCiphertextText) {
            throw FormatException(kShortInviteUnreadable);
        }
        const Bytes nonce = unb64(*nonceText);
        const Bytes sealed = unb64(*sealedText);
        if (nonce.size() != crypto::kAesGcmNonceBytes ||
            sealed.size() < kMinShortInviteSealedBytes ||
            sealed.size() > kMaxShortInviteSealedBytes) {
            throw FormatException(kShortInviteUnreadable);
        }
        const SecretBytes plain = crypto::aesGcmOpen(
            code.encryptionKey(), nonce, crypto::view(code.associatedData(server)), sealed);
        WipedText text;
        text.text = decodeUtf8(plain);
        Invite invite = Invite::parse(text.text, normalizeServer, nowMs);
        // The outer expiry is not part of the associated data, so it is compared with the one
        // sealed inside the invite.
        if (invite.server != server || invite.expiresAt != *expiresAt) {
            // The secrets are wiped here because the invite is discarded; on success they pass to
            // the caller with it.
            secureWipe(invite.secret);
            secureWipe(invite.groupKey);
            throw FormatException(kShortInviteUnreadable);
        }
        return invite;
    } catch (...) {
        throw FormatException(kShortInviteUnreadable);
    }
}

}  // namespace lumavine
