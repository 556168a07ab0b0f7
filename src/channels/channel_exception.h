// The failures a caller of a channel sees.
//   ChannelException: the other side answered with an error (code, message, details), e.g.
//     "Unexpected security result code" with the keychain status as details.
//   ChannelNotImplementedException: the other side gave the not-implemented answer (unknown
//     method, no handler, or a handler that dropped the call without answering).
#pragma once

#include <stdexcept>
#include <string>

#include "channels/method_reply.h"

namespace lumavine {

class ChannelException : public std::runtime_error {
public:
    explicit ChannelException(ChannelError error)
        : std::runtime_error(error.message.value_or(error.code)), error_(std::move(error)) {}

    const ChannelError& error() const { return error_; }
    const std::string& code() const { return error_.code; }
    const std::optional<std::string>& message() const { return error_.message; }
    const ChannelValue& details() const { return error_.details; }

private:
    ChannelError error_;
};

class ChannelNotImplementedException : public std::runtime_error {
public:
    ChannelNotImplementedException(const std::string& channel, const std::string& method)
        : std::runtime_error("no implementation for method " + method + " on channel " + channel),
          channel_(channel),
          method_(method) {}
    const std::string& channel() const { return channel_; }
    const std::string& method() const { return method_; }

private:
    std::string channel_;
    std::string method_;
};

}  // namespace lumavine
