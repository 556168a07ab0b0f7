/*
 * Except for rollback, statements go through run(), which prepares, checks, binds, steps and
 * finalizes in one call, so no statement handle outlives it. The table helpers only assemble SQL
 * text and an argument list in placeholder order. Transactions are counted in depth_, which begin,
 * commit and rollback keep in step with SQLite's own transaction and savepoint stack. SQLite
 * errors surface as SqliteException and misuse by the caller as invalid_argument.
 */
#include "app/store/sqlite_database.h"

#include <memory>

#include <sqlite3.h>

namespace lumavine {

namespace {

struct StatementCloser {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// Table and column names are spliced into SQL, so they must be plain identifiers.
const std::string& identifier(const std::string& name) {
    // "seq_2" passes; "2seq", "a b" and the empty name throw.
    bool ok = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
    for (char c : name) {
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_');
    }
    if (!ok) throw std::invalid_argument("not a plain SQL identifier: " + name);
    return name;
}

// Returns a copy, since the reference from the other overload points into a temporary that ends
// with this statement.
std::string identifier(std::string_view name) {
    return identifier(std::string(name));
}

// Judges what follows the first statement in the text. Blank space and extra semicolons are
// accepted; anything else, even a comment, makes run() refuse the SQL.
bool onlySpace(std::string_view tail) {
    for (char c : tail) {
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r' && c != ';') return false;
    }
    return true;
}

void bind(sqlite3_stmt* s, int index, const SqlValue& value, sqlite3* db) {
    int rc = std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return sqlite3_bind_null(s, index);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return sqlite3_bind_int64(s, index, v);
            } else if constexpr (std::is_same_v<T, double>) {
                return sqlite3_bind_double(s, index, v);
            } else {
                // SQLITE_TRANSIENT makes SQLite take its own copy, so the value need not outlive
                // this call. An empty string is bound as empty text, not as NULL.
                return sqlite3_bind_text64(s, index, v.data(), v.size(), SQLITE_TRANSIENT,
                                           SQLITE_UTF8);
            }
        },
        value);
    if (rc != SQLITE_OK) throw SqliteException(sqlite3_errmsg(db), sqlite3_extended_errcode(db));
}

SqlValue column(sqlite3_stmt* s, int i) {
    switch (sqlite3_column_type(s, i)) {
        case SQLITE_INTEGER:
            return static_cast<std::int64_t>(sqlite3_column_int64(s, i));
        case SQLITE_FLOAT:
            return sqlite3_column_double(s, i);
        case SQLITE_NULL:
            return std::monostate{};
        // Text and blobs both become a std::string. Taking the length from SQLite keeps embedded
        // zero bytes, and a zero-length blob yields a null pointer, hence the "" substitute.
        default: {
            const auto* p = static_cast<const char*>(sqlite3_column_blob(s, i));
            return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
        }
    }
}

}  // namespace

SqliteDatabase::SqliteDatabase(const std::filesystem::path& path, int version,
                               const CreateStep& onCreate, const UpgradeStep& onUpgrade)
    : path_(path) {
    // NOMUTEX turns off SQLite's locking of the connection, so two threads must not use this
    // object at the same time.
    int rc =
        sqlite3_open_v2(path.string().c_str(), &handle_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still leave a handle that holds the message and needs closing, so the
        // text is copied before close().
        std::string message = handle_ ? sqlite3_errmsg(handle_) : sqlite3_errstr(rc);
        close();
        throw SqliteException("cannot open database: " + message, rc);
    }
    // No destructor runs for a constructor that throws, so the connection has to be closed here.
    try {
        sqlite3_extended_result_codes(handle_, 1);
        sqlite3_busy_timeout(handle_, 5000);
        // The version is read inside the transaction, which already holds the write lock. Two
        // processes opening a new file therefore cannot both see version 0 and both run onCreate.
        transaction([&](SqliteDatabase& db) {
            int old = db.userVersion();
            if (old == version) return;
            if (old == 0) {
                if (onCreate) onCreate(db, version);
            } else if (old < version) {
                if (onUpgrade) onUpgrade(db, old, version);
            }
            db.execute("PRAGMA user_version = " + std::to_string(version));
        });
    } catch (...) {
        close();
        throw;
    }
}

