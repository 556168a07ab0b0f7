/*
 * Forwards path changes from a source to the channel's current listener. The source's callback and
 * the stream handlers share one state, held weakly by both, which keeps the sink and the last path
 * sent.
 */
#include "host/platform/network_path_handler.h"

#include <optional>

#include "channels/event_channel.h"

namespace lumavine {
namespace {

ChannelValue pathEvent(bool available) {
    ChannelMap event;
    event.set("available", available);
    return event;
}

}  // namespace

struct NetworkPathHandler::State {
    std::optional<EventSink> sink;
    NetworkPath sent;  // the path of the listen's last event
};

NetworkPathHandler::NetworkPathHandler(BinaryMessenger& host, NetworkPathSource& source)
    : channel_(std::make_unique<EventChannel>(host, "quillbay/network_path")),
      state_(std::make_shared<State>()) {
    std::weak_ptr<State> weak = state_;
    source.onUpdate([weak](const NetworkPath& path) {
        auto state = weak.lock();
        // Compares the whole path although the event carries only the availability, so two events
        // in a row may both say true.
        if (!state || !state->sink || path == state->sent) return;
        state->sent = path;
        state->sink->success(pathEvent(path.available));
    });
    StreamHandler handler;
    handler.onListen = [weak, &source](const ChannelValue&, EventSink sink) {
        if (auto state = weak.lock()) {
            state->sink = sink;
            // Recorded before sending, so a following update with the same path is recognised as a
            // repeat.
            state->sent = source.current();
            sink.success(pathEvent(state->sent.available));
        }
        return std::optional<ChannelError>();
    };
    handler.onCancel = [weak](const ChannelValue&) {
        if (auto state = weak.lock()) state->sink.reset();
        return std::optional<ChannelError>();
    };
    channel_->setStreamHandler(std::move(handler));
}

NetworkPathHandler::~NetworkPathHandler() {
    // The listen handler refers to the source directly; clearing it here ends that use.
    channel_->setStreamHandler({});
}

}  // namespace lumavine
