/*
 * Copies of a reply share one slot, which hands the first answer to the delivery function; if the
 * last copy goes away unanswered, the slot's destructor delivers an empty answer instead.
 */
#include "channels/binary_messenger.h"

#include "app/async/event_loop.h"

namespace lumavine {

class ChannelReply::Slot {
public:
    explicit Slot(std::function<void(Bytes)> deliver) : deliver_(std::move(deliver)) {}
    ~Slot() {
        if (!answered_) answer({});  // dropped without an answer: not implemented
    }
    void answer(Bytes reply) {
        if (answered_) {
            qCWarning(lcAsync)
                << "a channel message was answered twice; the second answer is dropped";
            return;
        }
        // Set before delivering, so an answer made from inside `deliver` is dropped as a second
        // one. Moving the function out also frees its captures when this call returns.
        answered_ = true;
        auto deliver = std::move(deliver_);
        deliver(std::move(reply));
    }
    bool answered() const { return answered_; }

private:
    std::function<void(Bytes)> deliver_;
    bool answered_ = false;
};

ChannelReply::ChannelReply(std::function<void(Bytes)> deliver)
    : slot_(std::make_shared<Slot>(std::move(deliver))) {}

void ChannelReply::send(Bytes reply) const {
    slot_->answer(std::move(reply));
}

bool ChannelReply::isAnswered() const {
    return slot_->answered();
}

}  // namespace lumavine
