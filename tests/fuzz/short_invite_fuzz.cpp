// libFuzzer target for reading a short invite code's relay answers (built by scripts/test-extra.sh
// with clang). The first input byte picks the form of the rest:
//   even: the fetch answer as JSON text. Opening it must return an invite of the client's server
//         with the answer's expiry, or fail with the one unreadable-code text; the store-answer
//         check must pass or fail with its one text.
//   odd:  a plaintext, sealed as the relay would hand it out. Opening must succeed exactly when
//         the plaintext reads as an invite of the client's server on its own.
// Anything else (a crash, another exception, a broken rule) stops the run. Typed text is also
// read as a code each time: a code that is accepted must write itself back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/errors.h"
#include "app/core/normalize_server.h"
#include "app/core/short_invite_code.h"
#include "app/core/text.h"

using namespace lumavine;

namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr const char* kServer = "https://relay.test:8443";

void check(bool ok) {
    if (!ok) std::abort();
}

const ShortInviteCode& knownCode() {
    static const ShortInviteCode code = [] {
        Bytes bytes(kShortCodeBytes);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
        return ShortInviteCode::fromBytes(bytes);
    }();
    return code;
}

// The invite inside `answer`, or nothing when it is refused with the unreadable-code text.
std::optional<Invite> open(const Json& answer) {
    try {
        Invite invite = openShortInvite(answer, knownCode(), kServer, kNow);
        check(invite.server == kServer);
        return invite;
    } catch (const FormatException& e) {
        check(std::string(e.what()) == kShortInviteUnreadable);
        return std::nullopt;
    }
}

void fuzzAnswer(std::string_view text) {
    Json answer;
    try {
        answer = parseJson(text);
    } catch (const nlohmann::json::exception&) {
        return;
    }
    if (auto invite = open(answer)) {
        check(numberIs(jsonField(answer, "expiresAt"), invite->expiresAt, NumberReading::integer));
    }
    try {
        checkShortInviteStored(answer, kNow);
    } catch (const FormatException& e) {
        check(std::string(e.what()) == kShortInviteUnconfirmed);
    }
}

void fuzzPlaintext(std::string_view plain) {
    std::optional<Invite> direct;
    try {
        direct = Invite::parse(decodeUtf8(crypto::view(plain)), normalizeServer, kNow);
    } catch (const std::exception&) {
    }
    const ShortInviteCode& code = knownCode();
    const Bytes nonce(crypto::kAesGcmNonceBytes, 0x5a);
    const Bytes sealed =
        crypto::aesGcmSeal(code.encryptionKey(), nonce, crypto::view(code.associatedData(kServer)),
                           crypto::view(plain));
    Json answer = Json::object();
    answer["v"] = 1;
    answer["nonce"] = b64(nonce);
    answer["ciphertext"] = b64(sealed);
    answer["expiresAt"] = direct ? direct->expiresAt : kNow + 1;
    const std::optional<Invite> opened = open(answer);
    const bool fits = !plain.empty() && b64(sealed).size() <= kMaxShortInviteCiphertextText;
    check(opened.has_value() == (fits && direct && direct->server == kServer));
    if (opened) check(*opened == *direct);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (auto code = ShortInviteCode::fromText(rest)) {
        check(code->text().size() == kShortCodeLength && ShortInviteCode::isCode(code->text()));
        check(code->text() == removeWhiteSpace(rest));
    }
    if (data[0] % 2 == 0) {
        fuzzAnswer(rest);
    } else {
        fuzzPlaintext(rest);
    }
    return 0;
}
