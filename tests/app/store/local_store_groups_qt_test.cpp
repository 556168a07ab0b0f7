// Groups, members, state rows and the departure and rejoin records of the local store.
#include <functional>

#include "local_store_fixture.h"

namespace lumavine::test {
namespace {

using LocalStoreGroupsTest = LocalStoreTest;

// The key is derived from the id, so members with different ids never share one. The encryption
// key and granted epoch keep their defaults unless a test sets them.
Member makeMember(const std::string& id, const std::string& name) {
    Member m;
    m.deviceId = id;
    m.publicKey = "pk-" + id;
    m.displayName = name;
    return m;
}

// Sets lastSeq, joinedAt, historySince, protocolVersion, privacyEpoch and minClientBuild.
void setCounters(Group& g, std::int64_t v) {
    // One value for all six lets a test state the merged result as a single number.
    g.lastSeq = g.joinedAt = g.historySince = g.protocolVersion = g.privacyEpoch =
        g.minClientBuild = v;
}

// Saving over an existing row follows two separate rules. Name, owner, epoch, rekey flag and
// revision move together, and the given ones win only if neither the epoch nor the revision is
// lower than the stored one. The six counters each keep the larger value, whichever side wins the
// first rule.
TEST_F(LocalStoreGroupsTest, SaveGroupMergeRules) {
    // The stored row: epoch 3, revision 5, all counters at 10.
    auto base = [] {
        Group g = makeGroup();
        g.name = "Stored";
        g.ownerId = "owner-stored";
        g.keyEpoch = 3;
        g.membershipRevision = 5;
        g.rekeyRequired = true;
        setCounters(g, 10);
        return g;
    };
    struct Case {
        const char* name;
        std::function<void(Group&)> given;
        bool takesGiven;  // name, owner, epoch, rekey flag and revision come from the given group
        std::int64_t counters;  // lastSeq, joinedAt, historySince, versions and build after merge
    };
    // Against the stored epoch 3 and revision 5, the fourth case gives epoch 2 and revision 9: the
    // lower epoch loses despite the higher revision, yet the counters still rise from 10 to 20.
    // The last case is the mirror image, with epoch 9 and revision 4. In the third case the given
    // group wins, but its counters of 2 do not pull 10 down.
    const Case cases[] = {
        {"same epoch and revision", [](Group&) {}, true, 10},
        {"higher epoch", [](Group& g) { g.keyEpoch = 4; }, true, 10},
        {"higher revision, lower counters",
         [](Group& g) {
             g.membershipRevision = 6;
             setCounters(g, 2);
         },
         true, 10},
        {"lower epoch, higher counters",
         [](Group& g) {
             g.keyEpoch = 2;
             g.membershipRevision = 9;
             setCounters(g, 20);
         },
         false, 20},
        {"lower revision",
         [](Group& g) {
             g.keyEpoch = 9;
             g.membershipRevision = 4;
         },
         false, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Group stored = base();
        // A group id of its own gives each case a separate row in the shared store.
        stored.groupId = c.name;
        store->saveGroup(stored);
        // The cursor is written straight to the table, to show below that saving a group again
        // leaves it alone. The value 42 differs from the 0 that a new row gets.
        store->database().update("groups", {{"cursor", std::int64_t{42}}},
                                 {{"storageId", stored.storageId()}});

        // Starts as a copy of the stored group, so both have the same storage id and the second
        // save merges instead of adding a row.
        Group given = stored;
        given.name = "Given";
        given.ownerId = "owner-given";
        given.rekeyRequired = false;
        given.createdAt = 999999;
        c.given(given);
        store->saveGroup(given);

        // If the row is not found, this stays a default group and the comparisons below fail.
        Group got;
        for (const auto& g : store->groups(stored.server)) {
            if (g.groupId == stored.groupId) got = g;
        }
        const Group& five = c.takesGiven ? given : stored;
        EXPECT_EQ(got.name, five.name);
        EXPECT_EQ(got.ownerId, five.ownerId);
        EXPECT_EQ(got.keyEpoch, five.keyEpoch);
        EXPECT_EQ(got.rekeyRequired, five.rekeyRequired);
        EXPECT_EQ(got.membershipRevision, five.membershipRevision);
        for (auto v : {got.lastSeq, got.joinedAt, got.historySince, got.protocolVersion,
                       got.privacyEpoch, got.minClientBuild}) {
            EXPECT_EQ(v, c.counters);
        }
        // The creation time is kept from the first save, even when the given group wins.
        EXPECT_EQ(got.createdAt, stored.createdAt);
        EXPECT_EQ(scalar("SELECT cursor FROM groups WHERE storageId=?", {stored.storageId()}),
                  "42");
    }
    store->saveGroup(makeGroup("fresh"));
    EXPECT_EQ(scalar("SELECT cursor FROM groups WHERE groupId='fresh'"), "0");
}

TEST_F(LocalStoreGroupsTest, GroupsAreListedPerServerNewestFirst) {
    // The third group repeats the id "a" on another server. It must get its own row; if ids alone
    // decided, it would overwrite the first group and the list below would be short.
    Group a = makeGroup("a"), b = makeGroup("b"), other = makeGroup("a", "https://other.test");
    b.createdAt = 5000;
    for (const auto& g : {a, b, other}) store->saveGroup(g);
    auto list = store->groups(a.server);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], b);
    EXPECT_EQ(list[1], a);
    EXPECT_EQ(store->groups("https://none.test").size(), 0u);
}

TEST_F(LocalStoreGroupsTest, MembersAreReplacedAndOwnNameIsAnonymous) {
    Member own = makeMember("me", "Real name");
    Member peer = makeMember("peer", "Bob");
    peer.encryptionPublicKey = "ek";
    peer.grantedKeyEpoch = 4;
    store->saveMembers(group, {own, peer}, "me");
    Member renamed = makeMember("peer", "Robert");
    // Saving a list that leaves out "me" does not remove that member: both are still there below.
    // Rows are replaced by device and not as a full set.
    store->saveMembers(group, {renamed}, "me");

    auto list = store->members(group);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].displayName, LocalStore::kAnonymousMember);
    EXPECT_EQ(list[1], renamed);  // replaced as a whole: no encryption key any more

    Group second = makeGroup("g2");
    // Inserted directly because saveMembers would already have hidden the name. The row belongs to
    // a second group, which shows that the clean-up is not tied to one group.
    store->database().insert("members",
                             {{"storageId", second.storageId()},
                              {"deviceId", std::string("me")},
                              {"publicKey", std::string("pk")},
                              {"displayName", std::string("Leaked")}},
                             ConflictRule::none);
    store->anonymizeOwnMemberNames("me");
    EXPECT_EQ(store->members(second)[0].displayName, LocalStore::kAnonymousMember);
}

