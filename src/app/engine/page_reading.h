// Reading one page of a group's messages as the relay returns it (GET ".../messages"): the page's
// cursor and flags, the entries this device may see, and the outcome of every entry: stored as
// valid, kept "locked" until its key epoch arrives, or stored as invalid (quarantined). Pure and
// synchronous: the sync loop fetches members and keys first and hands them in as lookups.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/bytes.h"
#include "app/core/crypto_service.h"
#include "app/core/envelope.h"
#include "app/core/json_util.h"
#include "app/core/voice_attachment.h"

namespace lumavine {

// The failure text of a page whose "nextCursor" cannot follow the cursor it was asked for.
inline constexpr const char* kBadSyncCursor = "服务返回了无效的同步游标";

struct PageHeader {
    std::int64_t next = 0;  // the cursor to store with the page
    bool hasMore = false;
    std::int64_t historySince = 0;  // the reply's values, 0 when absent or not numbers
    std::int64_t joinedAt = 0;
};

// The page's cursor and flags. Throws FormatException(kBadSyncCursor) when "nextCursor" is not a
// whole number in [0, 2^53 - 1], goes back before `cursor`, or stays at `cursor` while "hasMore"
// is true; nothing of such a page may be stored.
PageHeader readPageHeader(const Json& reply, std::int64_t cursor);

// The entries of "messages" this device may see: objects only, and when `historySince` is not 0
// only those whose "storedAt" is a number not below it.
std::vector<Json> pageEntries(const Json& reply, std::int64_t historySince);

// True for a payload that is a message of its own (text or voice, or no type at all).
bool isContentPayload(const Json& payload);

struct PageLookups {
    std::string groupId;  // the group's relay id
    std::string ownId;    // this device
    // Entries of others with a "seq" above it count as new.
    std::int64_t baseline = 0;
    // The signing key of a sender, none when the sender is not a member.
    std::function<std::optional<std::string>(std::string_view senderId)> senderKey;
    // The group key of an epoch, null when this device does not hold it.
    std::function<const SecretBytes*(std::int64_t epoch)> groupKey;
    // Both lookups may be called from several threads at once: they only read.
};

// An entry whose envelope opened: the envelope, its payload, and the signing key it was checked
// with.
struct OpenedEntry {
    Envelope envelope;
    Json payload;
    std::string senderKey;
};

struct PageOutcome {
    std::set<std::string> invalid;
    std::set<std::string> locked;
    // Message ids of others' new messages that opened, in page order, without repeats.
    std::vector<std::string> fresh;
    // Voice clips of this device's own messages on the page.
    std::vector<VoiceAttachment> ownVoices;
    // The entries that opened, in page order.
    std::vector<OpenedEntry> opened;
    // Entries whose signature and decryption were tried.
    std::size_t decryptions = 0;
};

// The outcome of every entry. An entry that is not an envelope is invalid when it has a text
// "messageId" (the store leaves it out otherwise); a sender without a key is invalid; without the
// epoch's key an entry is locked when its sender signed it for this group and invalid otherwise;
// an envelope that does not open or whose payload is not valid is invalid. Never throws for any
// entry content. The envelopes of a large page are checked on several threads.
PageOutcome classifyEntries(const std::vector<Json>& entries, const PageLookups& lookups,
                            const CryptoService& crypto);

}  // namespace lumavine
