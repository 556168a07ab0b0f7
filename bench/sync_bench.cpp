// The chat engine's message paths against quillbay-relay running in-process on loopback with real
// TLS, each engine with its own store in a temporary folder:
//   1. a page sync of 1,000 messages from the relay into the store of the open chat (`syncActive`:
//      pages fetched, every envelope checked and opened, the pages stored, the acknowledgement and
//      the chat's message list), against the bare Ed25519 verification of the same 1,000
//      signatures on one thread, measured right before and right after the sync and averaged;
//   2. the message list of a chat holding 10,000 messages: the first load (`openGroup`, nothing
//      opened yet) and the reload after one new message (`syncActive` fetching it, which includes
//      the sync's two requests to the relay).
// The messages are signed and sealed by the sending device's identity and group key beforehand and
// posted as that device straight to the relay (signed requests on keep-alive connections), so the
// relay stores them as it stores any device's; everything measured goes through the relay and the
// receiving engine. Prints each trial, the median sync ratio, and as its last line the reload
// ratio.
// Build with the release preset: build/release/bench/sync_bench [trials]
#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/async/shared_task.h"
#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/crypto_service.h"
#include "app/core/uuid.h"
#include "e2e/engine_device.h"
#include "e2e/relay_time_clock.h"
#include "relay/relay_harness.h"
#include "support/async_test_support.h"

using namespace lumavine;
using namespace std::chrono_literals;
using relay::test::RelayHarness;
namespace http = boost::beast::http;
using Steady = std::chrono::steady_clock;

namespace {

constexpr const char* kAccessCode = "Access-Code-0123456789ab";
constexpr std::size_t kSyncMessages = 1000;
constexpr std::size_t kHistoryMessages = 10000;
constexpr int kPostThreads = 3;

template <typename T>
T run(QCoro::Task<T> task) {
    return test::runToEnd(std::move(task), 120s);
}

void run(const SharedTask<void>& task) {
    test::runToEnd(task, 120s);
}

double secondsSince(Steady::time_point start) {
    return std::chrono::duration<double>(Steady::now() - start).count();
}

void require(bool condition, const std::string& what) {
    if (!condition) throw std::runtime_error(what);
}

// Lets the work that a step started without waiting (a chat's networking, a scheduled sync)
// finish before the next measurement.
void settle(std::chrono::milliseconds time = 1500ms) {
    test::runEventLoopUntil([] { return false; }, time);
}

// One device, started and online, with a long request timeout for the large pages.
struct EngineDevice : test::EngineDevice {
    EngineDevice(const RelayHarness& relay, Clock& clock)
        : test::EngineDevice(test::RelayEndpoint::of(relay, kAccessCode), clock, 30000ms) {
        require(start(30s), "engine not online: " + engine->error().value_or(""));
    }
    const Group& listed(const std::string& groupId) const {
        const Group* group = test::EngineDevice::listed(groupId);
        require(group != nullptr, "group not listed");
        return *group;
    }
};

// Text messages of `sender` for the group, sealed and signed as the engine would.
std::vector<Envelope> sealedMessages(EngineDevice& sender, const Group& group, std::size_t count,
                                     std::size_t first = 0) {
    const std::optional<SecretBytes> key = run(sender.engine->store().groupKey(group));
    require(key.has_value(), "the sender holds no group key");
    const Identity& identity = *sender.engine->identity();
    const CryptoService crypto;
    std::vector<Envelope> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(crypto.encrypt(group.groupId, key->view(), identity, group.keyEpoch, uuidV4(),
                                     std::nullopt, "临时·BENCH1",
                                     "第 " + std::to_string(first + i) + " 条消息"));
    }
    return out;
}

