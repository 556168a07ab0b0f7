// End-to-end tests of the relay's limits under hostile load, over TLS on loopback: long reads
// beside an honest device's writes, the groups one device may belong to, who gets TURN
// credentials and for how long, and the quotas of one remote address and of the whole store.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "relay_group_fixtures.h"

using namespace lumavine;
using namespace lumavine::relay;
using namespace lumavine::relay::test;

namespace {

using Clock = std::chrono::steady_clock;

Answer callOn(GroupRelay& relay, Connection& connection, const Device& device, http::verb method,
              const std::string& target, const Json& body = nullptr) {
    std::string text = body.is_null() ? std::string() : compactJson(body);
    return connection.send(relay.signedRequest(device, method, target, text));
}

std::chrono::microseconds median(std::vector<std::chrono::microseconds> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Posts `count` messages of `from` to the group on `connection`; the time of each, and whether
// every one was stored.
std::vector<std::chrono::microseconds> honestPosts(ChatGroup& g, Connection& connection, int count,
                                                   bool& allStored) {
    std::vector<std::chrono::microseconds> times;
    for (int i = 0; i < count; ++i) {
        const std::string body = compactJson(g.envelope(g.owner).toJson());
        const auto start = Clock::now();
        Answer a = connection.send(
            g.relay.signedRequest(g.owner.device, http::verb::post, g.path("/messages"), body));
        times.push_back(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start));
        if (a.status != 200) {
            allStored = false;
            ADD_FAILURE() << a.status << " " << a.body;
        }
    }
    return times;
}

Json uploadBody(const Bytes& clip) {
    return Json{{"v", 1}, {"ciphertext", b64(clip)}, {"sha256", b64(crypto::sha256(clip))}};
}

void expectQuotaAnswer(const Answer& a, std::int64_t minRetry, std::int64_t maxRetry,
                       const std::string& what) {
    EXPECT_EQ(a.status, 503) << what << ": " << a.body;
    if (a.status != 503) return;
    EXPECT_EQ(a.code(), "storage_quota_exceeded") << what;
    const std::int64_t retry = a.json()["error"]["retryAfterSeconds"].get<std::int64_t>();
    EXPECT_GE(retry, minRetry) << what;
    EXPECT_LE(retry, maxRetry) << what;
    EXPECT_EQ(a.headers["Retry-After"], std::to_string(retry)) << what;
}

}  // namespace

