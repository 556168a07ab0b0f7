/*
 * Gathers the ids of messages seen on screen, lets them wait for one timer and picks those a read
 * receipt will name. markVisible fills waiting_ and arms timer_; once due_ has run, the owner
 * calls take, then select, and markReceipted when the receipt is queued. That last step puts the
 * ids in ownRead_, which isCandidate consults, so the same messages are neither collected nor
 * picked again.
 */
#include "app/engine/read_receipt_batcher.h"

#include <QRandomGenerator>
#include <utility>

namespace lumavine {

namespace {

using namespace std::chrono_literals;

std::chrono::milliseconds randomDelay() {
    return 2000ms + std::chrono::milliseconds(QRandomGenerator::global()->bounded(750));
}

}  // namespace

ReadReceiptBatcher::ReadReceiptBatcher(Clock& clock, std::function<void()> due, Delay delay)
    : clock_(clock), due_(std::move(due)), delay_(delay ? std::move(delay) : randomDelay) {}

bool ReadReceiptBatcher::isCandidate(const ChatMessage& message,
                                     const std::string& ownDeviceId) const {
    return message.envelope.senderId != ownDeviceId && !message.readByOthers &&
           !ownRead_.contains(message.envelope.messageId);
}

void ReadReceiptBatcher::markVisible(const std::vector<ChatMessage>& messages,
                                     const std::vector<std::string>& visibleIds,
                                     const std::string& ownDeviceId) {
    const std::set<std::string> visible(visibleIds.begin(), visibleIds.end());
    std::size_t taken = 0;
    for (const ChatMessage& message : messages) {
        // The walk goes from the front of the list: with 300 visible candidates the first 256 are
        // added and the other 44 are not added by this call.
        if (taken == kIdsWaiting) break;
        if (visible.contains(message.envelope.messageId) && isCandidate(message, ownDeviceId)) {
            waiting_.insert(message.envelope.messageId);
            taken += 1;
        }
    }
    // Ids may already wait from earlier calls: 200 of them plus 100 new ones make 300, so the 44
    // oldest go.
    waiting_.dropOldestBeyond(kIdsWaiting);
    // A running timer is left as it is, so that steady scrolling cannot keep pushing the receipt
    // back.
    if (waiting_.empty() || timer_.isActive()) return;
    timer_ = clock_.startTimer(delay_(), [this] { due_(); });
}

std::deque<std::string> ReadReceiptBatcher::take() {
    timer_.cancel();
    return waiting_.take();
}

std::vector<std::string> ReadReceiptBatcher::select(const std::vector<ChatMessage>& messages,
                                                    const std::deque<std::string>& snapshot,
                                                    const std::string& ownDeviceId) const {
    const std::set<std::string> wanted(snapshot.begin(), snapshot.end());
    std::vector<std::string> ids;
    for (const ChatMessage& message : messages) {
        // Ids cut off here have already left waiting_ through take; since they are not in
        // ownRead_, markVisible can collect them again.
        if (ids.size() == kIdsPerReceipt) break;
        if (wanted.contains(message.envelope.messageId) && isCandidate(message, ownDeviceId)) {
            ids.push_back(message.envelope.messageId);
        }
    }
    return ids;
}

void ReadReceiptBatcher::markReceipted(const std::vector<std::string>& ids) {
    ownRead_.insert(ids.begin(), ids.end());
}

void ReadReceiptBatcher::cancel() {
    timer_.cancel();
    waiting_.clear();
}

void ReadReceiptBatcher::reset() {
    cancel();
    ownRead_.clear();
}

Json ReadReceiptBatcher::payload(const std::string& messageId, const std::vector<std::string>& ids,
                                 std::int64_t createdAt) {
    Json receipt = Json::object();
    receipt["v"] = 1;
    receipt["messageIds"] = ids;
    Json payload = Json::object();
    payload["type"] = "reaction";
    payload["targetMessageId"] = messageId;
    payload["action"] = "remove";
    payload["counter"] = 1;
    payload["createdAt"] = createdAt;
    payload["readReceiptV1"] = std::move(receipt);
    return payload;
}

}  // namespace lumavine
