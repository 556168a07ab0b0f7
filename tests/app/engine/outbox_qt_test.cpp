// The outbox's bookkeeping on virtual time: one flush per group and network with one rerun of the
// latest view, the retry delays of flushes and of voice uploads, and which relay refusals retire a
// message, keep only it queued, or end the flush.
#include "app/engine/outbox.h"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/async/completer.h"
#include "app/async/event_loop.h"
#include "app/async/virtual_clock.h"
#include "app/core/errors.h"
#include "app/net/api_errors.h"

namespace lumavine {
namespace {

using namespace std::chrono_literals;

// The server is the same for all, so the id alone tells two groups apart. The name marks which
// view of a group was passed on.
Group group(const std::string& id, const std::string& name = "chat") {
    Group g;
    g.groupId = id;
    g.server = "https://relay.test";
    g.name = name;
    return g;
}

// A flush that notes the group's name and waits for `release`.
QCoro::Task<void> flushUntil(std::vector<std::string>* flushed, Completer<> release, Group g) {
    // A QCoro task runs at once up to its first suspension, so the name is noted before flush
    // returns. The completer and the group are taken by value because the coroutine outlives the
    // call; copies of a completer share one state, so a single complete() ends every waiting
    // flush.
    flushed->push_back(g.name);
    co_await release.task();
}

class OutboxTest : public ::testing::Test {
protected:
    // The callbacks only record: one counts due retries, the other keeps the network and group of
    // each rerun asked for. outbox_ is declared last, so the clock and the members its callbacks
    // use exist before it and outlive it.
    OutboxTest()
        : outbox_(
              clock_, [this] { ++retries_; },
              [this](int network, Group g) { reruns_.emplace_back(network, std::move(g)); }) {}

    // Advances to just before `delay` and then past it; true when the retry fired only then.
    bool retryFiresAfter(std::chrono::milliseconds delay) {
        // The second advance ends 999 ms after the delay, so a retry up to that much late still
        // passes. Firing early or twice gives false.
        const int before = retries_;
        clock_.advance(delay - 1ms);
        if (retries_ != before) return false;
        clock_.advance(1000ms);
        return retries_ == before + 1;
    }

