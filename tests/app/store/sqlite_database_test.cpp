/*
 * Exercises the SQLite wrapper on a real file in a temporary directory. Opening takes a version
 * with a create and an upgrade step, and the tests reopen the same file under other versions to
 * see which step runs and what survives a failure. The later ones start from one small table and
 * check conflict rules, bound values, queries and nested transactions by reading the rows back.
 * The last two cover a closed database and a path that can't be opened.
 */
#include "app/store/sqlite_database.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace lumavine {
namespace {

class SqliteDatabaseTest : public ::testing::Test {
protected:
    // Reopening the same path is how a test moves a file between versions. The earlier connection
    // must have gone out of scope by then, hence the inner blocks in the tests.
    std::unique_ptr<SqliteDatabase> open(int version, SqliteDatabase::CreateStep create = {},
                                         SqliteDatabase::UpgradeStep upgrade = {}) {
        return std::make_unique<SqliteDatabase>(path, version, create, upgrade);
    }
    std::unique_ptr<SqliteDatabase> openTable() {
        // The primary key on k is what makes a second row with the same k a conflict.
        return open(1, [](SqliteDatabase& db, int) {
            db.execute("CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT, n INTEGER)");
        });
    }
    static std::vector<std::string> keys(SqliteDatabase& db) {
        std::vector<std::string> out;
        // Sorted by k, so the result doesn't depend on insertion order. The value is dereferenced
        // unchecked, which holds as long as each row has a k.
        for (const auto& r : db.query("t", {{"k"}, "", {}, "k"})) out.push_back(*r.text("k"));
        return out;
    }

    test::TempDir dir;
    // Built from dir, which therefore has to be declared first.
    std::filesystem::path path = dir.path() / "x.db";
};

// Opens one file as version 2, 2, 5 and 3. A new file runs create, the same version runs nothing,
// and a higher one runs upgrade.
TEST_F(SqliteDatabaseTest, CreateThenUpgradeRunWithTheVersionChange) {
    std::vector<std::string> calls;
    {
        auto db = open(2, [&](SqliteDatabase& d, int v) {
            calls.push_back("create " + std::to_string(v));
            d.execute("CREATE TABLE t (k TEXT)");
        });
        EXPECT_EQ(db->userVersion(), 2);
    }
    {
        auto db = open(
            2, [&](SqliteDatabase&, int) { calls.push_back("create again"); },
            [&](SqliteDatabase&, int, int) { calls.push_back("upgrade at same"); });
    }
    {
        // The jump from 2 to 5 is a single call with both numbers, so the step itself has to cover
        // the versions between.
        auto db = open(5, {}, [&](SqliteDatabase& d, int from, int to) {
            calls.push_back("upgrade " + std::to_string(from) + "->" + std::to_string(to));
            d.execute("ALTER TABLE t ADD COLUMN n INTEGER");
        });
        EXPECT_EQ(db->userVersion(), 5);
    }
    {
        // No downgrade step: a newer file runs nothing and is marked with the version asked for.
        auto db = open(
            3, [&](SqliteDatabase&, int) { calls.push_back("create"); },
            [&](SqliteDatabase&, int, int) { calls.push_back("upgrade"); });
        EXPECT_EQ(db->userVersion(), 3);
    }
    // The list proves the quiet cases too: any step run by the second or fourth opening would add
    // an entry.
    EXPECT_EQ(calls, (std::vector<std::string>{"create 2", "upgrade 2->5"}));
}

TEST_F(SqliteDatabaseTest, FailingUpgradeKeepsVersionAndContent) {
    {
        auto db = openTable();
        db->insert("t", {{"k", std::string("a")}}, ConflictRule::none);
    }
    EXPECT_THROW(open(2, {},
                      [](SqliteDatabase& d, int, int) {
                          // This change and the insert after it both succeed, so there is work to
                          // undo when the last statement fails.
                          d.execute("ALTER TABLE t ADD COLUMN extra INTEGER");
                          d.insert("t", {{"k", std::string("b")}}, ConflictRule::none);
                          d.execute("ALTER TABLE t ADD COLUMN extra INTEGER");  // duplicate
                      }),
                 SqliteException);
    // Opens without steps at the old version, which works because the file is still at 1.
    auto db = open(1);
    EXPECT_EQ(db->userVersion(), 1);
    EXPECT_EQ(keys(*db), std::vector<std::string>{"a"});
    // Three columns are k, v and n; a fourth would mean the added one had outlived the rollback.
    EXPECT_EQ(db->rawQuery("PRAGMA table_info(t)").size(), 3u);
}

TEST_F(SqliteDatabaseTest, ConflictRules) {
    auto db = openTable();
    db->insert("t", {{"k", std::string("a")}, {"v", std::string("1")}}, ConflictRule::none);
    // An ignored insert returns 0 and leaves the old row as it was, while replace puts the new
    // value in its place.
    EXPECT_EQ(
        db->insert("t", {{"k", std::string("a")}, {"v", std::string("2")}}, ConflictRule::ignore),
        0);
    EXPECT_EQ(*db->query("t", {{"v"}}).front().text("v"), "1");
    db->insert("t", {{"k", std::string("a")}, {"v", std::string("3")}}, ConflictRule::replace);
    EXPECT_EQ(*db->query("t", {{"v"}}).front().text("v"), "3");
    try {
        db->insert("t", {{"k", std::string("a")}}, ConflictRule::none);
        FAIL() << "duplicate key accepted";
    } catch (const SqliteException& e) {
        // SQLite may report an extended code with the general one in its low byte: 1555 for a
        // primary key is 6 * 256 + 19, so the mask gives 19.
        EXPECT_EQ(e.code() & 0xff, 19);  // SQLITE_CONSTRAINT
    }
}

TEST_F(SqliteDatabaseTest, ValuesAreBoundNeverSpliced) {
    auto db = openTable();
    std::string hostile = "x'); DROP TABLE t; --";
    // The length is given because the text contains a NUL: three bytes for the character, the NUL
    // and "b" make 5. Without it the string would end after 3.
    db->insert("t", {{"k", hostile}, {"v", std::string("雪\0b", 5)}, {"n", std::int64_t{-7}}},
               ConflictRule::none);
    auto rows = db->query("t", {{}, "k=?", {hostile}});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text("v")->size(), 5u);
    EXPECT_EQ(rows[0].integer("n"), -7);
    EXPECT_EQ(db->update("t", {{"v", std::monostate{}}}, "k=?", {hostile}), 1);
    // These rows were read before the update and still hold their values.
    EXPECT_EQ(rows[0].toJson()["n"], -7);
    EXPECT_TRUE(db->query("t", {{"v"}}).front().toJson()["v"].is_null());
    // Names are checked, and only one statement runs per call.
    EXPECT_THROW(db->insert("t; DROP TABLE t", {{"k", std::string("b")}}, ConflictRule::none),
                 std::invalid_argument);
    EXPECT_THROW(db->query("t", {{"k FROM t; --"}}), std::invalid_argument);
    EXPECT_THROW(db->execute("DELETE FROM t; DROP TABLE t"), std::invalid_argument);
    // A parameter left without a value is refused. SQLite would take it as NULL, and the delete
    // would quietly match nothing.
    EXPECT_THROW(db->execute("DELETE FROM t WHERE k=?"), std::invalid_argument);
    // The row is found under its full hostile text, so the table and the value both came through
    // unchanged.
    EXPECT_EQ(db->remove("t", "k=?", {hostile}), 1);
}

