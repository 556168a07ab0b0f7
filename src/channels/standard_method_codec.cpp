/*
 * Builds and reads the envelopes around method calls and replies. Each message is written into one
 * buffer and read through one Reader, so alignment, the position and the value count run across
 * the whole envelope rather than restarting at each value. A reply is told apart by being empty or
 * by its first byte.
 */
#include "channels/standard_method_codec.h"

namespace lumavine {
namespace {
constexpr std::uint8_t kSuccess = 0;
constexpr std::uint8_t kError = 1;
}  // namespace

Bytes StandardMethodCodec::encodeMethodCall(const MethodCall& call) {
    Bytes out;
    // Both values go into the same buffer because padding counts from its start: after the method
    // "a" (three bytes) and a double's tag, four zeros bring the data to offset 8.
    StandardMessageCodec::writeValue(out, ChannelValue(call.method));
    StandardMessageCodec::writeValue(out, call.arguments);
    return out;
}

MethodCall StandardMethodCodec::decodeMethodCall(ByteView message) {
    StandardMessageCodec::Reader reader(message);
    ChannelValue method = reader.readValue();
    if (!method.isString()) throw CodecException("method name is not a string");
    ChannelValue arguments = reader.readValue();
    reader.expectEnd();
    return {std::move(method.asString()), std::move(arguments)};
}

Bytes StandardMethodCodec::encodeSuccessEnvelope(const ChannelValue& value) {
    // The kind byte has to be in place before the value is written: a plain double then gets six
    // zeros after its tag, not seven.
    Bytes out{kSuccess};
    StandardMessageCodec::writeValue(out, value);
    return out;
}

Bytes StandardMethodCodec::encodeErrorEnvelope(const ChannelError& error) {
    Bytes out{kError};
    StandardMessageCodec::writeValue(out, ChannelValue(error.code));
    StandardMessageCodec::writeValue(out,
                                     error.message ? ChannelValue(*error.message) : ChannelValue());
    StandardMessageCodec::writeValue(out, error.details);
    return out;
}

Bytes StandardMethodCodec::encodeReply(const MethodReply& reply) {
    switch (reply.kind()) {
        case MethodReply::Kind::Success:
            return encodeSuccessEnvelope(reply.value());
        case MethodReply::Kind::Error:
            return encodeErrorEnvelope(reply.error());
        case MethodReply::Kind::NotImplemented:
            // Cannot be mistaken for success with null, which still has its kind byte and a tag.
            return {};
    }
    return {};
}

MethodReply StandardMethodCodec::decodeReply(ByteView reply) {
    // Comes before the reader is used, because readRawByte would throw on an empty message.
    if (reply.empty()) return MethodReply::notImplemented();
    StandardMessageCodec::Reader reader(reply);  // alignment counts from the envelope byte
    const std::uint8_t kind = reader.readRawByte();
    if (kind == kSuccess) {
        ChannelValue value = reader.readValue();
        reader.expectEnd();
        return MethodReply::success(std::move(value));
    }
    if (kind != kError) throw CodecException("unknown reply envelope");
    ChannelValue code = reader.readValue();
    ChannelValue message = reader.readValue();
    ChannelValue details = reader.readValue();
    // Without this test a reply of just three values would fail as truncated.
    if (!reader.atEnd()) {
        ChannelValue stackTrace = reader.readValue();
        if (!stackTrace.isNull() && !stackTrace.isString()) {
            throw CodecException("error stack trace is not a string");
        }
    }
    reader.expectEnd();
    if (!code.isString()) throw CodecException("error code is not a string");
    if (!message.isNull() && !message.isString()) {
        throw CodecException("error message is not a string");
    }
    std::optional<std::string> text;
    // Left unset for null, so a null message stays distinct from an empty string.
    if (message.isString()) text = std::move(message.asString());
    return MethodReply::error(std::move(code.asString()), std::move(text), std::move(details));
}

}  // namespace lumavine
