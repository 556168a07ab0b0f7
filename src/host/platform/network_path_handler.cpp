#include "host/platform/network_path_handler.h"

#include <QNetworkInformation>
#include <QObject>
#include <optional>

#include "channels/event_channel.h"

namespace lumavine {
namespace {

bool reachable(QNetworkInformation::Reachability reachability) {
    return reachability != QNetworkInformation::Reachability::Disconnected;
}

ChannelValue pathEvent(bool available) {
    ChannelMap event;
    event.set("available", available);
    return event;
}

}  // namespace

SystemNetworkPathSource::SystemNetworkPathSource() : context_(std::make_unique<QObject>()) {
    if (!QNetworkInformation::instance()) QNetworkInformation::loadDefaultBackend();
    if (QNetworkInformation* info = QNetworkInformation::instance()) {
        QObject::connect(info, &QNetworkInformation::reachabilityChanged, context_.get(),
                         [this](QNetworkInformation::Reachability reachability) {
                             if (callback_) callback_(reachable(reachability));
                         });
    }
}

SystemNetworkPathSource::~SystemNetworkPathSource() = default;

bool SystemNetworkPathSource::available() const {
    QNetworkInformation* info = QNetworkInformation::instance();
    return !info || reachable(info->reachability());
}

void SystemNetworkPathSource::onChange(std::function<void(bool)> callback) {
    callback_ = std::move(callback);
}

struct NetworkPathHandler::State {
    std::optional<EventSink> sink;
};

NetworkPathHandler::NetworkPathHandler(BinaryMessenger& host, NetworkPathSource& source)
    : channel_(std::make_unique<EventChannel>(host, "quillbay/network_path")),
      state_(std::make_shared<State>()) {
    std::weak_ptr<State> weak = state_;
    source.onChange([weak](bool available) {
        auto state = weak.lock();
        if (state && state->sink) state->sink->success(pathEvent(available));
    });
    StreamHandler handler;
    handler.onListen = [weak, &source](const ChannelValue&, EventSink sink) {
        if (auto state = weak.lock()) {
            state->sink = sink;
            sink.success(pathEvent(source.available()));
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
    channel_->setStreamHandler({});
}

}  // namespace lumavine
