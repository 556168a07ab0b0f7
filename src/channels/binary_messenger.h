// BinaryMessenger: one side's view of the named channels; byte messages in, byte replies out.
//
//     QCoro::Task<Bytes> reply = messenger.send("quillbay/app_language", bytes);
//     messenger.setMessageHandler("quillbay/message_notifications",
//                                 [](Bytes message, ChannelReply reply) { reply.send(answer); });
//
// Every message gets exactly one reply. An empty reply is the not-implemented answer: it is what
// the sender gets when no handler is set for the channel, when the handler throws before it
// answers, and when every copy of the ChannelReply is dropped without an answer. A second answer
// is ignored (and logged). Delivery and replies go through the event loop, never inside `send`
// or `ChannelReply::send`. InProcessMessenger is the implementation.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

#include "app/core/bytes.h"

namespace lumavine {

// The right to answer one message. Copies share it; the first `send` answers.
class ChannelReply {
public:
    explicit ChannelReply(std::function<void(Bytes)> deliver);
    void send(Bytes reply) const;
    bool isAnswered() const;

private:
    class Slot;
    std::shared_ptr<Slot> slot_;
};

class BinaryMessenger {
public:
    using MessageHandler = std::function<void(Bytes message, ChannelReply reply)>;

    virtual ~BinaryMessenger() = default;

    // Sends a message to the other side's handler of `channel` and waits for its reply.
    virtual QCoro::Task<Bytes> send(std::string channel, Bytes message) = 0;
    // Installs the handler of messages arriving on `channel`; an empty function removes it.
    virtual void setMessageHandler(const std::string& channel, MessageHandler handler) = 0;
};

}  // namespace lumavine
