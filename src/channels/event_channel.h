// EventChannel: a stream of values from one side (the source) to the other (the listener).
//
// Listener side (the app):
//     EventChannel path(messenger.app(), "quillbay/network_path");
//     co_await path.listen({.onEvent = [](const ChannelValue& v) { ... }});
//     co_await path.cancel();      // stops the events; `listen` may be called again later
//   `listen` installs the callbacks, sends the method call "listen" and waits for its answer;
//   a refusal throws ChannelException and leaves the channel not listening. Listening again while
//   listening replaces the callbacks and restarts the source. `cancel` silences the callbacks at
//   once, then sends "cancel" (its answer is not awaited as a failure: a source that already
//   ended is fine). Listens and cancels reach the source in call order, and events the source
//   sent before it saw a cancel never reach a later listen. An error event calls onError; the
//   end of the stream calls onDone and ends the listen.
//
// Source side (the host):
//     channel.setStreamHandler({.onListen = [](const ChannelValue& args, EventSink sink) {
//                                    keep(sink); return std::optional<ChannelError>(); },
//                               .onCancel = ...});
//   A "listen" while a listen is active first cancels the old one (onCancel) and makes its sink
//   inert; so does "cancel". An inert sink drops what it is given, so updates from a replaced or
//   cancelled source are never sent. "cancel" without an active listen answers the error
//   "error" / "No active stream to cancel".
// The messenger must outlive the channel and everything started on it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "channels/binary_messenger.h"
#include "channels/channel_exception.h"
#include "channels/method_reply.h"

namespace lumavine {

class SerialChain;

// Sends events of one listen; inert once that listen is cancelled or replaced.
class EventSink {
public:
    void success(ChannelValue event) const;
    void error(ChannelError error) const;
    void endOfStream() const;
    bool isActive() const;

    // Where a sink sends; made by EventChannel for each listen.
    struct Target {
        BinaryMessenger* messenger;
        std::string channel;
        bool active = true;
    };
    explicit EventSink(std::shared_ptr<Target> target) : target_(std::move(target)) {}

private:
    void sendRaw(Bytes message) const;

    std::shared_ptr<Target> target_;
};

struct EventCallbacks {
    std::function<void(const ChannelValue&)> onEvent;
    std::function<void(const ChannelException&)> onError;
    std::function<void()> onDone;
};

struct StreamHandler {
    std::function<std::optional<ChannelError>(const ChannelValue& arguments, EventSink sink)>
        onListen;
    std::function<std::optional<ChannelError>(const ChannelValue& arguments)> onCancel;
};

class EventChannel {
public:
    EventChannel(BinaryMessenger& messenger, std::string name);
    ~EventChannel();

    const std::string& name() const { return name_; }

    QCoro::Task<void> listen(EventCallbacks callbacks, ChannelValue arguments = {});
    QCoro::Task<void> cancel(ChannelValue arguments = {});
    bool isListening() const;

    void setStreamHandler(StreamHandler handler);

    struct Listener;
    struct State;

private:
    BinaryMessenger& messenger_;
    std::string name_;
    std::shared_ptr<State> state_;
};

}  // namespace lumavine
