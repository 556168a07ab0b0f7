// The SQLite layer: schema versions, statements, kept statements, table operations and
// transactions.
#include "sqlite/sqlite_connection.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace lumavine {
namespace {

// Gives each test its own temporary directory with one database path in it, so a test can close a
// connection and open the same file again at another version. Most tests start from openTable(),
// fill the table t through put() and read it back through keys().
class SqliteConnectionTest : public ::testing::Test {
protected:
    // Empty steps are allowed, so a test passes only those it expects to run or wants to catch
    // running.
    std::unique_ptr<SqliteConnection> open(int version, SqliteConnection::CreateStep create = {},
                                           SqliteConnection::UpgradeStep upgrade = {}) {
        return std::make_unique<SqliteConnection>(path, version, create, upgrade);
    }
    // The create step runs only for a new file. Column k is the key that provokes conflicts, while
    // v and n may be NULL.
    std::unique_ptr<SqliteConnection> openTable() {
        return open(1, [](SqliteConnection& db, int) {
            db.execute("CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT, n INTEGER)");
        });
    }
    // Works on a copy of the query so it can narrow the columns to k and, if the caller gave no
    // order, sort by k. Without that, SQLite would be free to return rows in any order and the
    // comparisons could fail at random.
    static std::vector<std::string> keys(SqliteConnection& db, const SqlQuery& query = {}) {
        SqlQuery q = query;
        q.columns = {"k"};
        if (q.orderBy.empty()) q.orderBy = {{"k"}};
        std::vector<std::string> out;
        // The text is an optional dereferenced unchecked, so every selected row must have a key
        // that is not NULL.
        for (const auto& r : db.select("t", q)) out.push_back(*r.text("k"));
        return out;
    }
    // Without a value, n is bound as NULL, and v is left out and so NULL too. The rule none makes
    // a repeated key throw, which the transaction tests use to force a failure.
    static void put(SqliteConnection& db, const std::string& k, SqlValue n = {}) {
        db.insert("t", {{"k", k}, {"n", n}}, ConflictRule::none);
    }

