/*
 * Sorts an HTTP answer into a decoded object, a quota back-off or an upgrade demand, and throws
 * ApiException for the rest. The body must be valid UTF-8 and JSON whatever the status, so that
 * check comes first. Success statuses then need an object, while other statuses are judged by the
 * body's "error" member together with the status.
 */
#include "app/net/response_classifier.h"

#include <algorithm>
#include <cctype>

#include "app/core/text.h"
#include "app/net/api_errors.h"

namespace lumavine {
namespace {

constexpr int kDefaultQuotaSeconds = 60;
constexpr int kMinQuotaSeconds = 1;
constexpr int kMaxQuotaSeconds = 900;

std::int64_t clampQuota(std::int64_t seconds) {
    return std::clamp<std::int64_t>(seconds, kMinQuotaSeconds, kMaxQuotaSeconds);
}

// A whole number with an optional sign, saturating instead of overflowing.
std::optional<std::int64_t> parseWholeNumber(std::string_view text) {
    std::string_view s = text;
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        // Capping at each digit keeps the next step at 10,000,000,009 or less, far inside 64 bits,
        // however long the text is.
        value = std::min<std::int64_t>(value * 10 + (c - '0'), 1'000'000'000);
    }
    return negative ? -value : value;
}

// A member of the error object as text: strings as they are, numbers in decimal; anything else
// counts as missing.
std::optional<std::string> memberText(const Json& error, const char* key) {
    if (!error.is_object()) return std::nullopt;
    auto it = error.find(key);
    if (it == error.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number()) return it->dump();
    return std::nullopt;
}

// Only a string matches here, whereas memberText also accepts a numeric code for the thrown error.
bool hasCode(const Json& error, std::string_view code) {
    if (!error.is_object()) return false;
    auto it = error.find("code");
    return it != error.end() && it->is_string() && it->get<std::string>() == code;
}

}  // namespace

int quotaRetrySeconds(const Json& error, const std::optional<std::string>& retryAfterHeader) {
    if (error.is_object()) {
        auto it = error.find("retryAfterSeconds");
        if (it != error.end()) {
            // The body's value wins over the header. One that jsonInteger does not accept falls
            // through to the header instead of failing.
            if (auto seconds = jsonInteger(*it)) return static_cast<int>(clampQuota(*seconds));
        }
    }
    if (retryAfterHeader) {
        // A header of "-5" parses and is raised to 1 s, "5000" is lowered to 900 s, and a date or
        // "1.5" does not parse, which leaves the default of 60 s.
        if (auto seconds = parseWholeNumber(*retryAfterHeader)) {
            return static_cast<int>(clampQuota(*seconds));
        }
    }
    return kDefaultQuotaSeconds;
}

ClassifiedResponse classifyResponse(int status, std::string_view body,
                                    const std::optional<std::string>& retryAfterHeader) {
    Json decoded;
    bool isJson = isValidUtf8(body);
    if (isJson) {
        try {
            decoded = parseJson(body);
        } catch (const std::exception&) {
            isJson = false;
        }
    }
    if (!isJson) {
        throw ApiException("服务返回了无法识别的响应（" + std::to_string(status) + "）",
                           "request_failed", status);
    }

    if (status >= 200 && status <= 299) {
        if (!decoded.is_object()) throw ApiException("服务响应格式错误");
        return {ClassifiedResponse::Kind::Object, std::move(decoded), 0, std::nullopt};
    }

    // Stays a non-object when the body has no "error" member, so the code checks below fail and
    // the final throw uses its fallback texts.
    Json error;
    if (decoded.is_object()) {
        auto it = decoded.find("error");
        if (it != decoded.end()) error = *it;
    }
    // Status and code must both match: a 503 with another code ends in the general throw below.
    if (status == 503 && hasCode(error, "storage_quota_exceeded")) {
        return {ClassifiedResponse::Kind::StorageQuota, Json(),
                quotaRetrySeconds(error, retryAfterHeader), std::nullopt};
    }
    if (status == 426 && hasCode(error, "client_upgrade_required")) {
        std::optional<Json> policy;
        // Looking up a member is valid here because hasCode has already established that the error
        // is an object. A policy of another type counts as absent.
        auto it = error.find("policy");
        if (it != error.end() && it->is_object()) policy = *it;
        return {ClassifiedResponse::Kind::UpgradeRequired, Json(), 0, std::move(policy)};
    }
    throw ApiException(memberText(error, "message").value_or("请求失败"),
                       memberText(error, "code").value_or("request_failed"), status);
}

}  // namespace lumavine
