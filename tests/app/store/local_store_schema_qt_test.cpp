// Opening the store on fresh, old, current and newer database files.
#include <fstream>
#include <iterator>
#include <map>

#include "app/store/local_store.h"
#include "local_store_fixture.h"

namespace lumavine::test {
namespace {

// The order counts: a fresh database must list exactly these columns in this sequence. Upgraded
// files are only checked to contain each of them, because a column added by an upgrade stands
// behind the ones already there.
const std::vector<std::string> kGroupColumns = {"storageId",     "groupId",
                                                "server",        "name",
                                                "ownerId",       "createdAt",
                                                "lastSeq",       "cursor",
                                                "keyEpoch",      "protocolVersion",
                                                "privacyEpoch",  "minClientBuild",
                                                "rekeyRequired", "membershipRevision",
                                                "joinedAt",      "historySince"};
// Compared in order for fresh and upgraded files alike, so an upgrade has to append the member
// columns in the same order in which a new table declares them.
const std::vector<std::string> kMemberColumns = {
    "storageId",   "deviceId",        "publicKey",    "displayName",    "encryptionPublicKey",
    "clientBuild", "protocolVersion", "privacyEpoch", "grantedKeyEpoch"};

// Tables as earlier releases created them, so that old files can be rebuilt for the tests.
const std::string kGroupsV1 =
    "CREATE TABLE groups (storageId TEXT PRIMARY KEY, groupId TEXT NOT NULL, server TEXT NOT "
    "NULL, name TEXT NOT NULL, ownerId TEXT NOT NULL, createdAt INTEGER NOT NULL, lastSeq "
    "INTEGER NOT NULL DEFAULT 0, cursor INTEGER NOT NULL DEFAULT 0";
// Starts with a comma and leaves the parenthesis open, so that buildFixture can append it to the
// unfinished CREATE TABLE text.
const std::string kSecurityGroupColumns =
    ", keyEpoch INTEGER NOT NULL DEFAULT 0, protocolVersion INTEGER NOT NULL DEFAULT 1, "
    "privacyEpoch INTEGER NOT NULL DEFAULT 1, minClientBuild INTEGER NOT NULL DEFAULT 0";
const std::string kMembershipColumns =
    ", rekeyRequired INTEGER NOT NULL DEFAULT 0, membershipRevision INTEGER NOT NULL DEFAULT 0";
// Left open like the groups text; the primary key clause is added by buildFixture once the last
// column is in place.
const std::string kMembersV1 =
    "CREATE TABLE members (storageId TEXT NOT NULL, deviceId TEXT NOT NULL, publicKey TEXT NOT "
    "NULL, displayName TEXT NOT NULL";
const std::string kSecurityMemberColumns =
    ", encryptionPublicKey TEXT, clientBuild INTEGER NOT NULL DEFAULT 0, protocolVersion INTEGER "
    "NOT NULL DEFAULT 1, privacyEpoch INTEGER NOT NULL DEFAULT 1, grantedKeyEpoch INTEGER NOT "
    "NULL DEFAULT 0";
// Complete statements, run unchanged for every fixture. The index covers only rows that have a
// seq, so a group can hold many messages without one.
const std::string kRest[] = {
    "CREATE TABLE messages (storageId TEXT NOT NULL, messageId TEXT NOT NULL, envelope TEXT NOT "
    "NULL, seq INTEGER, storedAt INTEGER, state TEXT NOT NULL, PRIMARY KEY(storageId,messageId))",
    "CREATE UNIQUE INDEX message_sequence ON messages(storageId,seq) WHERE seq IS NOT NULL",
    "CREATE TABLE invitations (storageId TEXT NOT NULL, inviteId TEXT NOT NULL, expiresAt "
    "INTEGER NOT NULL, PRIMARY KEY(storageId,inviteId))"};

// The version is only the number given to the file; the flags and the history text decide what its
// tables look like, so each entry must keep the two consistent. The order of expectAdded matters
// too, since it is compared with the order of the upgraded table.
struct Fixture {
    const char* name;
    int version;
    bool state;                            // has local_state
    bool security;                         // has the version-3 columns
    bool membership;                       // has rekeyRequired and membershipRevision
    const char* history;                   // extra groups columns of a version-5 file
    std::vector<std::string> expectAdded;  // groups columns the upgrade must add
};

std::vector<std::string> columns(SqliteConnection& db, const std::string& table) {
    std::vector<std::string> out;
    for (const auto& r : db.query("PRAGMA table_info(" + table + ")"))
        out.push_back(*r.text("name"));
    return out;
}

// Sorting by name makes two dumps comparable. SQLite keeps no SQL for the indexes it creates
// itself for primary keys, so those rows contribute an empty line.
std::string schemaText(SqliteConnection& db) {
    std::string out;
    for (const auto& r : db.query("SELECT sql FROM sqlite_master ORDER BY name")) {
        out += r.text("sql").value_or("") + "\n";
    }
    return out;
}

// The schema is built in the callback that runs when the database is created, so the file must not
// exist yet; the test that loops over fixtures removes it first.
void buildFixture(const std::filesystem::path& file, const Fixture& f) {
    SqliteConnection db(
        file, f.version,
        [&](SqliteConnection& d, int) {
            std::string groups = kGroupsV1;
            std::string members = kMembersV1;
            if (f.security) {
                groups += kSecurityGroupColumns;
                members += kSecurityMemberColumns;
            }
            if (f.membership) groups += kMembershipColumns;
            groups += f.history;
            d.execute(groups + ")");
            // SQLite accepts table constraints only after the last column, so the key cannot be
            // part of the shared prefix.
            d.execute(members + ", PRIMARY KEY(storageId,deviceId))");
            for (const auto& s : kRest) d.execute(s);
            if (f.state)
                d.execute("CREATE TABLE local_state (name TEXT PRIMARY KEY, value TEXT NOT NULL)");
            // Names only columns that the oldest table already has, so the same statement fits
            // every fixture and later columns are left to their defaults.
            d.execute(
                "INSERT INTO groups(storageId,groupId,server,name,ownerId,createdAt,lastSeq) "
                "VALUES "
                "('s|g','g','s','Old','o',5,9)");
            d.execute(
                "INSERT INTO members(storageId,deviceId,publicKey,displayName) VALUES "
                "('s|g','d','pk','Ann')");
            // 77 differs from the column default of 0, so the upgrade test can tell a kept value
            // from a reset one. Without the check the update would fail on files that lack the
            // column.
            if (std::string(f.history).find("historySince") != std::string::npos) {
                d.execute("UPDATE groups SET historySince=77");
            }
        },
        {});
}

class LocalStoreSchemaTest : public ::testing::Test {
protected:
    // Must be declared before file, whose initializer calls dir.path().
    TempDir dir;
    std::filesystem::path file = dir.path() / LocalStore::kDatabaseFile;
};

TEST_F(LocalStoreSchemaTest, FreshInstallCreatesEverything) {
    LocalStore store(dir.path());
    runTask(store.open());
    auto& db = store.database();
    EXPECT_EQ(db.userVersion(), 6);
    EXPECT_EQ(columns(db, "groups"), kGroupColumns);
    EXPECT_EQ(columns(db, "members"), kMemberColumns);
    EXPECT_EQ(columns(db, "local_state"), (std::vector<std::string>{"name", "value"}));
    EXPECT_EQ(db.query("SELECT name FROM sqlite_master WHERE name='message_sequence'").size(), 1u);
    EXPECT_FALSE(store.hasChatData());

    // One row per group and message; no two messages of a group share a relay sequence.
    auto insertMessage = [&](const char* id, SqlValue seq) {
        db.insert("messages",
                  {{"storageId", std::string("s|g")},
                   {"messageId", std::string(id)},
                   {"envelope", std::string("{}")},
                   {"seq", seq},
                   {"state", std::string("stored")}},
                  ConflictRule::none);
    };
    // A message row alone, with no group saved yet, is enough for hasChatData to turn true.
    insertMessage("a", std::int64_t{1});
    EXPECT_TRUE(store.hasChatData());
    // "b" breaks the unique index on group and seq; the next call gives "a" a free seq and breaks
    // the primary key instead.
    EXPECT_THROW(insertMessage("b", std::int64_t{1}), SqliteError);
    EXPECT_THROW(insertMessage("a", std::int64_t{2}), SqliteError);
    // Two rows without a seq in the same group must both be accepted, as queued and peer messages
    // have none.
    insertMessage("c", std::monostate{});
    insertMessage("d", std::monostate{});
    store.saveGroup(makeGroup());
    EXPECT_THROW(db.insert("groups",
                           {{"storageId", makeGroup().storageId()},
                            {"groupId", std::string("g1")},
                            {"server", std::string("s")},
                            {"name", std::string("n")},
                            {"ownerId", std::string("o")},
                            {"createdAt", std::int64_t{1}}},
                           ConflictRule::none),
                 SqliteError);
    // db refers to the store's connection, so it must not be used from here on.
    store.close();
    EXPECT_FALSE(store.isOpen());
    EXPECT_THROW(store.database(), StateError);
}

TEST_F(LocalStoreSchemaTest, TheDatabaseAndItsLogFilesArePrivateToTheUser) {
    ScopedUmask usual;
    LocalStore store(dir.path());
    runTask(store.open());
    // A write while the store is open, so that the log files exist when their modes are read;
    // SQLite normally removes them when the last connection closes.
    store.saveGroup(makeGroup());
    // The empty suffix stands for the database file itself.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        auto path = file;
        path += suffix;
        EXPECT_EQ(fileMode(path), 0600u) << path;
    }
}

TEST_F(LocalStoreSchemaTest, OldAndNewerFilesEndAtVersionSixWithDefaults) {
    // What a version-1 groups table lacks, in the order the upgrade has to append it.
    const std::vector<std::string> all = {"keyEpoch",       "protocolVersion", "privacyEpoch",
                                          "minClientBuild", "rekeyRequired",   "membershipRevision",
                                          "joinedAt",       "historySince"};
    // The version-5 entries cover each combination of the two history columns, so the upgrade has
    // to look at the table and not only at the version number. The version-7 entry has an unknown
    // extra column that must survive.
    const Fixture fixtures[] = {
        {"v1", 1, false, false, false, "", all},
        {"v2", 2, true, false, false, "", all},
        {"v4", 4, true, true, true, "", {"joinedAt", "historySince"}},
        {"v5 without history columns", 5, true, true, true, "", {"joinedAt", "historySince"}},
        {"v5 with joinedAt",
         5,
         true,
         true,
         true,
         ", joinedAt INTEGER NOT NULL DEFAULT 0",
         {"historySince"}},
        {"v5 with historySince",
         5,
         true,
         true,
         true,
         ", historySince INTEGER NOT NULL DEFAULT 0",
         {"joinedAt"}},
        {"v5 with both",
         5,
         true,
         true,
         true,
         ", joinedAt INTEGER NOT NULL DEFAULT 0, historySince INTEGER NOT NULL DEFAULT 0",
         {}},
        {"v6",
         6,
         true,
         true,
         true,
         ", joinedAt INTEGER NOT NULL DEFAULT 0, historySince INTEGER NOT NULL DEFAULT 0",
         {}},
        {"v7",
         7,
         true,
         true,
         true,
         ", joinedAt INTEGER NOT NULL DEFAULT 0, historySince INTEGER NOT NULL DEFAULT 0, "
         "future INTEGER",
         {}},
    };
    for (const auto& f : fixtures) {
        SCOPED_TRACE(f.name);
        // All fixtures share one path; on the first round there is nothing to remove, which is not
        // an error.
        std::filesystem::remove(file);
        buildFixture(file, f);
        std::vector<std::string> before, beforeMembers;
        std::string beforeSchema;
        {
            // Opened at the file's own version with empty callbacks, so nothing is upgraded while
            // the old state is read. The scope ends the connection before the store opens the
            // file.
            SqliteConnection db(file, f.version, {}, {});
            before = columns(db, "groups");
            beforeSchema = schemaText(db);
        }
        LocalStore store(dir.path());
        runTask(store.open());
        auto& db = store.database();
        // Holds for the version-7 file as well: its number goes down to 6 while its tables stay as
        // they are.
        EXPECT_EQ(db.userVersion(), 6);

        auto after = columns(db, "groups");
        std::vector<std::string> expected = before;
        // Added columns land at the end. For "v5 with historySince" the table ends in
        // historySince, joinedAt, the reverse of a fresh one, which is why the loop below checks
        // presence and not order.
        expected.insert(expected.end(), f.expectAdded.begin(), f.expectAdded.end());
        EXPECT_EQ(after, expected);
        for (const auto& c : kGroupColumns) {
            EXPECT_NE(std::find(after.begin(), after.end(), c), after.end()) << c;
        }
        EXPECT_EQ(columns(db, "members"), kMemberColumns);
        EXPECT_EQ(columns(db, "local_state"), (std::vector<std::string>{"name", "value"}));
        // With nothing to add, even the stored CREATE statements must be unchanged.
        if (f.expectAdded.empty()) {
            EXPECT_EQ(schemaText(db), beforeSchema);
        }

        // Rows written before the upgrade take the column defaults.
        auto groups = store.groups("s");
        // Stops here on a wrong count, since groups[0] would otherwise read past the end.
        ASSERT_EQ(groups.size(), 1u);
        const Group& g = groups[0];
        EXPECT_EQ(g.name, "Old");
        EXPECT_EQ(g.lastSeq, 9);
        EXPECT_EQ(g.keyEpoch, 0);
        EXPECT_EQ(g.protocolVersion, 1);
        EXPECT_EQ(g.privacyEpoch, 1);
        EXPECT_EQ(g.minClientBuild, 0);
        EXPECT_FALSE(g.rekeyRequired);
        EXPECT_EQ(g.membershipRevision, 0);
        EXPECT_EQ(g.joinedAt, 0);
        EXPECT_EQ(g.historySince,
                  std::string(f.history).find("historySince") != std::string::npos ? 77 : 0);
        auto members = store.members(g);
        ASSERT_EQ(members.size(), 1u);
        EXPECT_EQ(members[0].displayName, "Ann");
        // The one added member column without a default, so old rows hold NULL and read back as no
        // value.
        EXPECT_FALSE(members[0].encryptionPublicKey);
        EXPECT_EQ(members[0].clientBuild, 0);
        EXPECT_EQ(members[0].protocolVersion, 1);
        EXPECT_EQ(members[0].privacyEpoch, 1);
        EXPECT_EQ(members[0].grantedKeyEpoch, 0);
        // The fixture has a group and a member but no message, and that counts as chat data too.
        EXPECT_TRUE(store.hasChatData());
    }
}

// Binary mode and stream buffer iterators keep every byte, whitespace included. A file that cannot
// be opened gives an empty string.
std::string fileBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(LocalStoreSchemaTest, FailedUpgradeLeavesFileAtOldVersionAndContent) {
    // A version-2 file that already has rekeyRequired: the security step succeeds, the
    // membership step then fails on the duplicate column, and everything is rolled back.
    Fixture f{"v2 with rekeyRequired",
              2,
              true,
              false,
              false,
              ", rekeyRequired INTEGER NOT NULL DEFAULT 0",
              {}};
    buildFixture(file, f);
    auto bytes = fileBytes(file);
    std::string schema;
    {
        SqliteConnection db(file, 2, {}, {});
        schema = schemaText(db);
    }
    // Read after the connection above is closed, so that the comparison covers only what the
    // store's attempt does to the file.
    bytes = fileBytes(file);

    LocalStore store(dir.path());
    EXPECT_THROW(runTask(store.open()), SqliteError);
    EXPECT_FALSE(store.isOpen());
    EXPECT_EQ(fileBytes(file), bytes);

    // Asking for version 2 again means no upgrade runs, so the checks see the file as the failed
    // attempt left it.
    SqliteConnection db(file, 2, {}, {});
    EXPECT_EQ(db.userVersion(), 2);
    EXPECT_EQ(schemaText(db), schema);
    auto cols = columns(db, "groups");
    // keyEpoch belongs to the step that ran before the failure, so its absence shows that finished
    // steps were undone as well.
    EXPECT_EQ(std::find(cols.begin(), cols.end(), "keyEpoch"), cols.end());
    EXPECT_EQ(db.select("groups", {}).size(), 1u);
}

}  // namespace
}  // namespace lumavine::test
