// Leaving and deleting a group against a loopback relay: the local steps at once, the pending
// departure confirmed by the next reconnect, one leave at a time, replies that confirm another
// departure, the removal of rows, keys and voice files, and a cleanup finished by a later start.
#include <gtest/gtest.h>

#include "app/net/api_errors.h"
#include "chat_controller_fixture.h"

namespace lumavine::test {
namespace {

// The fake relay is scripted, held and counted by this one string. It contains the group id, so
// startWithOpenGroup has to list a group of exactly that id.
constexpr const char* kLeaveRoute = "POST /v1/groups/g-leave/leave";
// The start of the engine's error after an unconfirmed leave; the reason follows it. With a 503
// whose body says "服务暂不可用", the tests expect this text and then that one.
constexpr const char* kLeftLocally = "已在本机退出，联网后会自动完成退群：";
constexpr const char* kLeaveRunning = "正在办理退群，请稍候";
constexpr const char* kVoiceFilesStayed = "other: voice files of a deleted group stayed behind";
constexpr const char* kCleanupUnfinished =
    "聊天空间已退出，部分本地数据尚未清理；重新打开后会继续清理。";

// A 32-byte key made of one repeated byte. The two groups get different fills, 0x31 and 0x41, so
// their keys can't be mistaken for each other.
SecretBytes keyOf(std::uint8_t fill) {
    return SecretBytes(Bytes(32, fill));
}

// Has fields of plausible length but nothing sealed or signed, so it suits a row put straight into
// the outbox and not a message that somebody has to open. The message id is fixed.
Envelope queuedEnvelope(const Group& group) {
    Envelope e;
    e.groupId = group.groupId;
    e.messageId = "3f0b6a52-7c1e-4d2a-9b7e-1f2a3b4c5d6e";
    e.senderId = "own-device";
    e.nonce = b64(Bytes(12, 0x01));
    e.ciphertext = b64(Bytes(24, 0x02));
    e.signature = b64(Bytes(64, 0x03));
    e.keyEpoch = 1;
    return e;
}

// Compares the bare group id, not the storage id, which names the server too. That is enough here
// because the groups come from a single relay.
bool listedIn(const std::vector<Group>& list, const std::string& groupId) {
    return std::any_of(list.begin(), list.end(),
                       [&](const Group& g) { return g.groupId == groupId; });
}

// How a leave ended, with `error` as it stood at that moment (the reconnect that the leave starts
// may clear it later).
struct LeaveOutcome {
    // Stays false when the leave throws; `failure` then holds the exception's text and is empty
    // otherwise. A leave that is merely unconfirmed therefore shows as false with an empty
    // failure.
    bool confirmed = false;
    std::string failure;
    std::optional<std::string> error;
};

// Takes its arguments by value because a coroutine keeps its parameters in its own frame: the
// engine stays alive while the leave is suspended, even if the test lets go of its pointer. An
// exception becomes text, so a test can read the outcome either way, and no suspension lies
// between the end of the leave and the reading of `error`.
QCoro::Task<LeaveOutcome> leaveNoting(std::shared_ptr<ChatController> engine,
                                      std::string storageId) {
    LeaveOutcome outcome;
    try {
        outcome.confirmed = co_await engine->leaveActiveGroup(storageId);
    } catch (const std::exception& e) {
        outcome.failure = e.what();
    }
    outcome.error = engine->error();
    co_return outcome;
}

class LeavingTest : public ChatControllerTest {
protected:
    // Online with "g-leave" (key held, opened) and "g-other" listed.
    void startWithOpenGroup() {
        // The order matters: the relay's groups are set before the engine goes online, because
        // listedGroup reads the list fetched then, and the members and keys are in place before
        // the group is opened.
        relay.groups = {groupRecord("g-leave", 2000, "owner-device"),
                        groupRecord("g-other", 1000, "owner-device")};
        startOnline();
        relay.members = Json::array({ownMember()});
        group = listedGroup("g-leave");
        id = group.storageId();
        // result() passes on a failure of the save, which finish() alone would leave unread.
        EXPECT_NO_THROW(finish(engine->store().saveKey(group, keyOf(0x31))).result());
        EXPECT_NO_THROW(
            finish(engine->store().saveKey(listedGroup("g-other"), keyOf(0x41))).result());
        finish(engine->openGroup(group));
        ASSERT_TRUE(waitFor([&] { return sessionGroup() == "g-leave"; }));
        ASSERT_EQ(engine->store().members(group).size(), 1u);
    }

