// Errors of the relay client. `ApiException` and its two subclasses reach the screens (their
// `message` is the Chinese text the user sees); `TransportChangedException` only ends outdated work
// and is never shown. `HttpException` and `SocketException` are failures of a network route.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/core/json_util.h"

namespace lumavine {

class ApiException : public std::runtime_error {
public:
    explicit ApiException(const std::string& message, std::string code = "request_failed",
                          std::optional<int> status = std::nullopt);
    const std::string message() const { return what(); }
    const std::string& code() const { return code_; }
    std::optional<int> status() const { return status_; }

private:
    std::string code_;
    std::optional<int> status_;
};

// This build may not take part. `recoverable` false: the build must be updated; true: only a fresh
// verified policy is missing. `policy` is the relay's policy object from the error body, if any.
class UpgradeRequiredException : public ApiException {
public:
    UpgradeRequiredException(const std::string& message, std::optional<Json> policy,
                             bool recoverable);
    const std::optional<Json>& policy() const { return policy_; }
    bool recoverable() const { return recoverable_; }

    // The standing block "please update": no policy, not recoverable.
    static const UpgradeRequiredException& standardBlock();
    static const char* const kUpdateMessage;

private:
    std::optional<Json> policy_;
    bool recoverable_;
};

// The relay's daily write quota is used up. There is one instance, thrown by `raise`, so each
// catch sees the same object.
class StorageQuotaException : public ApiException {
public:
    static const std::exception_ptr& pointer();
    [[noreturn]] static void raise();

private:
    StorageQuotaException();
};

// The client was closed or its transport generation changed while an operation ran. One instance.
class TransportChangedException : public std::exception {
public:
    const char* what() const noexcept override { return "transport changed"; }
    // The one instance, thrown by `raise`.
    static const std::exception_ptr& pointer();
    [[noreturn]] static void raise();

private:
    TransportChangedException() = default;
};

// A route's HTTP-level failure ("Service health check failed", a refused origin, ...).
class HttpException : public std::runtime_error {
public:
    explicit HttpException(const std::string& message) : std::runtime_error(message) {}
};

// A route could not be reached at all ("Direct service routes unavailable", ...).
class SocketException : public std::runtime_error {
public:
    explicit SocketException(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace lumavine
