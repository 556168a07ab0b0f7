// ReadReceiptBatcher: the read receipts of the open chat before they are queued. It collects the
// ids of others' unread messages that the chat screen shows (at most 256, the oldest go first),
// runs the one timer after which they are due, picks the ids one receipt names (at most 64, in
// list order) and remembers which messages this device has receipted. The engine decides when the
// chat is on screen and queues the receipt; this class owns what waits.
//
//     ReadReceiptBatcher receipts(clock, [this] { flushLater(); });
//     receipts.markVisible(messages, visibleIds, ownDeviceId);   // arms the timer once
//     std::deque<std::string> snapshot = receipts.take();         // when due: the waiting ids
//     std::vector<std::string> ids = receipts.select(messages, snapshot, ownDeviceId);
//     ... queue a receipt of `ids` ...
//     receipts.markReceipted(ids);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/async/clock.h"
#include "app/core/chat_message.h"
#include "app/core/json_util.h"
#include "app/engine/ordered_id_set.h"

namespace lumavine {

class ReadReceiptBatcher {
public:
    // Ids waiting at most, and ids one receipt names at most.
    static constexpr std::size_t kIdsWaiting = 256;
    static constexpr std::size_t kIdsPerReceipt = 64;

    // How long ids wait before they are due; default 2000 ms plus a random 0 to 749 ms.
    using Delay = std::function<std::chrono::milliseconds()>;

    // `due` runs on the clock's loop when the waiting ids are due.
    ReadReceiptBatcher(Clock& clock, std::function<void()> due, Delay delay = {});
    ReadReceiptBatcher(const ReadReceiptBatcher&) = delete;
    ReadReceiptBatcher& operator=(const ReadReceiptBatcher&) = delete;

    // Another device's message that nobody but its sender and not this device has receipted.
    bool isCandidate(const ChatMessage& message, const std::string& ownDeviceId) const;
    // Adds the candidates of `messages` whose id is in `visibleIds`, in list order (at most
    // kIdsWaiting), keeps the kIdsWaiting added last, and starts the timer unless one runs.
    void markVisible(const std::vector<ChatMessage>& messages,
                     const std::vector<std::string>& visibleIds, const std::string& ownDeviceId);
    // Stops the timer and hands over the waiting ids, oldest first.
    std::deque<std::string> take();
    // The ids one receipt of `snapshot` names: those still candidates, in the order of
    // `messages`, at most kIdsPerReceipt.
    std::vector<std::string> select(const std::vector<ChatMessage>& messages,
                                    const std::deque<std::string>& snapshot,
                                    const std::string& ownDeviceId) const;
    // A receipt naming `ids` was queued: they are read by this device.
    void markReceipted(const std::vector<std::string>& ids);
    // The ids this device has receipted, as a message load found them.
    void setOwnRead(std::set<std::string> ids) { ownRead_ = std::move(ids); }
    // Stops the timer and drops the waiting ids (the chat left the screen).
    void cancel();
    // `cancel`, and forgets what this device receipted (the chat was closed).
    void reset();

    const OrderedIdSet& waiting() const { return waiting_; }
    bool scheduled() const { return timer_.isActive(); }

    // The payload of a receipt with message id `messageId` naming `ids`: a removal of a reaction
    // aimed at the receipt itself, stored and delivered like any message and shown by nobody as a
    // reaction.
    static Json payload(const std::string& messageId, const std::vector<std::string>& ids,
                        std::int64_t createdAt);

private:
    Clock& clock_;
    std::function<void()> due_;
    Delay delay_;
    OrderedIdSet waiting_;
    std::set<std::string> ownRead_;
    TimerHandle timer_;
};

}  // namespace lumavine