    VirtualClock clock_;
    int retries_ = 0;
    std::vector<std::pair<int, Group>> reruns_;
    Outbox outbox_;
};

TEST_F(OutboxTest, OneFlushPerGroupAndNetworkAndOneRerunOfTheLatestView) {
    std::vector<std::string> flushed;
    Completer<> release;
    // Captures by reference, so flushed and release must outlive every flush, which the drain
    // below ensures.
    auto work = [&](Group g) { return flushUntil(&flushed, release, std::move(g)); };
    SharedTask<void> first = outbox_.flush(1, group("a", "first view"), work);
    // A flush of this group is running on network 1, so this request does not start its work. Its
    // view is kept for the rerun and then replaced by the third request's.
    SharedTask<void> again = outbox_.flush(1, group("a", "second view"), work);
    SharedTask<void> third = outbox_.flush(1, group("a", "latest view"), work);
    SharedTask<void> otherNetwork = outbox_.flush(2, group("a", "other network"), work);
    SharedTask<void> otherGroup = outbox_.flush(1, group("b", "other group"), work);
    // Checked without draining: three flushes have started, since another network or another group
    // does not wait for the first.
    EXPECT_EQ(flushed, (std::vector<std::string>{"first view", "other network", "other group"}));
    EXPECT_TRUE(outbox_.flushing(1, group("a").storageId()));
    // A joined request ends with the running flush, not as soon as it is accepted.
    EXPECT_FALSE(again.isDone());

    release.complete();
    // Completing the task only posts the continuations; the flushes end when the posted events are
    // run.
    drainPostedEvents();
    EXPECT_TRUE(first.isDone() && again.isDone() && third.isDone());
    EXPECT_TRUE(otherNetwork.isDone() && otherGroup.isDone());
    EXPECT_FALSE(outbox_.flushing(1, group("a").storageId()));
    // Only the group asked for again runs once more, with its latest view and its network.
    ASSERT_EQ(reruns_.size(), 1u);
    // The outbox does not call the work again itself. It hands the network and the group to the
    // rerun callback, so the owner decides how to flush.
    EXPECT_EQ(reruns_[0].first, 1);
    EXPECT_EQ(reruns_[0].second.name, "latest view");
}

TEST_F(OutboxTest, TheRetryDelayDoublesToAMinuteAndStartsAgainAfterASuccess) {
    // The delay doubles from 2 s until 32 s; the next step would be 64 s and is held at 60 s,
    // where it stays.
    for (int seconds : {2, 4, 8, 16, 32, 60, 60}) {
        // Gives the delay the next retry will use. Had the second request in the round before also
        // doubled it, this would fail.
        EXPECT_EQ(outbox_.retrySeconds(), seconds);
        outbox_.scheduleRetry();
        outbox_.scheduleRetry();  // one timer: a second request changes nothing
        EXPECT_TRUE(outbox_.retryScheduled());
        EXPECT_TRUE(retryFiresAfter(std::chrono::seconds(seconds))) << seconds;
        EXPECT_FALSE(outbox_.retryScheduled());
    }
    outbox_.resetRetryDelay();
    EXPECT_EQ(outbox_.retrySeconds(), 2);

    // A quota's wait is the least a retry waits; a cancelled retry never fires.
    outbox_.scheduleRetry(90s);
    // After the reset the delay alone would be 2 s, so the 90 s asked for is the larger and
    // decides.
    EXPECT_TRUE(retryFiresAfter(90s));
    outbox_.scheduleRetry();
    outbox_.cancelRetry();
    const int before = retries_;
    // Two minutes is beyond the longest delay of 60 s, so a retry that was still alive would have
    // fired by now.
    clock_.advance(2min);
    EXPECT_EQ(retries_, before);
}

TEST_F(OutboxTest, VoiceUploadRetriesDoublePerGroupToFifteenMinutes) {
    int due = 0;
    // atLeast is zero unless given, so the group's own delay decides.
    const auto schedule = [&](const std::string& id, std::chrono::milliseconds atLeast = {}) {
        outbox_.scheduleMediaRetry(id, atLeast, [&] { ++due; });
    };
    std::int64_t expected = Outbox::kFirstMediaRetryMs;
    for (int i = 0; i < 7; ++i) {
        // Asserted rather than expected, because the steps below are timed by this value and would
        // mean nothing with another delay.
        ASSERT_EQ(outbox_.mediaRetryDelayMs("a"), expected);
        schedule("a");
        // A second request while one is waiting neither adds a timer nor doubles the delay; due
        // rises by just one each round.
        schedule("a");
        EXPECT_TRUE(outbox_.mediaRetryScheduled("a"));
        clock_.advance(std::chrono::milliseconds(expected - 1));
        EXPECT_EQ(due, i);
        clock_.advance(1ms);
        EXPECT_EQ(due, i + 1);
        EXPECT_FALSE(outbox_.mediaRetryScheduled("a"));
        // The rounds wait 30, 60, 120, 240 and 480 s. The next would be 960 s and is held at 900
        // s, which the seventh round uses again.
        expected = std::min<std::int64_t>(expected * 2, Outbox::kLongestMediaRetryMs);
    }
    EXPECT_EQ(outbox_.mediaRetryDelayMs("a"), 900000);
    // The seven failures of group a leave group b at its first delay.
    EXPECT_EQ(outbox_.mediaRetryDelayMs("b"), 30000);

    // Cancelled, the delays stay; an upload that went through starts the group's delay again.
    schedule("a");
    // The 40 s asked for exceeds b's own 30 s and also becomes the base for doubling, which is why
    // 80,000 ms is expected below and not 60,000.
    schedule("b", 40s);
    outbox_.cancelMediaRetries();
    EXPECT_FALSE(outbox_.mediaRetryScheduled("a") || outbox_.mediaRetryScheduled("b"));
    EXPECT_EQ(outbox_.mediaRetryDelayMs("b"), 80000);
    // Longer than the longest delay of 15 minutes, so either retry would have fired had it
    // survived the cancel.
    clock_.advance(20min);
    EXPECT_EQ(due, 7);
    outbox_.endMediaRetry("a");
    EXPECT_EQ(outbox_.mediaRetryDelayMs("a"), 30000);
}

TEST(OutboxRefusals, EachFailureRetiresHoldsBackOrEndsTheFlush) {
    // final retires the message, message keeps only that one queued, and flush stops the whole run
    // so that later messages wait as well.
    enum class Kind { final, message, flush };
    struct Case {
        const char* name;
        std::exception_ptr failure;
        Kind kind;
        bool voiceKept;  // a voice upload failing so keeps only its own message queued
    };
    const auto api = [](const char* code, std::optional<int> status) {
        return std::make_exception_ptr(ApiException("refused", code, status));
    };
    // A final refusal needs both the known code and its status: group_left with 403 retires the
    // message, while with 409 it only holds it back. For voice the split differs: a full media
    // store or an unknown device ends an ordinary flush, yet keeps only the voice message waiting.
    const std::vector<Case> cases = {
        {"malformed", api("invalid_request", 400), Kind::final, true},
        {"another sender", api("sender_mismatch", 403), Kind::final, true},
        {"left", api("group_left", 403), Kind::final, true},
        {"closed", api("group_closed", 410), Kind::final, true},
        {"message id taken", api("message_exists", 409), Kind::final, true},
        {"media id taken", api("media_exists", 409), Kind::final, true},
        {"too large", api("payload_too_large", 413), Kind::final, true},
        {"a known code with another status", api("group_left", 409), Kind::message, true},
        {"another refusal", api("whatever", 422), Kind::message, true},
        {"signed headers", api("bad_signature", 401), Kind::flush, false},
        {"time-out", api("timeout", 408), Kind::flush, false},
        {"throttled", api("rate_limited", 429), Kind::flush, false},
        {"access code", api("invalid_registration_code", 403), Kind::flush, false},
        {"unknown device", api("device_not_registered", 404), Kind::flush, true},
        {"server error", api("internal", 500), Kind::flush, false},
        {"no status", api("request_failed", std::nullopt), Kind::flush, false},
        {"media store full", api("media_storage_full", 507), Kind::flush, true},
        {"no media routes", api("not_found", 405), Kind::message, true},
        {"quota", StorageQuotaException::pointer(), Kind::flush, false},
        {"blocked", std::make_exception_ptr(UpgradeRequiredException("old", std::nullopt, false)),
         Kind::flush, false},
        {"bad clip", std::make_exception_ptr(FormatException("bad")), Kind::flush, true},
        {"anything else", std::make_exception_ptr(std::runtime_error("x")), Kind::flush, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Outbox::isFinalRefusal(c.failure), c.kind == Kind::final) << c.name;
        // A final refusal is a message refusal too, so callers that treat the two differently have
        // to ask isFinalRefusal first.
        EXPECT_EQ(Outbox::isMessageRefusal(c.failure), c.kind != Kind::flush) << c.name;
        // A null result means the failure ends the flush for a voice upload as well; otherwise the
        // result is the exception to keep with the message.
        EXPECT_EQ(Outbox::mediaDeferral(c.failure) != nullptr, c.voiceKept) << c.name;
    }
}

TEST(OutboxRefusals, AMissingMediaRouteAsksForAnUpgradeOfTheRelay) {
    for (int status : {404, 405, 415}) {
        const std::exception_ptr kept = Outbox::mediaDeferral(
            std::make_exception_ptr(ApiException("no route", "not_found", status)));
        // Must stop the test here, since rethrowing a null exception_ptr is undefined.
        ASSERT_NE(kept, nullptr) << status;
        try {
            std::rethrow_exception(kept);
        } catch (const ApiException& e) {
            // The relay's own text was "no route", so the deferral has to carry a new message that
            // names the feature. An exception of another type would pass the catch and fail the
            // test.
            EXPECT_NE(std::string(e.what()).find("变声语音"), std::string::npos) << status;
        }
    }
}

TEST(OutboxPriority, ReadReceiptsGoLast) {
    // The receipt field decides even though the type is "reaction"; the larger number is sent
    // later.
    EXPECT_EQ(Outbox::priority(Json{{"type", "reaction"}, {"readReceiptV1", {{"v", 1}}}}), 1);
    EXPECT_EQ(Outbox::priority(Json{{"type", "text"}}), 0);
}

}  // namespace
}  // namespace lumavine
