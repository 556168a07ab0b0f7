/*
 * Connects two messenger sides through one shared table of handlers. A send posts the delivery to
 * the event loop, the delivery looks up the other side's handler, and the reply is posted back to
 * complete the sender's wait. Deliveries hold the table weakly and check `closed`, so they can
 * still run after the messenger is gone.
 */
#include "channels/in_process_messenger.h"

#include <map>

#include "app/async/completer.h"
#include "app/async/event_loop.h"
#include "app/core/wiped.h"

namespace lumavine {

// Handlers of both sides, shared with the calls on their way so that those outlive the messenger.
struct InProcessMessenger::Shared {
    // Indexed by the side that installed the handler: 0 is the app, 1 the host.
    std::map<std::string, BinaryMessenger::MessageHandler> handlers[2];
    bool closed = false;
};

class InProcessMessenger::Side final : public BinaryMessenger {
public:
    Side(std::shared_ptr<Shared> shared, int index) : shared_(std::move(shared)), index_(index) {}

    QCoro::Task<Bytes> send(std::string channel, Bytes message) override {
        // A reply may carry a key: the copy kept with the completer is wiped when it goes.
        Completer<std::shared_ptr<Bytes>> answered;
        // The bytes move into a shared holder at once, so copies of the completer share one buffer
        // instead of duplicating the reply.
        ChannelReply reply([answered](Bytes bytes) mutable {
            postToEventLoop([answered, bytes = makeWiped(std::move(bytes))]() mutable {
                answered.complete(std::move(bytes));
            });
        });
        // A message goes to the opposite index: the app (0) reaches handlers[1], the host (1)
        // reaches handlers[0].
        const int receiver = 1 - index_;
        std::weak_ptr<Shared> weak = shared_;
        postToEventLoop([weak, receiver, channel = std::move(channel), message = std::move(message),
                         reply = std::move(reply)]() mutable {
            auto shared = weak.lock();
            if (!shared || shared->closed) return;  // `reply` goes: not implemented
            auto it = shared->handlers[receiver].find(channel);
            if (it == shared->handlers[receiver].end()) return;
            auto handler = it->second;  // the handler may replace itself
            // A throwing handler is logged here, so its exception does not travel into the event
            // loop.
            try {
                handler(std::move(message), std::move(reply));
            } catch (const std::exception& e) {
                qCWarning(lcAsync)
                    << "channel handler of" << channel.c_str() << "failed:" << e.what();
            }
        });
        // Nothing after this wait touches `this`, so the side may be gone when the answer arrives.
        std::shared_ptr<Bytes> answer = co_await answered.task();
        co_return std::move(*answer);
    }

    void setMessageHandler(const std::string& channel, MessageHandler handler) override {
        if (handler) {
            shared_->handlers[index_][channel] = std::move(handler);
        } else {
            // Lookup happens at delivery, so removal also affects messages already sent but not
            // yet delivered.
            shared_->handlers[index_].erase(channel);
        }
    }

private:
    std::shared_ptr<Shared> shared_;
    int index_;
};

InProcessMessenger::InProcessMessenger()
    : shared_(std::make_shared<Shared>()),
      app_(std::make_unique<Side>(shared_, 0)),
      host_(std::make_unique<Side>(shared_, 1)) {}

InProcessMessenger::~InProcessMessenger() {
    // Set for a delivery that is running now and holds the table itself, for instance when a
    // handler destroys the messenger.
    shared_->closed = true;
    shared_->handlers[0].clear();
    shared_->handlers[1].clear();
}

BinaryMessenger& InProcessMessenger::app() {
    return *app_;
}
BinaryMessenger& InProcessMessenger::host() {
    return *host_;
}

}  // namespace lumavine