    test::TempDir dir;
    // Built from dir, so it must be declared after it: members are initialised in the order of
    // declaration.
    std::filesystem::path path = dir.path() / "x.db";
};

TEST_F(SqliteConnectionTest, CreateThenUpgradeRunWithTheVersionChange) {
    std::vector<std::string> calls;
    {
        // A new file goes straight to the version asked for: create is called once with 2, and no
        // upgrade from 0 takes place.
        auto db = open(2, [&](SqliteConnection& d, int v) {
            calls.push_back("create " + std::to_string(v));
            d.execute("CREATE TABLE t (k TEXT)");
        });
        EXPECT_EQ(db->userVersion(), 2);
    }
    {
        // The previous block has closed its connection, so this reads the stored version. It
        // equals the one asked for, and neither step may run.
        auto db = open(
            2, [&](SqliteConnection&, int) { calls.push_back("create again"); },
            [&](SqliteConnection&, int, int) { calls.push_back("upgrade at same"); });
    }
    {
        // The upgrade step is called once for the whole span, with 2 and 5, not once per version.
        // A step must therefore handle every version in between itself.
        auto db = open(5, {}, [&](SqliteConnection& d, int from, int to) {
            calls.push_back("upgrade " + std::to_string(from) + "->" + std::to_string(to));
            d.execute("ALTER TABLE t ADD COLUMN n INTEGER");
        });
        EXPECT_EQ(db->userVersion(), 5);
    }
    {
        // No downgrade step: a newer file runs nothing and is marked with the version asked for.
        auto db = open(
            3, [&](SqliteConnection&, int) { calls.push_back("create"); },
            [&](SqliteConnection&, int, int) { calls.push_back("upgrade"); });
        EXPECT_EQ(db->userVersion(), 3);
    }
    // The full list is compared, so a call recorded by any step that should have stayed idle makes
    // the test fail.
    EXPECT_EQ(calls, (std::vector<std::string>{"create 2", "upgrade 2->5"}));
}

TEST_F(SqliteConnectionTest, FailingUpgradeKeepsVersionAndContent) {
    {
        // This block leaves a closed file at version 1 with one row, the state the failed upgrade
        // has to restore.
        auto db = openTable();
        put(*db, "a");
    }
    EXPECT_THROW(open(2, {},
                      [](SqliteConnection& d, int, int) {
                          // The first two statements succeed and only the third fails. The column
                          // and the row "b" are therefore already in place and must be rolled back
                          // together with the version.
                          d.execute("ALTER TABLE t ADD COLUMN extra INTEGER");
                          d.insert("t", {{"k", std::string("b")}}, ConflictRule::none);
                          d.execute("ALTER TABLE t ADD COLUMN extra INTEGER");  // duplicate
                      }),
                 SqliteError);
    auto db = open(1);
    EXPECT_EQ(db->userVersion(), 1);
    EXPECT_EQ(keys(*db), std::vector<std::string>{"a"});
    // One row per column: k, v and n. A fourth would be the column left over from the failed
    // upgrade.
    EXPECT_EQ(db->query("PRAGMA table_info(t)").size(), 3u);
}

TEST_F(SqliteConnectionTest, ConflictRules) {
    auto db = openTable();
    // The result is the number of rows written: 1 here, and 0 for the ignored duplicate below,
    // which leaves the old value "1" in place.
    EXPECT_EQ(
        db->insert("t", {{"k", std::string("a")}, {"v", std::string("1")}}, ConflictRule::none), 1);
    EXPECT_EQ(
        db->insert("t", {{"k", std::string("a")}, {"v", std::string("2")}}, ConflictRule::ignore),
        0);
    EXPECT_EQ(*db->select("t", {{"v"}}).front().text("v"), "1");
    db->insert("t", {{"k", std::string("a")}, {"v", std::string("3")}}, ConflictRule::replace);
    EXPECT_EQ(*db->select("t", {{"v"}}).front().text("v"), "3");
    try {
        db->insert("t", {{"k", std::string("a")}}, ConflictRule::none);
        FAIL() << "duplicate key accepted";
    } catch (const SqliteError& e) {
        // SQLite's extended codes keep the primary code in the low byte. A primary key conflict
        // may come as 1555, which is 6 * 256 + 19, and the mask reduces it to 19.
        EXPECT_EQ(e.code() & 0xff, 19);  // SQLITE_CONSTRAINT
    }
}

TEST_F(SqliteConnectionTest, ValuesAreBoundAndNamesChecked) {
    auto db = openTable();
    // Spliced into the SQL text, this would end the string literal and start a second statement.
    // Bound as a value it is just an unusual key.
    std::string hostile = "x'); DROP TABLE t; --";
    // The length is given because the text holds a zero byte: three bytes for the character, the
    // zero and the "b" make 5. Without it the string would stop at 3.
    db->insert("t", {{"k", hostile}, {"v", std::string("雪\0b", 5)}, {"n", std::int64_t{-7}}},
               ConflictRule::none);
    auto rows = db->select("t", {{}, {{"k", hostile}}});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text("v")->size(), 5u);
    EXPECT_EQ(rows[0].integer("n"), -7);
    // A monostate stands for NULL, so this clears the column and still counts one changed row.
    EXPECT_EQ(db->update("t", {{"v", std::monostate{}}}, {{"k", hostile}}), 1);
    EXPECT_EQ(rows[0].toJson()["n"], -7);
    EXPECT_TRUE(db->select("t", {{"v"}}).front().toJson()["v"].is_null());

    // Every name a caller gives is a plain identifier, in columns, conditions and orders alike.
    const std::vector<std::string> badNames = {"k FROM t; --", "k=k OR 1", "", "1k", "k DESC"};
    for (const auto& bad : badNames) {
        SCOPED_TRACE(bad);
        // The table name is checked like the column names. The invalid_argument, rather than
        // SqliteError, shows that the layer refuses the name itself.
        EXPECT_THROW(db->insert(bad, {{"k", std::string("b")}}, ConflictRule::none),
                     std::invalid_argument);
        EXPECT_THROW(db->select("t", {{bad}}), std::invalid_argument);
        EXPECT_THROW(db->select("t", {{}, {{bad, hostile}}}), std::invalid_argument);
        EXPECT_THROW(db->select("t", {{}, {}, {{bad}}}), std::invalid_argument);
        EXPECT_THROW(db->update("t", {{"v", hostile}}, {{bad, hostile}}), std::invalid_argument);
        EXPECT_THROW(db->remove("t", {{bad, hostile}}), std::invalid_argument);
    }
    // One statement per call, with as many values as it has placeholders.
    EXPECT_THROW(db->execute("DELETE FROM t; DROP TABLE t"), std::invalid_argument);
    // One placeholder and no value: the count must match, where plain SQLite would treat the
    // unbound one as NULL.
    EXPECT_THROW(db->execute("DELETE FROM t WHERE k=?"), std::invalid_argument);
    // The row is still there to remove, so neither refused DELETE above ran, not even the first
    // half of the two-statement text.
    EXPECT_EQ(db->remove("t", {{"k", hostile}}), 1);
    EXPECT_EQ(db->query("SELECT name FROM sqlite_master WHERE name=?", {std::string("t")}).size(),
              1u);
}

