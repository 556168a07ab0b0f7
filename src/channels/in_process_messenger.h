// InProcessMessenger: the named channels between the app and the host in one process.
//
//     InProcessMessenger messenger;
//     BinaryMessenger& app = messenger.app();    // what App code talks to
//     BinaryMessenger& host = messenger.host();  // what the host's channel handlers use
//
// A message sent on one side goes to the other side's handler of that channel; the handler is
// looked up when the message is delivered, on a later turn of the event loop, and the reply
// reaches the sender on a later turn again, so neither `send` nor a handler ever sees the other
// side run inside its own call. Every message is answered exactly once (BinaryMessenger). When the
// messenger is destroyed, messages still on their way are answered with the not-implemented
// answer. Needs a QCoreApplication.
#pragma once

#include <memory>

#include "channels/binary_messenger.h"

namespace lumavine {

class InProcessMessenger {
public:
    InProcessMessenger();
    ~InProcessMessenger();
    InProcessMessenger(const InProcessMessenger&) = delete;
    InProcessMessenger& operator=(const InProcessMessenger&) = delete;

    BinaryMessenger& app();
    BinaryMessenger& host();

    class Side;
    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<Side> app_;
    std::unique_ptr<Side> host_;
};

}  // namespace lumavine