    // Searches the groups not yet left, so take the record before leaving. An id that isn't listed
    // fails the test and yields an empty Group, since a gtest ASSERT can't be used in a function
    // that returns a value.
    Group listedGroup(const std::string& groupId) {
        for (const Group& g : engine->groups()) {
            if (g.groupId == groupId) return g;
        }
        ADD_FAILURE() << groupId << " is not listed";
        return Group{};
    }

    // Reads the store afresh on each call, so the same expression before and after a step shows
    // what the step changed. The result is null when the group has no departure record, and the
    // call works on a restarted engine because `id` belongs to the fixture.
    Json departure() {
        const auto records = engine->store().groupDepartures();
        const auto it = records.find(id);
        return it == records.end() ? Json() : it->second;
    }

    // The leave ids of every leave request, in order.
    std::vector<std::string> sentLeaveIds() const {
        // Taken from what reached the relay and not from the engine's own state. A request without
        // a leave id still adds an empty string, so the size remains the number of requests.
        std::vector<std::string> ids;
        for (const auto& r : relay.http.requests()) {
            if (r.method == "POST" && r.target == "/v1/groups/g-leave/leave") {
                ids.push_back(parseJson(r.body.toStdString()).value("leaveId", ""));
            }
        }
        return ids;
    }

    // Runs the leave to its end. A test that needs one still under way wraps leaveNoting in a
    // SharedTask instead.
    LeaveOutcome leave() { return finish(leaveNoting(engine, id)).result(); }

    // Gives an empty string when the deletion succeeds, otherwise the text of its failure, such as
    // kVoiceFilesStayed.
    std::string deletionFailure() {
        return failureOf([&] { finish(engine->deleteGroupLocallyAndLeave(id)).result(); });
    }

    // A message of the group was notified: its unread count.
    std::int64_t notifiedUnread() {
        // The clock is virtual: advancing it by zero runs the work that is already due without
        // moving the time on, and the count is read after that.
        engine->notifications().notifyIncoming(id, "unread-1", true);
        clock.advance(std::chrono::milliseconds(0));
        return engine->notifications().unreadInGroup(id);
    }
    // The group's unread count once the host was told to clear its notification, or -1.
    std::int64_t shownAfterClear() {
        // Exactly one "clear 0" must have reached the host. A result of 0 therefore proves two
        // things, the clearing and the empty count, while no clearing or a second one gives -1.
        clock.advance(std::chrono::milliseconds(0));
        return notificationHost.count("clear 0") == 1 ? engine->notifications().unreadInGroup(id)
                                                      : -1;
    }

    bool keyHeld(const Group& g) {
        return finish(engine->store().groupKey(g)).result().has_value();
    }