TEST_F(SqliteConnectionTest, ConditionsOrdersAndLimits) {
    auto db = openTable();
    put(*db, "c", std::int64_t{3});
    put(*db, "a", std::int64_t{1});
    // The one row whose n is NULL. It separates the two null orders and must be missing from "at
    // most", as a comparison with NULL is not true.
    put(*db, "b");
    // In byte order '_' comes before 'x', so a_b sorts ahead of axb in the expected lists.
    put(*db, "a_b", std::int64_t{2});
    put(*db, "axb", std::int64_t{5});
    struct Case {
        const char* name;
        SqlQuery query;
        std::vector<std::string> keys;
    };
    // A query's parts are given by position: columns, conditions, orders, limit. Several
    // conditions must all hold: "a%" matches three keys, and n = 5 leaves only axb.
    const std::vector<Case> cases = {
        {"everything", {}, {"a", "a_b", "axb", "b", "c"}},
        {"equal", {{}, {{"k", std::string("b")}}}, {"b"}},
        {"not equal",
         {{}, {{"k", std::string("b"), SqlCompare::notEqual}}},
         {"a", "a_b", "axb", "c"}},
        {"at most", {{}, {{"n", std::int64_t{2}, SqlCompare::lessOrEqual}}}, {"a", "a_b"}},
        {"like", {{}, {{"k", std::string("a%"), SqlCompare::like}}}, {"a", "a_b", "axb"}},
        {"all of",
         {{}, {{"k", std::string("a%"), SqlCompare::like}, {"n", std::int64_t{5}}}},
         {"axb"}},
        {"descending", {{}, {}, {{"k", SqlOrder::descending}}}, {"c", "b", "axb", "a_b", "a"}},
        {"nulls first", {{}, {}, {{"n"}}}, {"b", "a", "a_b", "c", "axb"}},
        {"nulls last", {{}, {}, {{"n", SqlOrder::ascending, true}}}, {"a", "a_b", "c", "axb", "b"}},
        {"limit", {{}, {}, {{"k", SqlOrder::descending}}, 2}, {"c", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keys(*db, c.query), c.keys);
    }
    // Only a (1) and a_b (2) qualify. Marking them with "x" lets the removal below find the same
    // two rows by v.
    EXPECT_EQ(db->update("t", {{"v", std::string("x")}},
                         {{"n", std::int64_t{2}, SqlCompare::lessOrEqual}}),
              2);
    EXPECT_EQ(db->remove("t", {{"k", std::string("zz")}}), 0);
    EXPECT_EQ(db->remove("t", {{"v", std::string("x")}}), 2);
    EXPECT_EQ(keys(*db), (std::vector<std::string>{"axb", "b", "c"}));
}

TEST_F(SqliteConnectionTest, KeptStatementsAreResetAndCleared) {
    auto db = openTable();
    const char* kInsert = "INSERT INTO t (k, v, n) VALUES (?1, ?2, ?3)";
    auto& insert = db->cached(kInsert);
    insert.bind(1, "a").bind(2, std::string("one")).bind(3, std::int64_t{1}).run();
    EXPECT_EQ(db->changes(), 1);
    // The same statement comes back with its bindings cleared: the values left out are NULL.
    auto& again = db->cached(kInsert);
    EXPECT_EQ(&again, &insert);
    // Only the key is bound this time. Bindings left from the first run would store "one" and 1
    // again, which the NULL checks on the second row would catch.
    again.bind(1, "b").run();

    auto& read = db->cached("SELECT k, v, n FROM t ORDER BY k");
    ASSERT_TRUE(read.step());
    EXPECT_EQ(read.text(0), "a");
    EXPECT_EQ(read.text(1), "one");
    EXPECT_EQ(read.integer(2), 1);
    EXPECT_EQ(read.row().toJson(), Json::parse(R"({"k":"a","v":"one","n":1})"));
    ASSERT_TRUE(read.step());
    EXPECT_TRUE(read.isNull(1));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(read.value(2)));
    EXPECT_FALSE(read.step());
    // Kept from the start: a second read sees the rows again.
    EXPECT_TRUE(db->cached("SELECT k, v, n FROM t ORDER BY k").step());

    // A schema step may hold several statements.
    db->executeScript("CREATE TABLE u (x); CREATE TABLE w (y);");
    // The tables are t from the fixture plus u and w, so both statements of the script ran.
    EXPECT_EQ(db->query("SELECT name FROM sqlite_master WHERE type='table'").size(), 3u);
}

