// MethodReply: the one answer to a method call, exactly one of
//   - success with a value (which may be null): MethodReply::success(value);
//   - an error of a string code, a message (a string, or none when the other side sent null) and
//     a details value: MethodReply::error("INVALID_ARGUMENTS", "此操作不接受参数");
//   - the channel's standard not-implemented answer (an empty reply on the wire), given for a
//     method the channel does not know: MethodReply::notImplemented().
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "channels/channel_value.h"

namespace lumavine {

struct ChannelError {
    std::string code;
    std::optional<std::string> message;
    ChannelValue details;

    bool operator==(const ChannelError&) const = default;
};

class MethodReply {
public:
    enum class Kind { Success, Error, NotImplemented };

    static MethodReply success(ChannelValue value = {}) {
        MethodReply r(Kind::Success);
        r.value_ = std::move(value);
        return r;
    }
    static MethodReply error(ChannelError error) {
        MethodReply r(Kind::Error);
        r.error_ = std::move(error);
        return r;
    }
    static MethodReply error(std::string code, std::optional<std::string> message = std::nullopt,
                             ChannelValue details = {}) {
        return error(ChannelError{std::move(code), std::move(message), std::move(details)});
    }
    static MethodReply notImplemented() { return MethodReply(Kind::NotImplemented); }

    Kind kind() const { return kind_; }
    bool isSuccess() const { return kind_ == Kind::Success; }
    bool isError() const { return kind_ == Kind::Error; }
    bool isNotImplemented() const { return kind_ == Kind::NotImplemented; }
    // The success value (null for the other kinds).
    const ChannelValue& value() const { return value_; }
    ChannelValue& value() { return value_; }
    // The error (empty for the other kinds).
    const ChannelError& error() const { return error_; }

    // Zero-fills the value's and the error's texts and bytes, for an answer that carried a key.
    void wipe() noexcept {
        secureWipe(value_);
        secureWipe(error_.code);
        if (error_.message) secureWipe(*error_.message);
        secureWipe(error_.details);
    }

    bool operator==(const MethodReply&) const = default;

private:
    explicit MethodReply(Kind kind) : kind_(kind) {}

    Kind kind_;
    ChannelValue value_;
    ChannelError error_;
};

inline void secureWipe(MethodReply& reply) noexcept {
    reply.wipe();
}

}  // namespace lumavine
