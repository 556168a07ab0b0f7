/*
 * Builds refusals as exceptions: the shared ones pair a status with a code and text, two chainable
 * setters add members and headers, and body() merges the members into the JSON error object.
 * Headers stay out of that object.
 */
#include "relay/relay_error.h"

namespace lumavine::relay {

RelayError::RelayError(int status, std::string code, const std::string& message)
    : std::runtime_error(message), status_(status), code_(std::move(code)) {}

// A key set twice keeps its last value, whereas withHeader appends and keeps both.
RelayError& RelayError::with(const std::string& key, Json value) {
    extra_[key] = std::move(value);
    return *this;
}

RelayError& RelayError::withHeader(std::string name, std::string value) {
    headers_.emplace_back(std::move(name), std::move(value));
    return *this;
}

Json RelayError::body() const {
    Json error = Json::object();
    error["code"] = code_;
    error["message"] = what();
    // Copied last, so an extra member named "code" or "message" replaces the one set above.
    for (const auto& [key, value] : extra_.items()) error[key] = value;
    return Json{{"error", std::move(error)}};
}

RelayError RelayError::badRequest(const std::string& message) {
    return RelayError(400, "invalid_request", message);
}

RelayError RelayError::notFound() {
    return RelayError(404, "not_found", "请求的服务接口不存在");
}

RelayError RelayError::methodNotAllowed() {
    return RelayError(405, "method_not_allowed", "请求方法不受支持");
}

RelayError RelayError::payloadTooLarge() {
    return RelayError(413, "payload_too_large", "请求内容超过大小限制");
}

RelayError RelayError::headersTooLarge() {
    return RelayError(431, "headers_too_large", "请求头超过大小限制");
}

RelayError RelayError::tooManyRequests(std::int64_t retryAfterSeconds) {
    // The setters return a reference to this temporary, so the return copies it before it is
    // destroyed. For 30 seconds the body holds the number 30 and the header the text "30".
    return RelayError(429, "too_many_requests", "请求过于频繁，请稍后重试")
        .with("retryAfterSeconds", retryAfterSeconds)
        .withHeader("Retry-After", std::to_string(retryAfterSeconds));
}

RelayError RelayError::internal() {
    return RelayError(500, "internal_error", "服务暂时不可用，请稍后重试");
}

}  // namespace lumavine::relay
