/*
 * Carries a stream over ordinary channel messages: the listener calls "listen" and "cancel", and
 * the source pushes events back as encoded reply envelopes, with an empty message for the end. The
 * listening side keeps one current Listener in the shared State and runs its calls through the
 * chain, so a cancel is answered before the next listen is sent. The source side keeps one current
 * sink target and switches it off when that listen ends. Both sides use an `active` flag, which
 * silences an old listen at once while messages are still on their way. Coroutines and handlers
 * hold the State, not the channel object.
 */
#include "channels/event_channel.h"

#include "app/async/detached.h"
#include "app/async/event_loop.h"
#include "app/async/serial_chain.h"
#include "channels/method_channel.h"
#include "channels/standard_method_codec.h"

namespace lumavine {

// One call of `listen`. Its address is its identity: code that resumes late compares it with
// `state->listener` to see whether it is still the current one.
struct EventChannel::Listener {
    EventCallbacks callbacks;
    bool active = true;
};

struct EventChannel::State {
    SerialChain chain;                        // listens and cancels, in call order
    std::shared_ptr<Listener> listener;       // listener side: the current listen
    std::shared_ptr<EventSink::Target> sink;  // source side: the current listen
};

namespace {

// Keeps the send alive until its reply is in, then drops the reply, because an event has no
// meaningful answer.
QCoro::Task<void> ignoreReply(QCoro::Task<Bytes> sent) {
    co_await sent;
}

void deliverEvent(const std::shared_ptr<EventChannel::State>& state,
                  const std::shared_ptr<EventChannel::Listener>& listener, const Bytes& message) {
    // An event that was already on its way when the listen was cancelled or replaced stops here.
    if (!listener->active) return;
    // Only a placeholder: a failed decode returns below, so bad bytes are never taken for the end
    // of the stream.
    MethodReply event = MethodReply::notImplemented();
    try {
        event = StandardMethodCodec::decodeReply(message);
    } catch (const CodecException& e) {
        qCWarning(lcAsync) << "undecodable event dropped:" << e.what();
        return;
    }
    const auto& callbacks = listener->callbacks;
    switch (event.kind()) {
        case MethodReply::Kind::Success:
            if (callbacks.onEvent) callbacks.onEvent(event.value());
            break;
        case MethodReply::Kind::Error:
            if (callbacks.onError) callbacks.onError(ChannelException(event.error()));
            break;
        case MethodReply::Kind::NotImplemented:  // the empty message ends the stream
            // The listen is closed before onDone runs, so a callback that calls `listen` again
            // finds no current listener and queues no needless cancel.
            listener->active = false;
            if (state->listener == listener) state->listener = nullptr;
            if (callbacks.onDone) callbacks.onDone();
            break;
    }
}

// Stops delivering to the old listen and tells the source to cancel.
QCoro::Task<void> sendCancel(BinaryMessenger* messenger, std::string name, ChannelValue arguments) {
    // The handler goes first and the chain then waits for the answer, so late events of the old
    // listen find no handler instead of the next listen's.
    messenger->setMessageHandler(name, {});
    try {
        co_await MethodChannel(*messenger, name).invokeMethod("cancel", arguments);
    } catch (const std::exception& e) {
        // A source that already ended answers "cancel" with an error. Swallowing it here lets the
        // chain go on to the next step.
        qCDebug(lcAsync) << "cancel on" << name.c_str() << "answered:" << e.what();
    }
}

// Queues a cancel on the chain.
QCoro::Task<void> queueCancel(std::shared_ptr<EventChannel::State> state,
                              BinaryMessenger* messenger, std::string name,
                              ChannelValue arguments) {
    // Captures copies, and sendCancel takes its parameters by value, so the step needs neither the
    // channel nor the caller's objects when its turn comes.
    auto step = [=]() { return sendCancel(messenger, name, arguments); };
    // (A lambda written inside a co_await expression is destroyed twice by g++ 12.)
    co_await state->chain.run(std::move(step));
}

// Starts a listen that the chain brought up: the handler for the events first, then the call.
QCoro::Task<void> sendListen(std::shared_ptr<EventChannel::State> state,
                             std::shared_ptr<EventChannel::Listener> listener,
                             BinaryMessenger* messenger, std::string name, ChannelValue arguments) {
    if (!listener->active) co_return;  // cancelled or replaced before its turn
    std::weak_ptr<EventChannel::State> weak = state;
    // Installed before the call is sent, since the source may emit events from inside onListen,
    // ahead of its answer. The weak pointer stops the messenger's handler from keeping the State
    // alive.
    messenger->setMessageHandler(name, [weak, listener](Bytes message, ChannelReply reply) {
        reply.send({});
        if (auto s = weak.lock()) deliverEvent(s, listener, message);
    });
    try {
        co_await MethodChannel(*messenger, name).invokeMethod("listen", arguments);
    } catch (...) {
        // Cleans up only while this listen is still current. If it was cancelled or replaced
        // during the wait, the cancel queued behind it removes the handler.
        if (state->listener == listener) {
            listener->active = false;
            state->listener = nullptr;
            messenger->setMessageHandler(name, {});
        }
        throw;
    }
}

// Keeps at most one sink active. For example, two "listen" calls in a row give onListen, onCancel,
// onListen, and the first sink is inert before that onCancel runs.
MethodReply answerSourceCall(EventChannel::State& state, const StreamHandler& handler,
                             BinaryMessenger* messenger, const std::string& name,
                             const MethodCall& call) {
    auto stopCurrent = [&state]() {
        // False also when the source itself ended the stream: the target is still stored then but
        // no longer active, so onCancel is not called for it.
        bool had = state.sink && state.sink->active;
        if (state.sink) state.sink->active = false;
        state.sink = nullptr;
        return had;
    };
    if (call.method == "listen") {
        if (stopCurrent() && handler.onCancel) handler.onCancel({});
        auto target = std::make_shared<EventSink::Target>(EventSink::Target{messenger, name});
        // Stored before onListen runs, so the sink handed over is already the current one and may
        // send at once.
        state.sink = target;
        if (auto error = handler.onListen(call.arguments, EventSink(target))) {
            // A refused listen must not leave a working sink with a handler that kept its copy.
            target->active = false;
            if (state.sink == target) state.sink = nullptr;
            return MethodReply::error(std::move(*error));
        }
        return MethodReply::success();
    }
    if (call.method == "cancel") {
        if (!stopCurrent()) return MethodReply::error("error", "No active stream to cancel");
        if (handler.onCancel) {
            if (auto error = handler.onCancel(call.arguments)) return MethodReply::error(*error);
        }
        return MethodReply::success();
    }
    return MethodReply::notImplemented();
}

// The answer as the channel's handler gives it; everything by value, since a coroutine's
// references would outlive the caller's objects once it waits.
QCoro::Task<MethodReply> answerSourceCallTask(std::shared_ptr<EventChannel::State> state,
                                              StreamHandler handler, BinaryMessenger* messenger,
                                              std::string name, MethodCall call) {
    co_return answerSourceCall(*state, handler, messenger, name, call);
}

}  // namespace

void EventSink::sendRaw(Bytes message) const {
    startDetached(ignoreReply(target_->messenger->send(target_->channel, std::move(message))),
                  "event on " + target_->channel);
}

void EventSink::success(ChannelValue event) const {
    if (isActive()) sendRaw(StandardMethodCodec::encodeSuccessEnvelope(event));
}

void EventSink::error(ChannelError error) const {
    if (isActive()) sendRaw(StandardMethodCodec::encodeErrorEnvelope(error));
}

void EventSink::endOfStream() const {
    if (!isActive()) return;
    // Cleared first so that nothing can follow the end marker. sendRaw does not check the flag, so
    // the marker itself still goes out.
    target_->active = false;
    sendRaw({});
}

bool EventSink::isActive() const {
    return target_ && target_->active;
}

EventChannel::EventChannel(BinaryMessenger& messenger, std::string name)
    : messenger_(messenger), name_(std::move(name)), state_(std::make_shared<State>()) {}

// Does not wait for the source: the detached cancel owns a reference to the State and so keeps the
// chain alive, but it still uses the messenger. Sinks kept by the host turn inert.
EventChannel::~EventChannel() {
    if (state_->listener) {
        state_->listener->active = false;
        state_->listener = nullptr;
        startDetached(queueCancel(state_, &messenger_, name_, {}), "cancel on " + name_);
    }
    if (state_->sink) state_->sink->active = false;
}

bool EventChannel::isListening() const {
    return state_->listener != nullptr;
}

QCoro::Task<void> EventChannel::listen(EventCallbacks callbacks, ChannelValue arguments) {
    // Copied before the first wait, because the channel may be destroyed while this coroutine is
    // suspended.
    auto state = state_;
    BinaryMessenger* messenger = &messenger_;
    std::string name = name_;
    if (state->listener) {
        // Listening again: the source sees a cancel first, so nothing of the old listen leaks
        // into the new one.
        state->listener->active = false;
        state->listener = nullptr;
        startDetached(queueCancel(state, messenger, name, {}), "cancel on " + name);
    }
    auto listener = std::make_shared<Listener>(Listener{std::move(callbacks)});
    // Current from here on, before the source has answered, so isListening is already true while
    // the call waits in the chain.
    state->listener = listener;
    auto step = [=]() { return sendListen(state, listener, messenger, name, arguments); };
    co_await state->chain.run(std::move(step));
}

QCoro::Task<void> EventChannel::cancel(ChannelValue arguments) {
    auto state = state_;
    if (!state->listener) co_return;
    // Silences the callbacks before the first wait; the source hears of it only when the chain
    // reaches the cancel.
    state->listener->active = false;
    state->listener = nullptr;
    co_await queueCancel(state, &messenger_, name_, std::move(arguments));
}

// Replacing or removing the handler makes the current sink inert without calling the old onCancel.
// A handler without onListen counts as removal, while onCancel may be left empty.
void EventChannel::setStreamHandler(StreamHandler handler) {
    if (state_->sink) state_->sink->active = false;
    state_->sink = nullptr;
    MethodChannel channel(messenger_, name_);
    if (!handler.onListen) {
        channel.setMethodCallHandler({});
        return;
    }
    auto state = state_;
    BinaryMessenger* messenger = &messenger_;
    std::string name = name_;
    channel.setMethodCallHandler([state, handler, messenger, name](MethodCall call) {
        return answerSourceCallTask(state, handler, messenger, name, std::move(call));
    });
}

}  // namespace lumavine