TEST_F(LocalStoreGroupsTest, StateRows) {
    EXPECT_FALSE(store->readState("x"));
    EXPECT_TRUE(store->groupDepartures().empty());
    store->writeGroupState(group, "pending-rekey:" + group.storageId(), {{"rotationId", "r"}});
    EXPECT_EQ((*store->readState("pending-rekey:" + group.storageId()))["rotationId"], "r");
    store->deleteState("pending-rekey:" + group.storageId());
    EXPECT_FALSE(store->readState("pending-rekey:" + group.storageId()));

    // The value is valid JSON but not an object. Reading it must throw, because returning nothing
    // would look the same as a missing row.
    store->database().insert("local_state",
                             {{"name", std::string("bad")}, {"value", std::string("[1]")}},
                             ConflictRule::none);
    EXPECT_ANY_THROW(store->readState("bad"));

    store->markGroupLeft(group, "L1");
    auto departures = store->groupDepartures();
    ASSERT_EQ(departures.size(), 1u);
    EXPECT_EQ(departures.begin()->first, group.storageId());
    EXPECT_EQ(
        departures.begin()->second,
        Json::parse(
            R"({"leaveId":"L1","groupId":"g1","server":"https://relay.test","pending":true})"));
    try {
        // Once the group is marked as left, late work must not write state for it again. The
        // refusal is an error, and the check below makes sure that no row was written.
        store->writeGroupState(group, "pending-rekey:" + group.storageId(), Json::object());
        FAIL();
    } catch (const StateError& e) {
        EXPECT_EQ(e.message(), LocalStore::kLeftGroupError);
    }
    EXPECT_FALSE(store->readState("pending-rekey:" + group.storageId()));
}

// Each case brings the group into one departure state, then runs one operation; on failure the
// state rows must be exactly as before.
TEST_F(LocalStoreGroupsTest, DepartureAndRejoinStates) {
    using Step = std::function<void(LocalStore&, const Group&)>;
    // The steps build on one another, and each reaches its state through the store's own calls, so
    // the rows are the ones real use would leave.
    const Step none = [](LocalStore&, const Group&) {};
    const Step leaving = [](LocalStore& s, const Group& g) { s.markGroupLeft(g, "L1"); };
    const Step left = [](LocalStore& s, const Group& g) {
        s.markGroupLeft(g, "L1");
        s.confirmGroupLeft(g, "L1");
    };
    const Step deleting = [=](LocalStore& s, const Group& g) {
        left(s, g);
        // The deletion has an id of its own, different from the confirmed leave "L1", so the cases
        // can tell which of the two a later join has to name.
        s.markGroupDeleted(g, "other");
    };
    const Step deleted = [=](LocalStore& s, const Group& g) {
        deleting(s, g);
        s.finishGroupDeletion(g);
    };
    // Deletes a group that was never left first, so there is no confirmed leave to rejoin with.
    const Step deletedUnconfirmed = [](LocalStore& s, const Group& g) {
        s.markGroupDeleted(g, "D1");
        s.finishGroupDeletion(g);
    };
    const Step rejoining = [=](LocalStore& s, const Group& g) {
        left(s, g);
        s.prepareGroupJoin(g, "L1", 100, true);
    };
    const Step releft = [=](LocalStore& s, const Group& g) {
        rejoining(s, g);
        // Leaving again while a rejoin is prepared replaces "L1" with "L2" and drops the
        // preparation. Finishing with "L1" then names the wrong leave, and finishing with "L2"
        // finds nothing prepared.
        s.markGroupLeft(g, "L2");
        s.confirmGroupLeft(g, "L2");
    };
    auto prepare = [](std::optional<std::string> id) {
        // The id is captured by copy because the step runs long after this call has returned.
        return [id](LocalStore& s, const Group& g) { s.prepareGroupJoin(g, id, 100, false); };
    };
    auto finish = [](std::optional<std::string> id) {
        return [id](LocalStore& s, const Group& g) { s.finishGroupJoin(g, id); };
    };
    const std::string retry = LocalStore::kRetryJoinError, rejoin = LocalStore::kRejoinError,
                      expired = LocalStore::kJoinExpiredError;
    struct Case {
        const char* name;
        Step setup;
        Step action;
        std::string error;  // empty: succeeds
    };
    // A group that was never left joins without a leave id. After leaving, a join must name the
    // confirmed leave, and a deletion must have finished its clean-up. For example, a group left
    // with "L1" and deleted with "other" accepts "L1" and refuses "other". Finishing fails in two
    // ways: a leave id that does not match gives the rejoin error, while the right id without a
    // prepared join gives the expired error.
    const Case cases[] = {
        {"member: join without leave id", none, prepare(std::nullopt), ""},
        {"member: join with a leave id", none, prepare("L1"), retry},
        {"member: finish without leave id", none, finish(std::nullopt), ""},
        {"member: finish with a leave id", none, finish("L1"), rejoin},
        {"leaving: join", leaving, prepare("L1"), retry},
        {"leaving: join without leave id", leaving, prepare(std::nullopt), retry},
        {"leaving: finish", leaving, finish("L1"), rejoin},
        {"left: join with its leave id", left, prepare("L1"), ""},
        {"left: join with another leave id", left, prepare("L9"), retry},
        {"left: finish without prepared rejoin", left, finish("L1"), expired},
        {"deleting: join", deleting, prepare("L1"), retry},
        {"deleted: join with the kept leave id", deleted, prepare("L1"), ""},
        {"deleted: join with the deletion's own id", deleted, prepare("other"), retry},
        {"deleted without confirmed leave: join", deletedUnconfirmed, prepare("D1"), retry},
        {"rejoining: finish", rejoining, finish("L1"), ""},
        {"rejoining: finish without leave id", rejoining, finish(std::nullopt), rejoin},
        {"left again after rejoin: finish old", releft, finish("L1"), rejoin},
        {"left again after rejoin: finish new", releft, finish("L2"), expired},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new group for each case keeps the states apart, although all rows share one store.
        Group g = makeGroup("case" + std::to_string(n++));
        c.setup(*store, g);
        // Taken after the set-up, so the comparison covers the action alone.
        std::string before = stateDump();
        try {
            c.action(*store, g);
            // Reached when the action succeeds, so a case that should have failed reports the
            // error it expected.
            EXPECT_EQ(c.error, "");
        } catch (const StateError& e) {
            EXPECT_EQ(e.message(), c.error);
            EXPECT_EQ(stateDump(), before);
        }
    }
}

TEST_F(LocalStoreGroupsTest, LeaveConfirmDeleteAndRejoinRecords) {
    store->saveGroup(group);
    store->database().insert("messages",
                             {{"storageId", group.storageId()},
                              {"messageId", std::string("m")},
                              {"envelope", std::string("{}")},
                              {"state", std::string("pending")}},
                             ConflictRule::none);
    // Leaving also retires messages still waiting to be sent, so they do not go out for a group
    // the user has left.
    store->markGroupLeft(group, "L1");
    EXPECT_EQ(scalar("SELECT state FROM messages"), "retired");

    store->confirmGroupLeft(group, "L9");  // another leave id: nothing changes
    EXPECT_EQ((*store->readState("group-leave:" + group.storageId()))["pending"], true);
    store->confirmGroupLeft(group, "L1");
    EXPECT_EQ((*store->readState("group-leave:" + group.storageId()))["pending"], false);

    // This group has been left and could no longer write its own state, so the row goes in through
    // an unrelated group. Its name still carries this group's storage id, and that is what the
    // deletion goes by when it removes the row.
    store->writeGroupState(makeGroup("unrelated"), "pending-rekey:" + group.storageId(),
                           Json::object());
    // The record keeps the confirmed leave id "L1" and does not take over "D1", because a later
    // rejoin has to name that leave.
    store->markGroupDeleted(group, "D1");
    EXPECT_EQ(*store->readState("group-leave:" + group.storageId()),
              Json::parse(R"({"leaveId":"L1","groupId":"g1","server":"https://relay.test",)"
                          R"("pending":false,"deleted":true,"cleanupPending":true})"));
    EXPECT_FALSE(store->readState("pending-rekey:" + group.storageId()));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), "0");
    EXPECT_TRUE(store->groups(group.server).empty());

    // While deleted, late answers write nothing.
    store->saveGroup(group);
    store->saveMembers(group, {makeMember("d", "D")}, "me");
    EXPECT_TRUE(store->groups(group.server).empty());
    EXPECT_TRUE(store->members(group).empty());

    // The record stays after the clean-up with the flag turned off. It goes on blocking late
    // writes and is what a rejoin is checked against.
    store->finishGroupDeletion(group);
    EXPECT_EQ((*store->readState("group-leave:" + group.storageId()))["cleanupPending"], false);

    // Rejoin: the group row may be written again, members only once the join is finished.
    group.keyEpoch = 7;
    store->prepareGroupJoin(group, "L1", 1'000'000'000, true);
    EXPECT_EQ(*store->readState("pending-rejoin:" + group.storageId()),
              Json::parse(R"({"leaveId":"L1","keyEpoch":7})"));
    // The history starts 86,400,000 before the join: 1,000,000,000 less that is 913,600,000.
    EXPECT_EQ(*store->readState("pending-admission:" + group.storageId()),
              Json::parse(R"({"joinedAt":1000000000,"historySince":913600000})"));
    // Preparing the same join again must not move the admission. If the time 5 were taken, a retry
    // would shift where the history begins.
    store->prepareGroupJoin(group, "L1", 5, true);  // admission already recorded: times stay
    EXPECT_EQ((*store->readState("pending-admission:" + group.storageId()))["joinedAt"],
              1000000000);
    store->saveGroup(group);
    store->saveMembers(group, {makeMember("d", "D")}, "me");
    EXPECT_EQ(store->groups(group.server).size(), 1u);
    EXPECT_TRUE(store->members(group).empty());

    // Finishing removes the departure record along with both pending rows, which is why the same
    // member save that was dropped above now goes through.
    store->finishGroupJoin(group, "L1");
    EXPECT_TRUE(store->groupDepartures().empty());
    EXPECT_FALSE(store->readState("pending-rejoin:" + group.storageId()));
    EXPECT_FALSE(store->readState("pending-admission:" + group.storageId()));
    store->saveMembers(group, {makeMember("d", "D")}, "me");
    EXPECT_EQ(store->members(group).size(), 1u);
}

TEST_F(LocalStoreGroupsTest, AliasStateCompareAndSet) {
    // Saved with "other" as the own device, so the name "x" is stored as it is. The alias update
    // below then has a real name to hide.
    store->saveMembers(group, {makeMember("me", "x")}, "other");
    EXPECT_FALSE(store->readAliasState());
    // The first argument is the value the caller believes is stored, and nullopt stands for none.
    // The update goes through only if that still holds, so two writers cannot silently overwrite
    // each other.
    store->updateAliasState(std::nullopt, "sealed-1", "me");
    EXPECT_EQ(store->readAliasState(), "sealed-1");
    EXPECT_EQ(store->members(group)[0].displayName, LocalStore::kAnonymousMember);

    // Both ways of being out of date are tried: believing that nothing is stored, and holding
    // another value.
    for (const std::optional<std::string>& wrong :
         {std::optional<std::string>{}, std::optional<std::string>{"sealed-0"}}) {
        try {
            store->updateAliasState(wrong, "sealed-2", "me");
            FAIL();
        } catch (const StateError& e) {
            EXPECT_EQ(e.message(), LocalStore::kAliasChangedError);
        }
    }
    EXPECT_EQ(store->readAliasState(), "sealed-1");
    store->updateAliasState("sealed-1", "sealed-2", "me");
    EXPECT_EQ(store->readAliasState(), "sealed-2");
}

TEST_F(LocalStoreGroupsTest, PolicyFloorOnlyRises) {
    // The stored floor has a key that the merge does not know and a build higher than the one
    // offered next, so the test shows that neither is lost.
    store->database().insert("local_state",
                             {{"name", std::string("client-policy-floor-v2")},
                              {"value", std::string(R"({"older":3,"minClientBuild":8})")}},
                             ConflictRule::none);
    auto floor = store->mergePolicyFloor({{"policyRevision", 2},
                                          {"minClientBuild", 5},
                                          {"protocolVersion", 2},
                                          {"privacyEpoch", 0}});
    // The build stays at max(8, 5) = 8 and "older" is carried over. The privacy epoch of 0 does
    // not rise above a missing value, so no key is added for it.
    EXPECT_EQ(floor, Json::parse(R"({"older":3,"minClientBuild":8,"policyRevision":2,)"
                                 R"("protocolVersion":2})"));
    EXPECT_EQ(*store->readState("client-policy-floor-v2"), floor);

    floor = store->mergePolicyFloor({{"policyRevision", 1},
                                     {"minClientBuild", 9},
                                     {"protocolVersion", 2},
                                     {"privacyEpoch", 2}});
    // Each number is merged by itself: the revision stays at 2 against the offered 1, while the
    // build rises from 8 to 9 in the same call.
    EXPECT_EQ(floor["policyRevision"], 2);
    EXPECT_EQ(floor["minClientBuild"], 9);
    EXPECT_EQ(floor["privacyEpoch"], 2);

    std::string before = stateDump();
    // A missing number, a fractional type and a text are each refused. All three offer revision 3,
    // above the stored 2, so a merge that wrote part of its result before failing would show in
    // the dump.
    for (const char* bad :
         {R"({"policyRevision":3,"minClientBuild":9,"protocolVersion":2})",
          R"({"policyRevision":3,"minClientBuild":9.0,"protocolVersion":2,"privacyEpoch":2})",
          R"({"policyRevision":"3","minClientBuild":9,"protocolVersion":2,"privacyEpoch":2})"}) {
        EXPECT_ANY_THROW(store->mergePolicyFloor(Json::parse(bad))) << bad;
    }
    EXPECT_EQ(stateDump(), before);
}

}  // namespace
}  // namespace lumavine::test
