/*
 * Decides whether a signed request is accepted and which device sent it. readHead() does the
 * checks that need just the headers, from form and access code to time window and nonce, and
 * records nothing. verify() runs it first, then checks the signature over the method, target, body
 * digest and header values, and only then charges the allowance and records the nonce. Refusals
 * are thrown as errors, so a returned value means that every check passed.
 */
#include "relay/request_verifier.h"

#include <charconv>
#include <optional>

#include <openssl/crypto.h>

#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/json_util.h"
#include "app/core/request_signing.h"
#include "relay/relay_error.h"

namespace lumavine::relay {

namespace {

namespace headers = request_headers;

// One error for all malformed headers, so the reply does not tell which one was at fault.
RelayError malformed() {
    return RelayError(401, "invalid_signed_headers", "请求缺少有效的签名信息");
}

// The single value of a header; a missing or repeated header is refused.
std::string_view single(const boost::beast::http::fields& fields, std::string_view name) {
    auto range = fields.equal_range(name);
    if (range.first == range.second || std::next(range.first) != range.second) throw malformed();
    return range.first->value();
}

// A decimal integer written without sign or leading zeros, in lo..hi.
std::int64_t decimal(std::string_view text, std::int64_t lo, std::int64_t hi) {
    // At most 16 characters, which a 64-bit integer holds without overflow. "0" passes, "007" does
    // not, so a number has one spelling in the signed text.
    if (text.empty() || text.size() > 16 || (text.size() > 1 && text[0] == '0')) throw malformed();
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing characters: "12a" parses as 12 but stops before the end.
    if (ec != std::errc() || end != text.data() + text.size() || value < lo || value > hi) {
        throw malformed();
    }
    return value;
}

// Random UUID text as clients send it; a small alphabet keeps the signing text unambiguous.
bool validNonce(std::string_view nonce) {
    if (nonce.size() < 8 || nonce.size() > 64) return false;
    for (char c : nonce) {
        bool ok =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

RelayError RequestVerifier::replayed() {
    return RelayError(401, "replayed_request", "请求已被处理过，请重新发送");
}

// The views point into the request's header fields, so a Head must not outlive them; `device` and
// `claim` own their data.
struct RequestVerifier::Head {
    std::string_view deviceKey;
    std::string_view timestamp;
    std::string_view nonce;
    std::string_view clientBuild;
    std::string_view protocolVersion;
    std::string_view privacyEpoch;
    std::string_view signature;
    VerifiedDevice device;
    NonceClaim claim;
};

RequestVerifier::RequestVerifier(std::int64_t windowSeconds,
                                 const std::vector<std::string>& accessCodes, ReplayGuard& replay,
                                 NonceAllowance& allowance)
    : windowMs_(windowSeconds * 1000), replay_(replay), allowance_(allowance) {
    // Hashing gives codes of different lengths digests of one length, which the comparison in
    // checkAccessCode() needs.
    for (const auto& code : accessCodes) accessCodeDigests_.push_back(crypto::sha256(code));
}

// With no codes configured everyone passes. A missing or repeated header counts as no match and
// gets the same 403 as a wrong code.
void RequestVerifier::checkAccessCode(const boost::beast::http::fields& fields) const {
    if (accessCodeDigests_.empty()) return;
    auto range = fields.equal_range(headers::registrationCode);
    bool match = false;
    if (range.first != range.second && std::next(range.first) == range.second) {
        // Digests of equal length compared in constant time, every code each time.
        Bytes given = crypto::sha256(range.first->value());
        for (const auto& digest : accessCodeDigests_) {
            // The comparison stands left of `||` so that it still runs after a match; swapped, the
            // loop would stop comparing and its time would show which code matched.
            match = (CRYPTO_memcmp(given.data(), digest.data(), digest.size()) == 0) || match;
        }
    }
    if (!match) throw RelayError(403, "invalid_registration_code", "服务访问码无效");
}

RequestVerifier::Head RequestVerifier::readHead(const boost::beast::http::fields& fields,
                                                std::string_view address, std::int64_t nowMs) {
    Head head;
    head.deviceKey = single(fields, headers::deviceKey);
    head.timestamp = single(fields, headers::timestamp);
    head.nonce = single(fields, headers::nonce);
    head.clientBuild = single(fields, headers::clientBuild);
    head.protocolVersion = single(fields, headers::protocolVersion);
    head.privacyEpoch = single(fields, headers::privacyEpoch);
    head.signature = single(fields, headers::signature);

    // Canonical form matters because the key's text becomes part of the nonce key and the
    // allowance key: a second spelling of the same bytes would count as another device.
    if (!isCanonicalB64(head.deviceKey, crypto::kEd25519PublicKeyBytes) ||
        !isCanonicalB64(head.signature, crypto::kEd25519SignatureBytes) ||
        !validNonce(head.nonce)) {
        throw malformed();
    }
    std::int64_t sentAt = decimal(head.timestamp, 0, kMaxTimeMs);
    head.device.clientBuild = decimal(head.clientBuild, 1, kMaxSafeInteger);
    head.device.protocolVersion = decimal(head.protocolVersion, 1, kMaxSafeInteger);
    head.device.privacyEpoch = decimal(head.privacyEpoch, 1, kMaxSafeInteger);

    checkAccessCode(fields);

    // Both ends are included: with a window of 300 s and a clock at 1,000,000 ms, times from
    // 700,000 to 1,300,000 pass. One sent at 700,000 is remembered until 1,000,001, the first
    // moment this check refuses it.
    if (sentAt < nowMs - windowMs_ || sentAt > nowMs + windowMs_) {
        throw RelayError(401, "stale_request", "请求时间与服务时间相差过大，请校准本机时间");
    }
    // A nonce is remembered until its timestamp leaves the window; after that the timestamp
    // check refuses the request anyway.
    head.claim = {std::string(head.deviceKey) + ":" + std::string(head.nonce),
                  sentAt + windowMs_ + 1};
    // An early look that spares the signature check for known repeats. It reserves nothing;
    // `admit` in verify() has the final word.
    if (replay_.contains(head.claim.key, nowMs)) throw replayed();
    if (auto until = allowance_.fullUntil(head.deviceKey, address, nowMs)) {
        throw NonceAllowance::refusal(*until, nowMs);
    }
    return head;
}

// Runs the header checks alone. Passing says nothing about the signature, and no nonce is used up,
// so verify() must still follow.
void RequestVerifier::checkHead(const boost::beast::http::fields& fields, std::string_view address,
                                std::int64_t nowMs) {
    (void)readHead(fields, address, nowMs);
}

VerifiedRequest RequestVerifier::verify(std::string_view method, std::string_view target,
                                        const boost::beast::http::fields& fields,
                                        std::string_view body, std::string_view address,
                                        std::int64_t nowMs) {
    Head head = readHead(fields, address, nowMs);

    std::string bodyDigest = requestBodyDigest(body);
    std::string text =
        requestSigningText({method, target, head.timestamp, head.nonce, bodyDigest,
                            head.clientBuild, head.protocolVersion, head.privacyEpoch});
    Bytes publicKey = unb64(head.deviceKey);
    // Comes before the charge, so a request with a forged signature cannot use up the allowance of
    // the device it names.
    if (!crypto::ed25519Verify(publicKey, crypto::view(text), unb64(head.signature))) {
        throw RelayError(401, "invalid_signature", "请求签名无效");
    }

    // Counted before it is kept, and kept only when it is new: neither a refused nor a repeated
    // nonce takes room.
    NonceClaim& claim = head.claim;
    if (auto until = allowance_.charge(head.deviceKey, address, claim.forgetAtMs, nowMs)) {
        throw NonceAllowance::refusal(*until, nowMs);
    }
    // Two copies may both get past the earlier look; one is admitted here, and the other gives
    // back its charge with the same key, address and time.
    if (!replay_.admit(claim.key, claim.forgetAtMs, nowMs)) {
        allowance_.refund(head.deviceKey, address, claim.forgetAtMs);
        throw replayed();
    }

    VerifiedDevice device = std::move(head.device);
    device.publicKey = std::string(head.deviceKey);
    // The id is the hash of the decoded key bytes, so it follows from the key that signed and is
    // not taken from a header.
    device.deviceId = b64(crypto::sha256(publicKey));
    return {std::move(device), std::move(claim)};
}

}  // namespace lumavine::relay
