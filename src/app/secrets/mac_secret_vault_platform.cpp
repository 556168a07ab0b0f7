/*
 * Sends the vault's three requests to the host through call(), which puts one time limit on each,
 * and turns the untyped answers into a key or a list of names. Both key requests end in
 * _decodeMaster, which checks the text and wipes it.
 */
#include "app/secrets/mac_secret_vault_platform.h"

#include <algorithm>
#include <set>

#include "app/async/timeout.h"
#include "app/core/b64.h"
#include "app/core/errors.h"
#include "app/core/text.h"
#include "app/core/wiped.h"

namespace lumavine {
namespace {
const char* const kMasterFormat = "密钥库主密钥格式无效";
const char* const kMasterLength = "密钥库主密钥长度无效";
const char* const kLegacyUnconfirmed = "无法确认原密钥项目，已停止迁移";

bool isReserved(const std::string& name) {
    const auto& reserved = MacSecretVaultPlatform::kReservedLegacyNames;
    return std::find(reserved.begin(), reserved.end(), name) != reserved.end();
}
}  // namespace

MacSecretVaultPlatform::MacSecretVaultPlatform(BinaryMessenger& messenger, Clock& clock)
    : channel_(messenger, std::string(kChannel)), clock_(clock) {}

namespace {
// The answer in a holder that wipes it, so that the copy the time limit keeps holds no key.
QCoro::Task<std::shared_ptr<ChannelValue>> wiped(QCoro::Task<ChannelValue> answer) {
    co_return makeWiped(co_await std::move(answer));
}
}  // namespace

QCoro::Task<ChannelValue> MacSecretVaultPlatform::call(std::string method) const {
    std::shared_ptr<ChannelValue> answer =
        co_await withTimeout(clock_, kCallLimit, wiped(channel_.invokeMethod(std::move(method))));
    // The value moves out of the wiping holder, so from here the caller owns the key text and
    // _decodeMaster has to wipe it.
    co_return std::move(*answer);
}

SecretBytes MacSecretVaultPlatform::_decodeMaster(ChannelValue& answer) {
    if (!answer.isString()) throw FormatException(kMasterFormat);
    // A reference, so that the wipes below reach the answer's own text and not a copy.
    std::string& text = answer.asString();
    SecretBytes key;
    try {
        key = SecretBytes::adopt(unbase64Standard(text));
    } catch (...) {
        secureWipe(text);
        throw;
    }
    secureWipe(text);
    // Checked after the wipe, so a key of the wrong length leaves no text behind either.
    if (key.size() != kMasterKeyBytes) throw FormatException(kMasterLength);
    return key;
}

QCoro::Task<std::optional<SecretBytes>> MacSecretVaultPlatform::readMaster() const {
    ChannelValue answer = co_await call("readMaster");
    if (answer.isNull()) co_return std::nullopt;
    co_return _decodeMaster(answer);
}

QCoro::Task<SecretBytes> MacSecretVaultPlatform::createMaster() const {
    ChannelValue answer = co_await call("createMaster");
    co_return _decodeMaster(answer);
}

QCoro::Task<std::vector<std::string>> MacSecretVaultPlatform::listLegacyKeys() const {
    ChannelValue answer = co_await call("listLegacyKeys");
    if (!answer.isList()) throw FormatException(kLegacyUnconfirmed);
    std::set<std::string> names;
    for (const auto& item : answer.asList()) {
        // One empty or non-text name fails the whole list, while a reserved name is just left out.
        if (!item.isString() || item.asString().empty()) throw FormatException(kLegacyUnconfirmed);
        if (!isReserved(item.asString())) names.insert(item.asString());
    }
    // Ascending in UTF-16 code units, the order the vault sorts names in.
    std::vector<std::string> sorted(names.begin(), names.end());
    // The set's byte order is not enough: U+FFFD (EF BF BD) comes before U+1F600 (F0 9F 98 80) in
    // bytes, but after it in UTF-16, where the latter starts with D83D.
    std::sort(sorted.begin(), sorted.end(),
              [](const std::string& a, const std::string& b) { return compareUtf16(a, b) < 0; });
    co_return sorted;
}

}  // namespace lumavine