SqliteDatabase::~SqliteDatabase() {
    close();
}

// Resetting depth_ makes a rollback that is still to come return at once instead of using the
// closed connection.
void SqliteDatabase::close() {
    if (!handle_) return;
    sqlite3_close_v2(handle_);
    handle_ = nullptr;
    depth_ = 0;
}

sqlite3* SqliteDatabase::handle() {
    if (!handle_) throw SqliteException("database is closed", SQLITE_MISUSE);
    return handle_;
}

// Call this before any other SQLite call on the connection, because sqlite3_errmsg describes the
// latest one.
void SqliteDatabase::fail(int code) {
    throw SqliteException(sqlite3_errmsg(handle_), code == SQLITE_OK ? SQLITE_ERROR : code);
}

int SqliteDatabase::userVersion() {
    auto rows = rawQuery("PRAGMA user_version");
    return rows.empty() ? 0 : static_cast<int>(rows.front().integer("user_version").value_or(0));
}

SqlRows SqliteDatabase::run(std::string_view sql, const std::vector<SqlValue>& args, bool collect) {
    sqlite3* db = handle();
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    // Takes ownership before the checks, so every throw below still finalizes the statement.
    Statement statement(raw);
    if (rc != SQLITE_OK) fail(sqlite3_extended_errcode(db));
    // Blank or comment-only text prepares without an error but gives no statement.
    if (!statement) throw std::invalid_argument("empty SQL statement");
    if (tail && !onlySpace(sql.substr(static_cast<std::size_t>(tail - sql.data())))) {
        throw std::invalid_argument("one SQL statement at a time");
    }
    // SQLite would treat an unbound placeholder as NULL without complaint, so a mismatch is
    // refused before anything runs.
    if (sqlite3_bind_parameter_count(raw) != static_cast<int>(args.size())) {
        throw std::invalid_argument("SQL placeholders and arguments differ in number");
    }
    for (std::size_t i = 0; i < args.size(); ++i) bind(raw, static_cast<int>(i) + 1, args[i], db);

    SqlRows rows;
    std::vector<std::string> names;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        // Rows are dropped, but stepping goes on until the statement has run to its end.
        if (!collect) continue;
        int count = sqlite3_column_count(raw);
        if (names.empty()) {
            for (int i = 0; i < count; ++i) names.emplace_back(sqlite3_column_name(raw, i));
        }
        std::vector<SqlValue> values;
        values.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) values.push_back(column(raw, i));
        rows.emplace_back(names, std::move(values));
    }
    // The loop ends on any result other than a row; only SQLITE_DONE means success, so a
    // constraint failure or a busy database throws here.
    if (rc != SQLITE_DONE) fail(sqlite3_extended_errcode(db));
    return rows;
}

void SqliteDatabase::execute(std::string_view sql, const std::vector<SqlValue>& args) {
    run(sql, args, false);
}

SqlRows SqliteDatabase::rawQuery(std::string_view sql, const std::vector<SqlValue>& args) {
    return run(sql, args, true);
}

SqlRows SqliteDatabase::query(std::string_view table, const SqlQuery& q) {
    std::string sql = "SELECT ";
    if (q.columns.empty()) sql += "*";
    for (std::size_t i = 0; i < q.columns.size(); ++i) {
        sql += (i ? "," : "") + identifier(q.columns[i]);
    }
    sql += " FROM " + identifier(table);
    // Arguments follow the order of the placeholders: those of the WHERE fragment first, then the
    // limit, whose "?" comes last in the text.
    std::vector<SqlValue> args = q.whereArgs;
    if (!q.where.empty()) sql += " WHERE " + q.where;
    if (!q.orderBy.empty()) sql += " ORDER BY " + q.orderBy;
    if (q.limit) {
        sql += " LIMIT ?";
        args.emplace_back(*q.limit);
    }
    return rawQuery(sql, args);
}