    // A copy taken when the group is opened. It outlives the group's removal from the engine and
    // the store, so the tests can still ask for its rows and key afterwards.
    Group group;
    // The storage id, under which departures, notifications and blocked media are looked up.
    std::string id;
};

TEST_F(LeavingTest, LeavingOfflineStaysPendingUntilTheFirstSuccessfulReconnect) {
    startWithOpenGroup();
    // Gives the outbox a row that the leave has to retire; it is the group's first message, read
    // below with at(0).
    engine->store().queue(group, queuedEnvelope(group));
    relay.answers[kLeaveRoute] = {503, FakeRelay::errorBody("unavailable", "服务暂不可用")};
    const int generation = engine->networkGeneration();
    ASSERT_EQ(notifiedUnread(), 1);

    const LeaveOutcome outcome = leave();
    EXPECT_FALSE(outcome.confirmed);
    EXPECT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.error, std::string(kLeftLocally) + "服务暂不可用");
    EXPECT_FALSE(engine->isLeavingGroup());
    EXPECT_GT(engine->networkGeneration(), generation);  // the network was reset
    // Left locally: listed among the left groups, still open and read-only, outbox retired.
    EXPECT_FALSE(listedIn(engine->groups(), "g-leave"));
    EXPECT_TRUE(listedIn(engine->leftGroups(), "g-leave"));
    EXPECT_TRUE(listedIn(engine->groups(), "g-other"));
    ASSERT_TRUE(engine->activeGroup());
    EXPECT_EQ(engine->activeGroup()->storageId(), id);
    EXPECT_FALSE(engine->canSendToGroup(group));
    EXPECT_EQ(engine->store().messages(group).at(0).state, "retired");
    EXPECT_EQ(shownAfterClear(), 0);
    // A click on the group's earlier notification leads nowhere now.
    notificationHost.click(*engine->notifications().tokenOf(id));
    // Lets the click be handled before the check; without this the missing group id would prove
    // nothing.
    clock.advance(std::chrono::milliseconds(0));
    EXPECT_FALSE(engine->pendingOpenGroupId());
    EXPECT_TRUE(engine->outboxRetryScheduled());

    // The reconnect the leave started fails to confirm as well; the departure stays pending.
    ASSERT_TRUE(settle());
    // One request came from the leave itself and one from the reconnect that it started.
    EXPECT_EQ(relay.count(kLeaveRoute), 2);
    EXPECT_EQ(engine->pendingGroupLeaveCount(), 1);
    EXPECT_TRUE(lenient::flag(departure(), "pending"));

    // Without a scripted answer the fake relay replies by itself and confirms the departure, so
    // the retry below makes the third and last request.
    relay.answers.erase(kLeaveRoute);
    finish(engine->retryConnection());
    ASSERT_TRUE(settle());
    EXPECT_TRUE(engine->online());
    EXPECT_EQ(relay.count(kLeaveRoute), 3);
    EXPECT_EQ(engine->pendingGroupLeaveCount(), 0);
    EXPECT_FALSE(lenient::flag(departure(), "pending"));
    EXPECT_TRUE(listedIn(engine->leftGroups(), "g-leave"));
    // Every request named the one departure.
    const std::vector<std::string> sent = sentLeaveIds();
    ASSERT_EQ(sent.size(), 3u);
    for (const std::string& leaveId : sent) EXPECT_EQ(leaveId, departure().value("leaveId", ""));

