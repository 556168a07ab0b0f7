// StandardMethodCodec: the standard method-call envelope over StandardMessageCodec.
//
//   call:    the method name (a string value), then the argument value;
//   success: byte 0, then the result value;
//   error:   byte 1, then the code (string), the message (string or null), the details (any
//            value) and, from some senders, a stack trace (string or null) that is read and
//            dropped; this side never writes one;
//   not implemented: the empty reply.
// Decoding refuses anything else, including bytes after the last value (CodecException).
#pragma once

#include "app/core/bytes.h"
#include "channels/method_call.h"
#include "channels/method_reply.h"
#include "channels/standard_message_codec.h"

namespace lumavine {

class StandardMethodCodec {
public:
    static Bytes encodeMethodCall(const MethodCall& call);
    static MethodCall decodeMethodCall(ByteView message);

    static Bytes encodeSuccessEnvelope(const ChannelValue& value);
    static Bytes encodeErrorEnvelope(const ChannelError& error);
    // Success, error, or the empty reply for not implemented.
    static Bytes encodeReply(const MethodReply& reply);
    // The empty reply decodes to not implemented.
    static MethodReply decodeReply(ByteView reply);
};

}  // namespace lumavine