// Posts the envelopes as `sender`'s device, on `kPostThreads` keep-alive connections.
void post(RelayHarness& relay, EngineDevice& sender, const Group& group,
          const std::vector<Envelope>& envelopes) {
    relay::test::Device signer;
    const SecretBytes& seed = sender.engine->identity()->seed();
    signer.seed = Bytes(seed.view().begin(), seed.view().end());
    signer.publicKey = crypto::ed25519PublicKey(signer.seed);
    signer.key = b64(signer.publicKey);
    signer.deviceId = b64(crypto::sha256(signer.publicKey));
    const std::string target = "/v1/groups/" + group.groupId + "/messages";
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> refused{0};
    std::vector<std::thread> workers;
    workers.reserve(kPostThreads);
    for (int t = 0; t < kPostThreads; ++t) {
        workers.emplace_back([&] {
            relay::test::Connection connection = relay.connect();
            for (std::size_t i = next++; i < envelopes.size(); i = next++) {
                const std::string body = compactJson(envelopes[i].toJson());
                const auto answer = connection.send(relay.signedRequest(
                    signer, http::verb::post, target, body, {.accessCode = kAccessCode}));
                if (answer.status / 100 != 2) refused++;
            }
        });
    }
    for (auto& w : workers) w.join();
    require(refused == 0, std::to_string(refused.load()) + " posts refused");
}

// Signatures per second that Ed25519 verifies on this thread, over the envelopes' own signatures
// (keys and signatures decoded beforehand); at least 0.3 s of work.
double verifyRate(const std::vector<Envelope>& envelopes, const std::string& publicKey) {
    const Bytes key = unb64(publicKey);
    std::vector<std::string> texts;
    std::vector<Bytes> signatures;
    texts.reserve(envelopes.size());
    signatures.reserve(envelopes.size());
    for (const Envelope& e : envelopes) {
        texts.push_back(e.signingText());
        signatures.push_back(unb64(e.signature));
    }
    std::size_t verified = 0;
    const auto start = Steady::now();
    int rounds = 0;
    do {
        for (std::size_t i = 0; i < texts.size(); ++i) {
            verified += crypto::ed25519Verify(key, crypto::view(texts[i]), signatures[i]) ? 1 : 0;
        }
        rounds += 1;
    } while (secondsSince(start) < 0.3 && rounds < 1000);
    const double elapsed = secondsSince(start);
    require(verified == texts.size() * static_cast<std::size_t>(rounds), "a signature failed");
    return static_cast<double>(verified) / elapsed;
}