// execute and query keep their statements prepared: a text run again, after a failure too, takes
// only its new values, and many different texts (more than are kept) all still run.
TEST_F(SqliteConnectionTest, StatementsRunAgainWithOnlyTheirNewValues) {
    auto db = openTable();
    const char* kInsert = "INSERT INTO t (k, v) VALUES (?1, ?2)";
    db->execute(kInsert, {std::string("a"), std::string("one")});
    // The repeated key makes the run fail midway. The next execute of the same text works only if
    // the statement was reset after the error.
    EXPECT_THROW(db->execute(kInsert, {std::string("a"), std::string("again")}), SqliteError);
    db->execute(kInsert, {std::string("b"), std::monostate{}});
    const char* kRead = "SELECT v FROM t WHERE k = ?1";
    EXPECT_EQ(db->query(kRead, {std::string("a")}).at(0).text("v"), "one");
    // A NULL column gives a row whose text is empty, whereas the unknown key below gives no row at
    // all.
    EXPECT_FALSE(db->query(kRead, {std::string("b")}).at(0).text("v").has_value());
    EXPECT_TRUE(db->query(kRead, {std::string("c")}).empty());

    for (int i = 0; i < 300; ++i) {
        // The number is part of the SQL text, so each round is a different statement. Reading it
        // back as x proves that the right one ran.
        const auto rows = db->query("SELECT " + std::to_string(i) + " AS x, v FROM t WHERE k = ?1",
                                    {std::string(i % 2 == 0 ? "a" : "b")});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].integer("x"), i);
    }
    // Returns to the earlier text after 300 others; it must give the same answer whether it was
    // still kept or had to be prepared again.
    EXPECT_EQ(db->query(kRead, {std::string("a")}).at(0).text("v"), "one");
}

TEST_F(SqliteConnectionTest, TransactionsCommitRollBackAndNest) {
    auto db = openTable();
    // The body's return value is passed through to the caller once the transaction has committed.
    EXPECT_EQ(db->transaction([](SqliteConnection& t) {
        put(t, "a");
        return 7;
    }),
              7);
    // The insert of "b" succeeds before the duplicate "a" throws. The error reaches the caller,
    // and "b" must be gone afterwards.
    EXPECT_THROW(db->transaction([](SqliteConnection& t) {
        put(t, "b");
        put(t, "a");  // duplicate: aborts
    }),
                 SqliteError);
    EXPECT_EQ(keys(*db), std::vector<std::string>{"a"});

    // The body may also take nothing; a nested call is a savepoint of the outer transaction.
    db->transaction([&] {
        put(*db, "c");
        // The inner failure is caught inside the outer body, so only "d" is undone. If the
        // exception left the outer body, "c" would be lost with it.
        EXPECT_THROW(db->transaction([&] {
            put(*db, "d");
            throw std::runtime_error("inner fails");
        }),
                     std::runtime_error);
        EXPECT_TRUE(db->inTransaction());
        db->transaction([&] { put(*db, "e"); });
    });
    EXPECT_FALSE(db->inTransaction());
    // "d" is the only key missing: "c" came before the failed savepoint and "e" from a later one
    // that succeeded.
    EXPECT_EQ(keys(*db), (std::vector<std::string>{"a", "c", "e"}));
}

TEST_F(SqliteConnectionTest, ClosedConnectionRefusesWork) {
    auto db = openTable();
    db->close();
    // Closing again does nothing and must not throw.
    db->close();
    EXPECT_FALSE(db->isOpen());
    EXPECT_THROW(db->execute("SELECT 1"), SqliteError);
    EXPECT_THROW(db->cached("SELECT 1"), SqliteError);
}

TEST_F(SqliteConnectionTest, UnopenableFileThrows) {
    // SQLite creates a missing database file but not a missing directory, so the open fails and
    // the constructor has to throw.
    EXPECT_THROW(SqliteConnection(dir.path() / "missing" / "x.db"), SqliteError);
}

}  // namespace
}  // namespace lumavine
