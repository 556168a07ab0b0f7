#include "app/engine/page_reading.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "app/core/envelope.h"
#include "app/core/errors.h"

namespace lumavine {

namespace {

// A reply's time, 0 when absent or not a number.
std::int64_t timeOrZero(const Json& reply, const char* key) {
    const Json* value = jsonField(reply, key);
    return value ? lenientTimeMs(*value).value_or(0) : 0;
}

// True when the entry's "storedAt" is a time not below `since` (a whole number of ms, as `since`
// is, so cutting a fraction off changes no comparison).
bool storedSince(const Json& entry, std::int64_t since) {
    const Json* value = jsonField(entry, "storedAt");
    const std::optional<std::int64_t> at = value ? lenientInteger(*value) : std::nullopt;
    return at && isTimeMs(*at) && *at >= since;
}

enum class Outcome { Stored, Locked, Invalid };

struct EntryResult {
    Outcome outcome = Outcome::Invalid;
    bool isNew = false;
    bool decryptionTried = false;
    std::optional<VoiceAttachment> ownVoice;
    std::optional<Json> payload;  // when stored
};

// The outcome of one envelope from a known sender; any failure makes it invalid.
EntryResult classifyEnvelope(const Json& entry, const Envelope& envelope,
                             const std::string& senderKey, const PageLookups& lookups,
                             const CryptoService& crypto) {
    EntryResult result;
    try {
        const SecretBytes* key = lookups.groupKey(envelope.keyEpoch);
        if (key == nullptr) {
            // Kept until its key arrives when the sender really signed it for this group.
            const bool signedBySender =
                envelope.groupId == lookups.groupId &&
                crypto.verify(senderKey, envelope.signingText(), envelope.signature);
            result.outcome = signedBySender ? Outcome::Locked : Outcome::Invalid;
            return result;
        }
        result.decryptionTried = true;
        Json payload = crypto.decrypt(envelope, key->view(), senderKey, lookups.groupId);
        if (envelope.senderId == lookups.ownId) {
            if (jsonText(payload, "type") == "voice") {
                result.ownVoice = VoiceAttachment::fromJson(payload.at("voice"));
            }
        } else {
            const Json* seqField = jsonField(entry, "seq");
            const std::optional<std::int64_t> seq =
                seqField ? jsonInteger(*seqField) : std::nullopt;
            result.isNew = isContentPayload(payload) && seq && *seq > lookups.baseline;
        }
        result.payload = std::move(payload);
        result.outcome = Outcome::Stored;
    } catch (...) {
        result = EntryResult{.decryptionTried = result.decryptionTried};
    }
    return result;
}

// One entry as read: its envelope (none when it is not one) and the outcome.
struct EntryReading {
    std::optional<Envelope> envelope;
    std::optional<std::string> senderKey;
    EntryResult result;
};

EntryReading readEntry(const Json& entry, const PageLookups& lookups, const CryptoService& crypto) {
    EntryReading reading;
    try {
        reading.envelope = Envelope::fromJson(entry);
        reading.senderKey = lookups.senderKey(reading.envelope->senderId);
    } catch (...) {
        return reading;
    }
    if (reading.senderKey) {
        reading.result =
            classifyEnvelope(entry, *reading.envelope, *reading.senderKey, lookups, crypto);
    }
    return reading;
}

// Entries one helper thread takes at least, and threads at most beside the caller's.
constexpr std::size_t kEntriesPerThread = 16;
constexpr unsigned kMaxHelpers = 3;

// Calls work(i) for every i below `count`, on the caller's thread and, for many items, helper
// threads; returns when every call has ended. `work` must not throw.
template <typename Work>
void forEachIndex(std::size_t count, const Work& work) {
    std::atomic<std::size_t> next{0};
    const auto drain = [&] {
        for (std::size_t i = next++; i < count; i = next++) work(i);
    };
    const std::size_t wanted =
        std::min<std::size_t>({kMaxHelpers, std::max(1U, std::thread::hardware_concurrency()) - 1,
                               count / kEntriesPerThread});
    std::vector<std::jthread> helpers;
    helpers.reserve(wanted);
    for (std::size_t t = 0; t < wanted; ++t) {
        try {
            helpers.emplace_back(drain);
        } catch (const std::system_error&) {
            break;  // no more threads now: the others and the caller do the rest
        }
    }
    drain();
}  // the helpers are joined here

}  // namespace

PageHeader readPageHeader(const Json& reply, std::int64_t cursor) {
    PageHeader header;
    const Json* hasMoreField = jsonField(reply, "hasMore");
    header.hasMore = hasMoreField && hasMoreField->is_boolean() && hasMoreField->get<bool>();
    const Json* nextField = jsonField(reply, "nextCursor");
    if (!nextField || !isIntegerIn(*nextField, 0, kMaxSafeInteger)) {
        throw FormatException(kBadSyncCursor);
    }
    header.next = *jsonInteger(*nextField);
    if (header.next < cursor || (header.hasMore && header.next == cursor)) {
        throw FormatException(kBadSyncCursor);
    }
    header.historySince = timeOrZero(reply, "historySince");
    header.joinedAt = timeOrZero(reply, "joinedAt");
    return header;
}

std::vector<Json> pageEntries(const Json& reply, std::int64_t historySince) {
    std::vector<Json> entries;
    const Json* list = jsonField(reply, "messages");
    if (!list || !list->is_array()) return entries;
    for (const Json& entry : *list) {
        if (!entry.is_object()) continue;
        if (historySince != 0 && !storedSince(entry, historySince)) continue;
        entries.push_back(entry);
    }
    return entries;
}

bool isContentPayload(const Json& payload) {
    const Json* type = jsonField(payload, "type");
    if (!type || type->is_null()) return true;
    return type->is_string() && (*type == "text" || *type == "voice");
}

PageOutcome classifyEntries(const std::vector<Json>& entries, const PageLookups& lookups,
                            const CryptoService& crypto) {
    std::vector<EntryReading> readings(entries.size());
    forEachIndex(entries.size(), [&](std::size_t i) noexcept {
        try {
            readings[i] = readEntry(entries[i], lookups, crypto);
        } catch (...) {
            readings[i] = EntryReading{};  // left as not an envelope, hence invalid
        }
    });

    PageOutcome page;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EntryReading& reading = readings[i];
        if (!reading.envelope) {
            // Without a text id the store leaves the entry out.
            if (auto messageId = jsonText(entries[i], "messageId")) page.invalid.insert(*messageId);
            continue;
        }
        const std::string& messageId = reading.envelope->messageId;
        EntryResult& result = reading.result;
        if (result.decryptionTried) page.decryptions += 1;
        switch (result.outcome) {
            case Outcome::Invalid:
                page.invalid.insert(messageId);
                continue;
            case Outcome::Locked:
                page.locked.insert(messageId);
                continue;
            case Outcome::Stored:
                break;
        }
        if (result.ownVoice) page.ownVoices.push_back(std::move(*result.ownVoice));
        if (result.isNew &&
            std::find(page.fresh.begin(), page.fresh.end(), messageId) == page.fresh.end()) {
            page.fresh.push_back(messageId);
        }
        page.opened.push_back(OpenedEntry{std::move(*reading.envelope), std::move(*result.payload),
                                          std::move(*reading.senderKey)});
    }
    return page;
}

}  // namespace lumavine