TEST_F(SqliteDatabaseTest, QueryOrderLimitAndDelete) {
    auto db = openTable();
    for (std::string k : {"c", "a", "b"}) db->insert("t", {{"k", k}}, ConflictRule::none);
    // The filter leaves a and c, the descending order puts c first, and the limit of 1 cuts off a.
    auto rows = db->query("t", {{"k"}, "k!=?", {std::string("b")}, "k DESC", 1});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(*rows[0].text("k"), "c");
    EXPECT_EQ(db->remove("t", "k=?", {std::string("zz")}), 0);
    EXPECT_EQ(keys(*db), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(SqliteDatabaseTest, TransactionsCommitRollBackAndNest) {
    auto db = openTable();
    EXPECT_EQ(db->transaction([](SqliteDatabase& t) {
        t.insert("t", {{"k", std::string("a")}}, ConflictRule::none);
        return 7;
    }),
              7);
    // The insert of b succeeds before the duplicate fails, so its absence afterwards shows that
    // the whole transaction was undone.
    EXPECT_THROW(db->transaction([](SqliteDatabase& t) {
        t.insert("t", {{"k", std::string("b")}}, ConflictRule::none);
        t.insert("t", {{"k", std::string("a")}}, ConflictRule::none);  // duplicate: aborts
    }),
                 SqliteException);
    EXPECT_EQ(keys(*db), std::vector<std::string>{"a"});

    // The inner failure is caught inside the outer transaction: d is undone alone, the outer one
    // stays open and c is committed.
    db->transaction([](SqliteDatabase& t) {
        t.insert("t", {{"k", std::string("c")}}, ConflictRule::none);
        EXPECT_THROW(t.transaction([](SqliteDatabase& inner) {
            inner.insert("t", {{"k", std::string("d")}}, ConflictRule::none);
            throw std::runtime_error("inner fails");
        }),
                     std::runtime_error);
        EXPECT_TRUE(t.inTransaction());
    });
    EXPECT_FALSE(db->inTransaction());
    EXPECT_EQ(keys(*db), (std::vector<std::string>{"a", "c"}));
}

TEST_F(SqliteDatabaseTest, ClosedDatabaseRefusesWork) {
    auto db = openTable();
    db->close();
    // A second close must do nothing.
    db->close();
    EXPECT_FALSE(db->isOpen());
    EXPECT_THROW(db->execute("SELECT 1"), SqliteException);
}

TEST_F(SqliteDatabaseTest, UnopenableFileThrows) {
    // SQLite can create a missing file but not a missing directory, so this path can't be opened.
    EXPECT_THROW(SqliteDatabase(dir.path() / "missing" / "x.db", 1, {}, {}), SqliteException);
}

}  // namespace
}  // namespace lumavine