    // Nothing is pending any more: no request at all.
    EXPECT_TRUE(leave().confirmed);
    EXPECT_EQ(relay.count(kLeaveRoute), 3);
}

TEST_F(LeavingTest, OneLeaveOrDeletionAtATime) {
    startWithOpenGroup();
    // The held request keeps the first leave under way while the other calls are tried.
    relay.hold.insert(kLeaveRoute);
    SharedTask<LeaveOutcome> first(leaveNoting(engine, id));
    ASSERT_TRUE(waitFor([&] { return relay.heldCount(kLeaveRoute) == 1; }));
    EXPECT_TRUE(engine->isLeavingGroup());
    const std::string other = listedGroup("g-other").storageId();
    // The last call names the other group: a running leave blocks the deletion of any group, not
    // just of its own.
    const std::vector<std::function<void()>> taps = {
        [&] { finish(engine->leaveActiveGroup(id)).result(); },
        [&] { finish(engine->deleteGroupLocallyAndLeave(id)).result(); },
        [&] { finish(engine->deleteGroupLocallyAndLeave(other)).result(); },
    };
    for (const auto& tap : taps) EXPECT_EQ(errorText<ApiException>(tap), kLeaveRunning);
    EXPECT_EQ(relay.heldCount(kLeaveRoute), 1);

    // The engine makes up the leave id, so a valid reply has to copy it from the store. It can be
    // read here because the departure is recorded before the relay answers.
    const Json confirmation{
        {"left", true}, {"leaveId", departure().value("leaveId", "")}, {"groupId", "g-leave"}};
    relay.release(kLeaveRoute, 200, QByteArray::fromStdString(compactJson(confirmation)));
    ASSERT_TRUE(waitFor([&] { return first.isDone(); }));
    EXPECT_TRUE(first.result().confirmed);
    EXPECT_FALSE(engine->isLeavingGroup());
    EXPECT_EQ(engine->pendingGroupLeaveCount(), 0);
    ASSERT_TRUE(settle());
    // The reconnect after the leave sends no second request, since nothing is pending any more.
    EXPECT_EQ(relay.count(kLeaveRoute), 1);
    EXPECT_TRUE(listedIn(engine->groups(), "g-other"));
}

// An engine disposed while the relay's confirmation of its leave is on the way takes nothing of
// it: the leave ends unconfirmed, no change is reported, and the departure stays pending in the
// store for the next start.
TEST_F(LeavingTest, AnEngineDisposedDuringTheConfirmationTakesNothingOfIt) {
    startWithOpenGroup();
    relay.hold.insert(kLeaveRoute);
    SharedTask<LeaveOutcome> leaving(leaveNoting(engine, id));
    ASSERT_TRUE(waitFor([&] { return relay.heldCount(kLeaveRoute) == 1; }));
    // Read while the engine still runs; both the late reply and the check after the restart need
    // it.
    const std::string leaveId = departure().value("leaveId", "");
    ASSERT_FALSE(leaveId.empty());
    const int reported = notifications;
    engine->dispose();
    const Json confirmation{{"left", true}, {"leaveId", leaveId}, {"groupId", "g-leave"}};
    relay.release(kLeaveRoute, 200, QByteArray::fromStdString(compactJson(confirmation)));
    ASSERT_TRUE(waitFor([&] { return leaving.isDone(); }));
    EXPECT_FALSE(leaving.result().confirmed);
    EXPECT_EQ(notifications, reported);
    // The old engine goes and its queued events run before start() opens the same folder again.
    // What the checks below find has thus come from the stored data and not from memory.
    engine.reset();
    drainPostedEvents();
    start();
    EXPECT_TRUE(lenient::flag(departure(), "pending"));
    EXPECT_EQ(departure().value("leaveId", ""), leaveId);
    EXPECT_EQ(engine->pendingGroupLeaveCount(), 1);
}

// A rejoin's stored intent goes with the leave that follows: it is gone from the store, also
// after the next start, whether the relay confirms the leave or not.
TEST_F(LeavingTest, LeavingDeletesTheStoredRejoinIntent) {
    struct Case {
        const char* name;
        bool confirmed;
    };
    const std::vector<Case> cases = {{"confirmed", true}, {"unconfirmed", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startWithOpenGroup();
        // The row's name ends in the storage id, so each group has a rejoin intent of its own.
        const std::string row = std::string("pending-rejoin:") + id;
        engine->store().writeGroupState(group, row, Json{{"leaveId", "earlier"}, {"keyEpoch", 1}});
        ASSERT_TRUE(engine->store().readState(row));
        if (!c.confirmed) {
            relay.answers[kLeaveRoute] = {503, FakeRelay::errorBody("unavailable", "服务暂不可用")};
        }
        EXPECT_EQ(leave().confirmed, c.confirmed);
        ASSERT_TRUE(settle());
        EXPECT_FALSE(engine->store().readState(row));
        // A second look after a restart shows that the deletion reached the disk and that starting
        // doesn't bring the row back.
        start();
        EXPECT_FALSE(engine->store().readState(row));
        // A clean folder for the next case.
        engine->dispose();
        engine.reset();
        drainPostedEvents();
        // The relay outlives the engine, so its scripted answer and members would carry over into
        // the next case. The folder is removed only after the engine that has its store there is
        // gone.
        relay.answers.erase(kLeaveRoute);
        relay.members = Json::array();
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
    }
}

TEST_F(LeavingTest, RepliesThatConfirmAnotherDepartureLeaveItPendingAndALeaveAgainOnlyRetries) {
    startWithOpenGroup();
    // The status is 200 throughout, so a reply can be refused only for what its body says.
    const auto answer = [&](Json reply) { relay.answers[kLeaveRoute] = {200, std::move(reply)}; };
    // The real leave id isn't known until the first leave has made one, so "x" stands in its place
    // and the loop below replaces it.
    const Json good{{"left", true}, {"leaveId", "x"}, {"groupId", "g-leave"}};
    // Changes one field of a copy of `good`; null removes the field. For example, with("leaveId",
    // nullptr) gives {"left": true, "groupId": "g-leave"}.
    const auto with = [&](const char* key, Json value) {
        Json reply = good;
        if (value.is_null()) {
            reply.erase(key);
        } else {
            reply[key] = std::move(value);
        }
        return reply;
    };
    // This first leave creates the departure whose id the cases below must keep.
    answer(with("leaveId", "another-leave"));
    const LeaveOutcome outcome = leave();
    EXPECT_FALSE(outcome.confirmed);
    EXPECT_EQ(outcome.error, std::string(kLeftLocally) + "退群确认无效，稍后重试");
    ASSERT_TRUE(settle());
    const std::string leaveId = departure().value("leaveId", "");
    ASSERT_FALSE(leaveId.empty());
    EXPECT_EQ(engine->pendingGroupLeaveCount(), 1);

    struct Case {
        const char* name;
        Json reply;
    };
    const std::vector<Case> cases = {
        {"another leave", with("leaveId", "another-leave")},
        {"another group", with("groupId", "g-other")},
        {"not left", with("left", false)},
        {"left as text", with("left", "true")},
        {"no leave id", with("leaveId", nullptr)},
        {"no answer to it", Json::object()},
    };
    // Copied, because the reply is patched in the loop.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        // Puts in the real id so that just the field under test is wrong: "another group" gets the
        // right leave id with "g-other". contains() comes first because operator[] would add a
        // missing key, and the cases without a leave id would no longer lack it.
        if (c.reply.contains("leaveId") && c.reply["leaveId"] == "x") c.reply["leaveId"] = leaveId;
        answer(c.reply);
        const int generation = engine->networkGeneration();
        const std::size_t requests = sentLeaveIds().size();
        const LeaveOutcome again = leave();
        EXPECT_FALSE(again.confirmed);
        EXPECT_EQ(again.error, std::string(kLeftLocally) + "退群确认无效，稍后重试");
        // Only the confirmation ran: no new departure, no network reset, the same leave id.
        EXPECT_EQ(engine->networkGeneration(), generation);
        EXPECT_EQ(departure().value("leaveId", ""), leaveId);
        EXPECT_TRUE(lenient::flag(departure(), "pending"));
        EXPECT_EQ(engine->pendingGroupLeaveCount(), 1);
        // Exactly one more request: unlike the first leave, a retry starts no reconnect that would
        // send its own.
        ASSERT_EQ(sentLeaveIds().size(), requests + 1);
        EXPECT_EQ(sentLeaveIds().back(), leaveId);
    }

    // Two retries at once share one confirmation.
    relay.answers.erase(kLeaveRoute);
    relay.hold.insert(kLeaveRoute);
    // Both tasks start while the reply is held, so the second finds the first's confirmation under
    // way. One release then ends both, and the count rises by one and not by two.
    const std::size_t requests = sentLeaveIds().size();
    SharedTask<LeaveOutcome> first(leaveNoting(engine, id));
    SharedTask<LeaveOutcome> second(leaveNoting(engine, id));
    ASSERT_TRUE(waitFor([&] { return relay.heldCount(kLeaveRoute) == 1; }));
    const Json confirmation{{"left", true}, {"leaveId", leaveId}, {"groupId", "g-leave"}};
    relay.release(kLeaveRoute, 200, QByteArray::fromStdString(compactJson(confirmation)));
    ASSERT_TRUE(waitFor([&] { return first.isDone() && second.isDone(); }));
    EXPECT_TRUE(first.result().confirmed);
    EXPECT_TRUE(second.result().confirmed);
    EXPECT_EQ(sentLeaveIds().size(), requests + 1);
    EXPECT_EQ(engine->pendingGroupLeaveCount(), 0);
    EXPECT_FALSE(lenient::flag(departure(), "pending"));
}

TEST_F(LeavingTest, RefusalsChangeNothing) {
    startWithOpenGroup();
    const std::string other = listedGroup("g-other").storageId();
    const int generation = engine->networkGeneration();
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"leave a group that is not open",
         [&] { finish(engine->leaveActiveGroup(other)).result(); },
         "当前群已变化，请重新打开退群操作"},
        {"delete an unknown group",
         [&] {
             // Built like a real storage id, server and group id joined by "|", so the call is
             // refused because the group is unknown and not because of the id's form.
             finish(engine->deleteGroupLocallyAndLeave(std::string(kRelayServer) + "|g-gone"))
                 .result();
         },
         "此聊天空间已变化，请刷新后重试"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorText<ApiException>(c.call), c.text) << c.name;
    }
    // A refusal has to come before the first lasting step: no departure is recorded, the network
    // isn't reset and the relay hears nothing.
    EXPECT_TRUE(engine->store().groupDepartures().empty());
    EXPECT_EQ(engine->networkGeneration(), generation);
    EXPECT_EQ(relay.count(kLeaveRoute), 0);
}

