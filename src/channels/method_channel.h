// MethodChannel: method calls on one named channel, in either direction.
//
// Caller side:
//     MethodChannel channel(messenger.app(), "quillbay/app_language");
//     ChannelValue result = co_await channel.invokeMethod("setLanguage",
//                                                         ChannelMap{{"language", "zh"}});
//   The result is the success value; an error answer throws ChannelException, the
//   not-implemented answer throws ChannelNotImplementedException, a reply that is not in the
//   standard form throws CodecException. The reply bytes are zero-filled once decoded (answers
//   may carry keys). No time limit here: wrap the call in `withTimeout` (app/async/timeout.h).
//
// Handler side:
//     channel.setMethodCallHandler([](MethodCall call) -> QCoro::Task<MethodReply> { ... });
//   The handler may answer at once or after waits. A ChannelException it throws becomes that
//   error answer; any other exception is logged and answered with the error code "error" and the
//   exception's text. A call that cannot be decoded gets the not-implemented answer. Use
//   MethodDispatcher (method_dispatcher.h) for the method-name and argument rules.
// The messenger must outlive the channel and every call on it.
#pragma once

#include <functional>
#include <string>

#include <qcoro/qcorotask.h>

#include "channels/binary_messenger.h"
#include "channels/method_call.h"
#include "channels/method_reply.h"

namespace lumavine {

class MethodChannel {
public:
    using Handler = std::function<QCoro::Task<MethodReply>(MethodCall call)>;

    MethodChannel(BinaryMessenger& messenger, std::string name);

    const std::string& name() const { return name_; }

    QCoro::Task<ChannelValue> invokeMethod(std::string method, ChannelValue arguments = {}) const;

    // Installs the handler of calls arriving on this channel; an empty function removes it.
    void setMethodCallHandler(Handler handler);

    // The value of a reply, or the exception it stands for (shared with EventChannel).
    static ChannelValue unwrapReply(MethodReply reply, const std::string& channel,
                                    const std::string& method);

private:
    BinaryMessenger& messenger_;
    std::string name_;
};

}  // namespace lumavine