// A group of `owner` that `member` has joined.
Group sharedGroup(EngineDevice& owner, EngineDevice& member, const std::string& name) {
    const Group group = run(owner.engine->createGroup(name));
    const Invite invite = run(owner.engine->createInvite(owner.listed(group.groupId)));
    run(member.engine->join(invite));
    run(member.engine->reconnect());
    return group;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int trials = argc > 1 ? std::max(1, std::stoi(argv[1])) : 3;
    try {
        RelayHarness relay([](relay::RelayConfig& c) {
            c.accessCodes = {kAccessCode};
            c.writeQuota = {0, 0};
        });
        relay.start();
        test::RelayTimeClock clock{relay};
        EngineDevice a(relay, clock);
        EngineDevice b(relay, clock);
        const std::string senderKey = a.engine->identity()->publicKey();

        // 1. Page sync of 1,000 messages beside the Ed25519 verification of their signatures.
        std::vector<double> ratios;
        std::optional<Group> lastSynced;
        for (int t = 0; t < trials; ++t) {
            const Group group = sharedGroup(a, b, "同步 " + std::to_string(t));
            run(b.engine->openGroup(b.listed(group.groupId)));
            settle();
            require(b.engine->messages().empty(), "the new chat is not empty");
            const std::vector<Envelope> envelopes = sealedMessages(a, group, kSyncMessages);
            post(relay, a, group, envelopes);

            const double before = verifyRate(envelopes, senderKey);
            const auto start = Steady::now();
            run(b.engine->syncActive());
            const double syncSeconds = secondsSince(start);
            const double after = verifyRate(envelopes, senderKey);
            require(b.engine->messages().size() == kSyncMessages,
                    "synced " + std::to_string(b.engine->messages().size()) + " messages");
            require(b.engine->quarantinedCount() == 0, "messages quarantined");
            const double syncRate = static_cast<double>(kSyncMessages) / syncSeconds;
            const double reference = (before + after) / 2;
            ratios.push_back(syncRate / reference);
            std::printf(
                "trial %d: synced %zu messages in %.1f ms (%.0f per s); ed25519 verify on one "
                "thread: %.0f per s (before %.0f, after %.0f); ratio %.2f\n",
                t + 1, kSyncMessages, syncSeconds * 1000, syncRate, reference, before, after,
                ratios.back());
            std::fflush(stdout);
            lastSynced = group;
        }
        std::printf("sync ingest rate vs ed25519 verify rate: %.2f\n", median(ratios));
        std::fflush(stdout);

        // 2. The message list of a chat with 10,000 messages: first load, then the reload after
        // one new message.
        const Group history = sharedGroup(a, b, "历史");
        post(relay, a, history, sealedMessages(a, history, kHistoryMessages));
        run(b.engine->openGroup(b.listed(history.groupId)));
        settle();
        // One sync run fetches a bounded number of pages; the next goes on from the cursor.
        for (int i = 0; i < 10 && b.engine->messages().size() < kHistoryMessages; ++i) {
            run(b.engine->syncActive());
        }
        require(b.engine->messages().size() == kHistoryMessages,
                "history holds " + std::to_string(b.engine->messages().size()) + " messages");
        // Another chat in between, so that nothing of the history is held opened.
        run(b.engine->openGroup(b.listed(lastSynced->groupId)));
        settle();

        const Group& listed = b.listed(history.groupId);
        std::uint64_t openings = b.engine->messageOpenings();
        auto start = Steady::now();
        run(b.engine->openGroup(listed));
        const double firstSeconds = secondsSince(start);
        const std::uint64_t firstOpenings = b.engine->messageOpenings() - openings;
        require(b.engine->messages().size() == kHistoryMessages, "first load incomplete");

        // Each new message is posted once the chat's own networking has settled; the median of
        // three reloads is taken.
        std::vector<double> reloads;
        std::uint64_t reloadOpenings = 0;
        for (std::size_t r = 0; r < 3; ++r) {
            settle(3000ms);
            post(relay, a, history, sealedMessages(a, history, 1, kHistoryMessages + r));
            openings = b.engine->messageOpenings();
            start = Steady::now();
            run(b.engine->syncActive());
            reloads.push_back(secondsSince(start));
            reloadOpenings = std::max(reloadOpenings, b.engine->messageOpenings() - openings);
            require(b.engine->messages().size() == kHistoryMessages + r + 1,
                    "the new message is missing");
        }
        const double reloadSeconds = median(reloads);

        // The same list again with nothing new and no request to the relay: opening the chat
        // again loads it from what the engine holds opened.
        settle(3000ms);
        openings = b.engine->messageOpenings();
        start = Steady::now();
        run(b.engine->openGroup(b.listed(history.groupId)));
        const double reopenSeconds = secondsSince(start);
        const std::uint64_t reopenOpenings = b.engine->messageOpenings() - openings;
        require(b.engine->messages().size() == kHistoryMessages + 3, "reopened list incomplete");
        std::printf("reopening the chat (no sync): %.1f ms, %llu opened\n", reopenSeconds * 1000,
                    static_cast<unsigned long long>(reopenOpenings));

        std::printf(
            "first load: %.1f ms, %llu envelopes opened; reload after one new message (its sync "
            "included, median of 3): %.1f ms, at most %llu opened\n",
            firstSeconds * 1000, static_cast<unsigned long long>(firstOpenings),
            reloadSeconds * 1000, static_cast<unsigned long long>(reloadOpenings));
        std::printf("message reload vs first load at %zu messages: %.3f\n", kHistoryMessages,
                    reloadSeconds / firstSeconds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sync_bench failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