TEST_F(LeavingTest, DeletingRemovesRowsKeysAndVoiceFilesAndLeaves) {
    startWithOpenGroup();
    engine->store().queue(group, queuedEnvelope(group));
    engine->store().addInvite(group, "invite-1", clock.nowMs() + 60000);
    const Group other = listedGroup("g-other");
    ASSERT_EQ(notifiedUnread(), 1);
    // One file in each of the two voice folders, so a cleanup that forgets either is noticed. The
    // other group's clip is the counterpart that has to survive.
    const std::vector<std::filesystem::path> clips = {putVoiceFile(group, "pending"),
                                                      putVoiceFile(group, "cache")};
    const std::filesystem::path otherClip = putVoiceFile(other, "cache");

    EXPECT_EQ(deletionFailure(), "");
    EXPECT_FALSE(engine->isLeavingGroup());
    EXPECT_FALSE(engine->activeGroup());
    EXPECT_FALSE(listedIn(engine->groups(), "g-leave"));
    EXPECT_FALSE(listedIn(engine->leftGroups(), "g-leave"));
    EXPECT_TRUE(engine->store().messages(group).empty());
    EXPECT_TRUE(engine->store().members(group).empty());
    EXPECT_TRUE(engine->store().invitations(group).empty());
    // Asks the store as well as the engine, since a group gone from the engine's lists alone would
    // return at the next start.
    EXPECT_FALSE(listedIn(engine->store().groups(kRelayServer), "g-leave"));
    EXPECT_FALSE(keyHeld(group));
    EXPECT_TRUE(keyHeld(other));
    for (const auto& clip : clips) EXPECT_FALSE(std::filesystem::exists(clip)) << clip;
    EXPECT_TRUE(std::filesystem::exists(otherClip));
    EXPECT_TRUE(engine->media().isBlocked(id));
    EXPECT_EQ(shownAfterClear(), 0);
    // Cleaned and confirmed with the relay.
    const Json record = departure();
    // The record outlives the group's rows. "cleanupPending" stands for the local removal and
    // "pending" for the relay's confirmation; the two end independently, as the next test shows.
    EXPECT_TRUE(lenient::flag(record, "deleted"));
    EXPECT_FALSE(lenient::flag(record, "cleanupPending"));
    EXPECT_FALSE(lenient::flag(record, "pending"));
    EXPECT_EQ(sentLeaveIds(), std::vector<std::string>{record.value("leaveId", "")});
    ASSERT_TRUE(settle());
    EXPECT_TRUE(engine->online());
    EXPECT_TRUE(listedIn(engine->groups(), "g-other"));
}

