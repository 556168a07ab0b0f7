// libFuzzer target for a page of a group's messages as the relay returns it (GET
// "/v1/groups/{id}/messages?after=&limit="), read the way the sync loop reads it (built by
// scripts/test-extra.sh with clang). The input is the reply's text; it is parsed with parseJson,
// its cursor and flags are read after the cursors 0 and 3, its visible entries are taken, and
// every entry is classified against a fixed group "g": members "member" (seed 0x11) and this
// device (seed 0x22), the key of epoch 1 held (32 bytes 0x31), every other epoch missing.
// Only the documented failures may escape: parse_error from parseJson and FormatException with
// the bad-cursor text from readPageHeader; classification never throws. Anything else (a crash,
// another exception, a broken rule) stops the run.
// The seeds in tests/fuzz/corpus/messages_page are pages with envelopes really sealed and signed
// with these identities and key, so the fuzzer starts from entries that open.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/core/crypto_service.h"
#include "app/core/errors.h"
#include "app/core/json_util.h"
#include "app/engine/page_reading.h"

using namespace lumavine;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

struct Fixture {
    CryptoService crypto;
    Identity member = crypto.identity(Bytes(32, 0x11));
    Identity own = crypto.identity(Bytes(32, 0x22));
    SecretBytes key = SecretBytes(Bytes(32, 0x31));
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

// True when some entry has `messageId` as its text "messageId" (and `senderId`, when given).
bool hasEntry(const std::vector<Json>& entries, const std::string& messageId,
              const std::string* senderId = nullptr) {
    return std::any_of(entries.begin(), entries.end(), [&](const Json& entry) {
        return jsonText(entry, "messageId") == messageId &&
               (senderId == nullptr || jsonText(entry, "senderId") == *senderId);
    });
}

void readPage(const Json& reply, std::int64_t cursor) {
    const Fixture& f = fixture();
    PageHeader header;
    try {
        header = readPageHeader(reply, cursor);
    } catch (const FormatException& e) {
        check(std::string_view(e.what()) == kBadSyncCursor);
        return;
    }
    check(header.next >= cursor && header.next <= kMaxSafeInteger);
    check(!header.hasMore || header.next > cursor);

    const std::int64_t historySince = std::max<std::int64_t>(0, header.historySince);
    const std::vector<Json> entries = pageEntries(reply, historySince);
    const Json* list = jsonField(reply, "messages");
    check(entries.size() <= (list && list->is_array() ? list->size() : 0));
    for (const Json& entry : entries) {
        check(entry.is_object());
        if (historySince != 0) check(jsonField(entry, "storedAt")->is_number());
    }

    PageLookups lookups;
    lookups.groupId = "g";
    lookups.ownId = f.own.deviceId();
    lookups.baseline = 2;
    lookups.senderKey = [&f](std::string_view senderId) -> std::optional<std::string> {
        if (senderId == f.member.deviceId()) return f.member.publicKey();
        if (senderId == f.own.deviceId()) return f.own.publicKey();
        return std::nullopt;
    };
    lookups.groupKey = [&f](std::int64_t epoch) -> const SecretBytes* {
        return epoch == 1 ? &f.key : nullptr;
    };
    const PageOutcome outcome = classifyEntries(entries, lookups, f.crypto);

    for (const std::string& id : outcome.invalid) check(hasEntry(entries, id));
    for (const std::string& id : outcome.locked) check(hasEntry(entries, id));
    // Only others' messages are new, each once.
    const std::set<std::string> fresh(outcome.fresh.begin(), outcome.fresh.end());
    check(fresh.size() == outcome.fresh.size());
    for (const std::string& id : outcome.fresh) check(hasEntry(entries, id, &f.member.deviceId()));
    // Only entries whose decryption was tried can have opened.
    check(outcome.opened.size() <= outcome.decryptions);
    // The same page reads the same way again.
    const PageOutcome again = classifyEntries(entries, lookups, f.crypto);
    check(again.invalid == outcome.invalid && again.locked == outcome.locked &&
          again.fresh == outcome.fresh && again.ownVoices.size() == outcome.ownVoices.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Json reply;
    try {
        reply = parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const Json::parse_error&) {
        return 0;
    }
    readPage(reply, 0);
    readPage(reply, 3);
    return 0;
}