std::int64_t SqliteDatabase::insert(std::string_view table, const SqlColumns& values,
                                    ConflictRule rule) {
    if (values.empty()) throw std::invalid_argument("insert without columns");
    std::string sql = "INSERT ";
    if (rule == ConflictRule::replace) sql += "OR REPLACE ";
    if (rule == ConflictRule::ignore) sql += "OR IGNORE ";
    sql += "INTO " + identifier(table) + " (";
    std::string marks;
    std::vector<SqlValue> args;
    for (std::size_t i = 0; i < values.size(); ++i) {
        sql += (i ? "," : "") + identifier(values[i].first);
        marks += i ? ",?" : "?";
        args.push_back(values[i].second);
    }
    sql += ") VALUES (" + marks + ")";
    execute(sql, args);
    // After an ignored insert the last rowid still belongs to an earlier insert, so the change
    // count decides whether to return it.
    return sqlite3_changes(handle_) > 0 ? sqlite3_last_insert_rowid(handle_) : 0;
}

int SqliteDatabase::update(std::string_view table, const SqlColumns& values, std::string_view where,
                           const std::vector<SqlValue>& whereArgs) {
    if (values.empty()) throw std::invalid_argument("update without columns");
    std::string sql = "UPDATE " + identifier(table) + " SET ";
    std::vector<SqlValue> args;
    for (std::size_t i = 0; i < values.size(); ++i) {
        sql += (i ? "," : "") + identifier(values[i].first) + "=?";
        args.push_back(values[i].second);
    }
    if (!where.empty()) sql += " WHERE " + std::string(where);
    // SET placeholders precede those of WHERE. With two columns and one WHERE argument, the values
    // take positions 1 and 2 and the argument position 3.
    args.insert(args.end(), whereArgs.begin(), whereArgs.end());
    execute(sql, args);
    return sqlite3_changes(handle_);
}

int SqliteDatabase::remove(std::string_view table, std::string_view where,
                           const std::vector<SqlValue>& whereArgs) {
    std::string sql = "DELETE FROM " + identifier(table);
    if (!where.empty()) sql += " WHERE " + std::string(where);
    execute(sql, whereArgs);
    return sqlite3_changes(handle_);
}

// The outermost level takes the write lock at once; deeper ones are named after the current depth,
// so the second level opens nested_1. The depth rises only after the statement succeeded.
void SqliteDatabase::beginTransaction() {
    if (depth_ == 0) {
        execute("BEGIN IMMEDIATE");
    } else {
        execute("SAVEPOINT nested_" + std::to_string(depth_));
    }
    ++depth_;
}

void SqliteDatabase::commitTransaction() {
    // Depth 2 releases nested_1, matching the name given at begin. If the statement fails, depth_
    // is unchanged and transaction() goes on to roll back this same level.
    if (depth_ == 1) {
        execute("COMMIT");
    } else {
        execute("RELEASE nested_" + std::to_string(depth_ - 1));
    }
    --depth_;
}

void SqliteDatabase::rollbackTransaction() noexcept {
    if (depth_ == 0 || !handle_) return;
    --depth_;
    // SQLite may already have rolled the whole transaction back after some errors.
    if (sqlite3_get_autocommit(handle_)) {
        // With no transaction left, the savepoints are gone too; depth 0 lets the rollbacks of the
        // outer levels return at once.
        depth_ = 0;
        return;
    }
    // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE must follow. Going
    // from depth 2 to 1 does both for nested_1.
    std::string sql = depth_ == 0 ? "ROLLBACK"
                                  : "ROLLBACK TO nested_" + std::to_string(depth_) +
                                        "; RELEASE nested_" + std::to_string(depth_);
    // Runs both statements in one call and ignores the result, as an exception is already on its
    // way to the caller.
    sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, nullptr);
}

}  // namespace lumavine