TEST_F(LeavingTest, DeletingAgainFinishesAnUnfinishedCleanupWithoutTheRelay) {
    startWithOpenGroup();
    // Makes the removal of the group's voice files fail until "inner" is taken out of the returned
    // path.
    const std::filesystem::path stuck = blockVoiceDeletion(group);
    relay.answers[kLeaveRoute] = {503, FakeRelay::errorBody("unavailable", "服务暂不可用")};
    EXPECT_EQ(deletionFailure(), kVoiceFilesStayed);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(lenient::flag(departure(), "cleanupPending"));
    // The key stays as long as the cleanup is unfinished and goes with the attempt that completes
    // it.
    EXPECT_TRUE(keyHeld(group));
    EXPECT_EQ(engine->pendingGroupLeaveCount(), 1);

    std::filesystem::remove_all(stuck / "inner");
    // Added after the failed attempt, to show that deleting again looks for files anew and doesn't
    // just retry the stuck one.
    const std::filesystem::path clip = putVoiceFile(group, "pending");
    const int requests = relay.count(kLeaveRoute);
    const int generation = engine->networkGeneration();
    EXPECT_EQ(deletionFailure(), "");
    EXPECT_FALSE(lenient::flag(departure(), "cleanupPending"));
    EXPECT_FALSE(keyHeld(group));
    EXPECT_FALSE(std::filesystem::exists(stuck));
    EXPECT_FALSE(std::filesystem::exists(clip));
    // The departure is still unconfirmed, yet deleting again sends nothing and resets nothing: it
    // finishes the local part and leaves the confirmation to a later reconnect.
    EXPECT_EQ(relay.count(kLeaveRoute), requests);
    EXPECT_EQ(engine->networkGeneration(), generation);
    EXPECT_EQ(engine->pendingGroupLeaveCount(), 1);
}