// One device in many groups lists them from several connections as fast as it can; the lists
// run beside the writer, so an honest device's posts keep their quiet pace (within a generous
// factor, as the machine is shared). Reads are not metered here: what is shown is the read pool.
TEST(RelayLoadLimits, ListsOfADeviceInManyGroupsDoNotHoldUpAnHonestDevice) {
    constexpr int kGroups = 1500;
    constexpr int kListers = 4;
    ChatGroup g([](RelayConfig& c) {
        c.threads = kListers + 2;
        c.groups.maxPerDevice = kGroups;
        c.reads.rowsPerSecond = 0;
    });
    Device hoarder;
    g.relay.enroll(hoarder);
    {
        Connection c = g.relay.connect();
        for (int i = 0; i < kGroups; ++i) {
            Answer a = callOn(g.relay, c, hoarder, http::verb::post, "/v1/groups",
                              Json{{"groupId", uuidV4()}, {"name", "群"}});
            ASSERT_EQ(a.status, 200) << a.body;
        }
    }
    std::vector<std::unique_ptr<Connection>> listerConnections;
    for (int i = 0; i < kListers; ++i) {
        listerConnections.push_back(std::make_unique<Connection>(
            g.relay.server->port(), g.relay.folder.caCertificateFile()));
    }
    Connection honest = g.relay.connect();

    bool allStored = true;
    const auto quiet = median(honestPosts(g, honest, 30, allStored));

    std::atomic<bool> stop{false};
    std::atomic<int> lists{0};
    std::vector<std::thread> listers;
    for (auto& connection : listerConnections) {
        listers.emplace_back([&g, &c = *connection, &hoarder, &stop, &lists] {
            for (int i = 0; i < 2000 && !stop; ++i) {
                Answer a = callOn(g.relay, c, hoarder, http::verb::get, "/v1/groups");
                if (a.status != 200 || a.json()["groups"].size() != kGroups) return;
                ++lists;
            }
        });
    }
    // The attack is under way once every lister has been answered.
    for (int i = 0; i < 2000 && lists < kListers; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The honest device posts until every lister has had a second list answered (at least 30
    // posts, at most 400), so that lists ran beside the posts however slow a list is here.
    const int listsBefore = lists;
    std::vector<std::chrono::microseconds> duringAttack;
    for (int round = 0; round < 40 && (round < 3 || lists < listsBefore + kListers); ++round) {
        const auto part = honestPosts(g, honest, 10, allStored);
        duringAttack.insert(duringAttack.end(), part.begin(), part.end());
    }
    const auto underAttack = median(duringAttack);
    const int listsDuringPosts = lists - listsBefore;
    stop = true;
    for (auto& t : listers) t.join();

    EXPECT_TRUE(allStored);
    EXPECT_GE(listsDuringPosts, kListers) << "the listers were not running";
    const auto bound = std::max(quiet, std::chrono::microseconds(2000)) * 10;
    EXPECT_LE(underAttack.count(), bound.count())
        << "quiet median " << quiet.count() << " us, under attack " << underAttack.count() << " us";
}

// Creating or joining a group beyond the setting is refused with "too_many_groups".
TEST(RelayLoadLimits, ADeviceBelongsToAtMostTheSetNumberOfGroups) {
    GroupRelay relay([](RelayConfig& c) { c.groups.maxPerDevice = 3; });
    Device owner, joiner;
    relay.enroll(owner);
    relay.enroll(joiner);
    std::string shared = relay.newGroup(owner);
    for (int i = 0; i < 2; ++i) relay.newGroup(owner);
    for (int i = 0; i < 3; ++i) relay.newGroup(joiner);

    Answer create = relay.create(owner, uuidV4());
    Bytes secret = crypto::randomBytes(32);
    std::string inviteId = uuidV4();
    ASSERT_EQ(relay.invite(owner, shared, inviteId, secret).status, 200);
    Answer join = relay.join(joiner, shared, inviteId, secret);
    for (const auto& [what, answer] : {std::pair{"create", create}, std::pair{"join", join}}) {
        EXPECT_EQ(answer.status, 409) << what << ": " << answer.body;
        if (answer.status != 409) continue;
        EXPECT_EQ(answer.code(), "too_many_groups") << what;
        EXPECT_EQ(answer.json()["error"]["limit"], 3) << what;
    }
    // Still three each.
    EXPECT_EQ(relay.call(owner, http::verb::get, "/v1/groups").json()["groups"].size(), 3u);
    EXPECT_EQ(relay.call(joiner, http::verb::get, "/v1/groups").json()["groups"].size(), 3u);
}

// TURN credentials go to registered members of a group only, count as a write, and last ten
// minutes.
TEST(RelayLoadLimits, IceCredentialsGoToMembersOnlyAndLastTenMinutes) {
    ChatGroup g([](RelayConfig& c) {
        c.ice.turnUrls = {"turn:127.0.0.1:3478?transport=udp"};
        c.ice.turnSecret = "shared-secret";
        c.writeQuota.dailyRequests = 8;
    });
    Device stranger, lonely;
    g.relay.enroll(lonely);
    struct Case {
        const char* name;
        const Device* device;
        int status;
        const char* code;
    };
    const Case cases[] = {
        {"never registered", &stranger, 403, "device_not_registered"},
        {"registered, in no group", &lonely, 403, "group_membership_required"},
        {"member", &g.member.device, 200, nullptr},
    };
    for (const Case& c : cases) {
        Answer a = g.relay.call(*c.device, http::verb::post, "/v1/ice", Json::object());
        ASSERT_EQ(a.status, c.status) << c.name << ": " << a.body;
        if (c.code) {
            EXPECT_EQ(a.code(), c.code) << c.name;
            continue;
        }
        const std::int64_t expires = g.relay.now() / 1000 + 600;
        EXPECT_EQ(a.json()["expiresAt"], expires * 1000) << c.name;
        EXPECT_EQ(a.json()["iceServers"][0]["username"],
                  std::to_string(expires) + ":" + g.member.device.deviceId)
            << c.name;
    }
    // The member has used two writes (registration, join) and one request for credentials; the
    // rest of its quota goes on credentials, then they are refused like any write.
    int granted = 1;
    Answer last;
    for (int i = 0; i < 10; ++i) {
        last = g.relay.call(g.member.device, http::verb::post, "/v1/ice", Json::object());
        if (last.status != 200) break;
        ++granted;
    }
    EXPECT_EQ(granted, 6);
    expectQuotaAnswer(last, 1, 86400, "credentials beyond the write quota");
}

// Fresh keys from one address (127.0.0.2) run into the limits of that address, each refused with
// the quota answer until the next UTC day, while a device at another address (127.0.0.1) goes
// on as before.
TEST(RelayLoadLimits, FreshKeysFromOneAddressHitTheAddressLimits) {
    constexpr int kAttempts = 30;
    struct Case {
        const char* name;
        std::function<void(RelayConfig&)> adjust;
        bool createGroups;  // each fresh key also creates a group
        int expectedRegistered;
    };
    const Case cases[] = {
        {"registrations", [](RelayConfig& c) { c.addressQuota.dailyRegistrations = 5; }, false, 5},
        // Each key writes twice: its registration and a group.
        {"writes", [](RelayConfig& c) { c.addressQuota.dailyRequests = 8; }, true, 4},
        // A registration body is 84 bytes, a group creation 62.
        {"bytes", [](RelayConfig& c) { c.addressQuota.dailyBytes = 600; }, true, 4},
    };
    for (const Case& c : cases) {
        GroupRelay relay(c.adjust);
        Connection attacker = relay.connect("localhost", "127.0.0.2");
        int registered = 0;
        Answer refusal;
        for (int i = 0; i < kAttempts && refusal.status == 0; ++i) {
            Device fresh;
            Answer a = callOn(relay, attacker, fresh, http::verb::post, "/v1/devices",
                              Json{{"displayName", "设备"},
                                   {"encryptionPublicKey", b64(crypto::randomBytes(32))}});
            if (a.status != 200) {
                refusal = a;
                break;
            }
            ++registered;
            if (!c.createGroups) continue;
            a = callOn(relay, attacker, fresh, http::verb::post, "/v1/groups",
                       Json{{"groupId", uuidV4()}, {"name", "群"}});
            if (a.status != 200) refusal = a;
        }
        EXPECT_EQ(registered, c.expectedRegistered) << c.name;
        expectQuotaAnswer(refusal, 1, 86400, c.name);
        // The honest device elsewhere registers and writes.
        Device honest;
        relay.enroll(honest);
        EXPECT_EQ(relay.create(honest, uuidV4()).status, 200) << c.name;
    }
}

// Uploads of fresh keys stop at the relay's storage ceiling, with the quota answer and an hour's
// wait, whoever sends them.
TEST(RelayLoadLimits, WritesStopAtTheStorageCeiling) {
    constexpr std::int64_t kCeiling = 12LL * 1024 * 1024;
    GroupRelay relay([](RelayConfig& c) { c.storage.maxBytes = kCeiling; });
    Connection attacker = relay.connect("localhost", "127.0.0.2");
    const Bytes clip = crypto::randomBytes(1000000);
    int stored = 0;
    Answer refusal;
    for (int i = 0; i < 24 && refusal.status == 0; ++i) {
        Device fresh;
        relay.enroll(fresh);
        const std::string groupId = relay.newGroup(fresh);
        Answer a = callOn(relay, attacker, fresh, http::verb::put,
                          "/v1/groups/" + groupId + "/media/" + uuidV4(), uploadBody(clip));
        if (a.status == 200) {
            ++stored;
        } else {
            refusal = a;
        }
    }
    EXPECT_GE(stored, 1);
    EXPECT_LE(stored, 12);
    expectQuotaAnswer(refusal, 3600, 3600, "upload beyond the ceiling");
}
