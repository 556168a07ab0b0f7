// Times that come from another device or the relay: every reader holds them to the range of a
// date, 0..8640000000000000 ms. Strict readers refuse a time beyond it; the lenient readers of
// relay records and database rows read it as the nearer end of the range.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "app/core/b64.h"
#include "app/core/client_policy.h"
#include "app/core/crypto_primitives.h"
#include "app/core/crypto_service.h"
#include "app/core/group.h"
#include "app/core/invite.h"
#include "app/core/json_util.h"
#include "app/core/normalize_server.h"
#include "app/core/short_invite_code.h"
#include "app/engine/page_reading.h"
#include "support/test_support.h"

using namespace lumavine;
using lumavine::test::failureOf;

namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;
// Equals 100,000,000 days of 86,400,000 ms, counted from 1970.
constexpr std::int64_t kLastDate = 8'640'000'000'000'000;
constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
constexpr const char* kServer = "https://relay.test:8443";

// Starts from a policy that is valid as a whole and replaces one field. With issuedAt at kLastDate
// the issue time lies after expiresAt and the policy is still expected to be accepted, so fromJson
// is not held to an order between the two.
Json policyWith(const char* key, std::int64_t value) {
    Json p{{"minClientBuild", 12}, {"protocolVersion", 2}, {"privacyEpoch", 2},
           {"policyRevision", 1},  {"issuedAt", kNow},     {"expiresAt", kNow + 60000}};
    p[key] = value;
    return p;
}

// Builds a valid link first and then patches the expiry in its decoded JSON, so encode() never
// handles the unusual time. The patched text is passed without the link prefix, a form that
// Invite::parse has to take as well.
bool inviteAccepts(std::int64_t expiresAt) {
    Invite invite = test::sampleShortInvite(kServer, kNow + 86400000);
    const std::string link = invite.encode();
    Json object = parseJson(toString(unb64(link.substr(kInviteLinkPrefix.size()))));
    object["expiresAt"] = expiresAt;
    const std::string text = b64(crypto::view(compactJson(object)));
    return failureOf([&] { Invite::parse(text, normalizeServer, kNow, kServer); }).empty();
}

// The same time goes into the sealed invite and the outer answer, so a refusal can't come from a
// mismatch between them. Sealing happens outside failureOf, so it must accept times beyond the
// range; an exception there would fail the test instead of counting as a refusal.
bool shortInviteAccepts(std::int64_t expiresAt) {
    Bytes codeBytes(16, 7);
    const ShortInviteCode code = ShortInviteCode::fromBytes(codeBytes);
    const Invite invite = test::sampleShortInvite(kServer, expiresAt);
    Json answer = shortInviteStoreBody(code, invite, kServer);
    answer["expiresAt"] = expiresAt;
    return failureOf([&] { openShortInvite(answer, code, kServer, kNow); }).empty();
}

TEST(TimesFromOutside, EveryStrictReaderHoldsTimesToTheRangeOfADate) {
    using Accepts = std::function<bool(std::int64_t)>;
    // Readers report a bad time in different ways: jsonTimeMs returns no value, the parsers throw,
    // and pageEntries leaves the entry out. Each lambda reduces this to accepted or not.
    const std::vector<std::pair<const char*, Accepts>> readers = {
        {"jsonTimeMs", [](std::int64_t t) { return jsonTimeMs(Json(t)).has_value(); }},
        {"invite expiresAt", inviteAccepts},
        {"short invite expiresAt", shortInviteAccepts},
        {"policy issuedAt",
         [](std::int64_t t) {
             return failureOf([&] { ClientPolicy::fromJson(policyWith("issuedAt", t)); }).empty();
         }},
        {"policy expiresAt",
         [](std::int64_t t) {
             return failureOf([&] { ClientPolicy::fromJson(policyWith("expiresAt", t)); }).empty();
         }},
        {"message createdAt",
         [](std::int64_t t) {
             const Json payload{{"text", "hi"}, {"createdAt", t}};
             return failureOf([&] { CryptoService::validatePayload(payload); }).empty();
         }},
        {"page entry storedAt",
         [](std::int64_t t) {
             const Json reply{{"messages", Json::array({Json{{"storedAt", t}}})}};
             return pageEntries(reply, 1).size() == 1;
         }},
    };
    // kLastDate + 1 is the tight case. It lies far after kNow, so the invite readers can't refuse
    // it as expired and only the upper bound is left.
    const std::pair<std::int64_t, bool> times[] = {
        {kLastDate, true}, {kLastDate + 1, false}, {kLargest, false}, {-1, false}};
    for (const auto& [name, accepts] : readers) {
        for (const auto& [time, accepted] : times) {
            EXPECT_EQ(accepts(time), accepted) << name << " " << time;
        }
    }
}

TEST(TimesFromOutside, LenientRecordsReadATimeBeyondTheRangeAsItsNearerEnd) {
    // 1e20 does not fit in 64 bits and is parsed as a floating-point number. It has to be limited
    // before it is converted, because casting such a value to int64 is undefined in C++.
    const std::pair<Json, std::int64_t> times[] = {
        {Json(kLastDate), kLastDate},
        {Json(kLastDate + 1), kLastDate},
        {Json(kLargest), kLastDate},
        {parseJson("1e20"), kLastDate},
        {Json(-1), 0},
        {Json(std::numeric_limits<std::int64_t>::min()), 0},
    };
    for (const auto& [time, read] : times) {
        SCOPED_TRACE(time.dump());
        // One time fills all three fields, so a field that is read without the limit shows up by
        // itself.
        Json record{{"groupId", "g"},    {"name", "n"},      {"ownerId", "o"},
                    {"createdAt", time}, {"joinedAt", time}, {"historySince", time}};
        const Group group = Group::fromJson(record, kServer);
        EXPECT_EQ(group.createdAt, read);
        EXPECT_EQ(group.joinedAt, read);
        EXPECT_EQ(group.historySince, read);

        const PageHeader header =
            readPageHeader(Json{{"nextCursor", 0}, {"historySince", time}, {"joinedAt", time}}, 0);
        EXPECT_EQ(header.historySince, read);
        EXPECT_EQ(header.joinedAt, read);
    }
}

}  // namespace