TEST_F(LeavingTest, AnInterruptedCleanupIsFinishedAtTheNextStart) {
    startWithOpenGroup();
    const std::filesystem::path stuck = blockVoiceDeletion(group);
    EXPECT_EQ(deletionFailure(), kVoiceFilesStayed);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(lenient::flag(departure(), "cleanupPending"));
    EXPECT_TRUE(keyHeld(group));

    // The start-up's reconnect would clear `error`: it waits at the device update meanwhile.
    relay.hold.insert("POST /v1/devices");
    const std::filesystem::path first = putVoiceFile(group, "pending");
    start();  // fails again: shown, kept for the next start
    EXPECT_TRUE(engine->ready());
    EXPECT_EQ(engine->error(), kCleanupUnfinished);
    EXPECT_TRUE(lenient::flag(departure(), "cleanupPending"));
    // The start tried again: the group's other files went, the stuck one stayed.
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_TRUE(std::filesystem::exists(stuck));
    ASSERT_TRUE(waitFor([&] { return relay.heldCount("POST /v1/devices") == 1; }));

    // With the obstacle gone, the next start can complete the cleanup without the user doing
    // anything.
    std::filesystem::remove_all(stuck / "inner");
    start();
    EXPECT_TRUE(engine->ready());
    EXPECT_EQ(engine->error(), std::nullopt);
    EXPECT_FALSE(lenient::flag(departure(), "cleanupPending"));
    EXPECT_TRUE(lenient::flag(departure(), "deleted"));
    EXPECT_FALSE(keyHeld(group));
    EXPECT_FALSE(std::filesystem::exists(stuck));
    // The count includes the first start's request, which was never released, so 2 means that this
    // start has reached its device update too. `error` was therefore checked before a reconnect
    // could clear it.
    ASSERT_TRUE(waitFor([&] { return relay.heldCount("POST /v1/devices") == 2; }));
    relay.release("POST /v1/devices");
    ASSERT_TRUE(settle());
    EXPECT_TRUE(engine->online());
}

}  // namespace
}  // namespace lumavine::test
