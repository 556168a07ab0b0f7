// A refused request: the HTTP status and the JSON error object every client reads,
// {"error": {"code", "message", ...}}. Handlers and checks throw it; the connection turns it into
// the answer.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/core/json_util.h"

namespace lumavine::relay {

class RelayError : public std::runtime_error {
public:
    RelayError(int status, std::string code, const std::string& message);

    int status() const { return status_; }
    const std::string& code() const { return code_; }
    // Further members of the error object, after "code" and "message".
    RelayError& with(const std::string& key, Json value);
    RelayError& withHeader(std::string name, std::string value);
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

    Json body() const;

    // The refusals shared by every route.
    static RelayError badRequest(const std::string& message = "请求格式无效");
    static RelayError notFound();
    static RelayError methodNotAllowed();
    static RelayError payloadTooLarge();
    static RelayError headersTooLarge();
    // 429 "too_many_requests" with `retryAfterSeconds` and Retry-After.
    static RelayError tooManyRequests(std::int64_t retryAfterSeconds);
    static RelayError internal();

private:
    int status_;
    std::string code_;
    Json extra_ = Json::object();
    std::vector<std::pair<std::string, std::string>> headers_;
};

}  // namespace lumavine::relay
