/*
 * Turns method calls into encoded messages and replies back into values or exceptions. On the
 * calling side, invokeMethod encodes, waits for the bytes, decodes them and lets unwrapReply
 * choose between value and exception. On the handling side, each message starts a detached
 * answerCall, which decodes the call, awaits the handler and sends one encoded answer.
 */
#include "channels/method_channel.h"

#include "app/async/detached.h"
#include "app/async/event_loop.h"
#include "channels/channel_exception.h"
#include "channels/standard_method_codec.h"

namespace lumavine {
namespace {

// Takes everything by value because it runs detached. Its own copy of `handler` also keeps the
// captures of a coroutine lambda alive across the wait, even if the channel's handler is replaced
// meanwhile.
QCoro::Task<void> answerCall(MethodChannel::Handler handler, std::string channel, Bytes message,
                             ChannelReply reply) {
    MethodCall call;
    try {
        call = StandardMethodCodec::decodeMethodCall(message);
    } catch (const CodecException& e) {
        qCWarning(lcAsync) << "undecodable call on" << channel.c_str() << ":" << e.what();
        // Empty bytes are the not-implemented answer.
        reply.send({});
        co_return;
    }
    MethodReply answer = MethodReply::notImplemented();
    // An answer may carry a key (the vault channel's): it goes on only as the encoded reply.
    struct WipeOnExit {
        // A reference, so the wipe hits whatever was assigned last, on every way out of the
        // coroutine.
        MethodReply& answer;
        ~WipeOnExit() { answer.wipe(); }
    } wipeOnExit{answer};
    try {
        answer = co_await handler(std::move(call));
    } catch (const ChannelException& e) {
        answer = MethodReply::error(e.error());
    } catch (const std::exception& e) {
        qCWarning(lcAsync) << "handler of" << channel.c_str() << "failed:" << e.what();
        answer = MethodReply::error("error", std::string(e.what()));
    }
    try {
        // Encoding finishes before `send` is called, so when it throws nothing has gone out and
        // `reply` can still carry the error below.
        reply.send(StandardMethodCodec::encodeReply(answer));
    } catch (const CodecException& e) {
        qCWarning(lcAsync) << "answer on" << channel.c_str() << "cannot be encoded:" << e.what();
        reply.send(
            StandardMethodCodec::encodeReply(MethodReply::error("error", std::string(e.what()))));
    }
}

}  // namespace

MethodChannel::MethodChannel(BinaryMessenger& messenger, std::string name)
    : messenger_(messenger), name_(std::move(name)) {}

QCoro::Task<ChannelValue> MethodChannel::invokeMethod(std::string method,
                                                      ChannelValue arguments) const {
    std::string channel = name_;  // `this` may be gone once the answer arrives
    // `method` is copied, not moved, because unwrapReply needs it for the exception.
    Bytes message = StandardMethodCodec::encodeMethodCall({method, std::move(arguments)});
    Bytes replyBytes = co_await messenger_.send(channel, std::move(message));
    MethodReply reply = MethodReply::notImplemented();
    try {
        reply = StandardMethodCodec::decodeReply(replyBytes);
    } catch (...) {
        // Wiped on this path too: bytes that fail to decode may still hold part of a secret.
        secureWipe(replyBytes);
        throw;
    }
    secureWipe(replyBytes);
    co_return unwrapReply(std::move(reply), channel, method);
}

ChannelValue MethodChannel::unwrapReply(MethodReply reply, const std::string& channel,
                                        const std::string& method) {
    switch (reply.kind()) {
        case MethodReply::Kind::Success:
            // Moved out, since a copy would leave a second value behind in `reply`.
            return std::move(reply.value());
        case MethodReply::Kind::Error:
            throw ChannelException(reply.error());
        case MethodReply::Kind::NotImplemented:
            break;
    }
    // Reached only for the not-implemented answer, for example when the other side has no handler
    // on this channel.
    throw ChannelNotImplementedException(channel, method);
}

void MethodChannel::setMethodCallHandler(Handler handler) {
    if (!handler) {
        messenger_.setMessageHandler(name_, {});
        return;
    }
    std::string channel = name_;
    // Captures copies and not `this`, so a MethodChannel may be a short-lived local, as in
    // EventChannel::setStreamHandler; the handler stays with the messenger.
    messenger_.setMessageHandler(name_, [handler, channel](Bytes message, ChannelReply reply) {
        startDetached(answerCall(handler, channel, std::move(message), std::move(reply)),
                      "answer on " + channel);
    });
}

}  // namespace lumavine
