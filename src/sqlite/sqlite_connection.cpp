/*
 * Wraps the SQLite C interface: a connection owns the handle and hands out statements, which are
 * bound, stepped and read, and error codes become exceptions. execute() and query() take their
 * statements from a map keyed by SQL text and reset them after each call, so repeated texts are
 * prepared once. Transactions nest through a depth counter, with savepoints below the outermost
 * level, and schema migration runs inside one. Closing destroys the kept statements before the
 * handle.
 */
#include "sqlite/sqlite_connection.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumavine {

namespace {

// Reads the error SQLite stored for its latest call on this handle, so it must run before any
// other call on it. If no error is stored, SQLITE_ERROR is used, so that the exception does not
// carry a success code.
[[noreturn]] void fail(sqlite3* db, std::string_view what) {
    if (!db) throw SqliteError(std::string(what) + ": out of memory", SQLITE_NOMEM);
    int code = sqlite3_extended_errcode(db);
    throw SqliteError(std::string(what) + ": " + sqlite3_errmsg(db),
                      code == SQLITE_OK ? SQLITE_ERROR : code);
}

// Resets a reused statement when its call ends, rows read or not, so that no statement keeps a
// read snapshot open or holds values between calls.
class ResetOnExit {
public:
    explicit ResetOnExit(SqliteStatement& statement) : statement_(statement) {}
    ResetOnExit(const ResetOnExit&) = delete;
    ResetOnExit& operator=(const ResetOnExit&) = delete;
    ~ResetOnExit() { statement_.reset(); }

private:
    SqliteStatement& statement_;
};

// Makes a missing database file, empty and private to the user (0600) whatever the umask, so that
// SQLite opens it as a new database. SQLite gives the write-ahead log, its shared-memory index and
// the rollback journal the main file's mode. An existing file is left as it is; a file that cannot
// be made is reported by the open that follows.
void createPrivateFile(const std::filesystem::path& file) {
    if (file.empty() || file == ":memory:") return;
    // O_EXCL makes the call fail when the file exists, which keeps the mode change below away from
    // existing files.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::fchmod(fd, 0600);
    ::close(fd);
}

// Semicolons count as space, so "SELECT 1; ;" is accepted as one statement, but a comment after
// the semicolon is not.
bool onlySpace(std::string_view tail) {
    for (char c : tail) {
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r' && c != ';') return false;
    }
    return true;
}

}  // namespace

// The length is passed because a string_view need not end in a zero byte. SQLite sets the tail to
// the first byte it did not use, inside the same buffer, so the difference from data() is an
// offset: 9 for "SELECT 1; SELECT 2".
SqliteStatement::SqliteStatement(sqlite3* db, std::string_view sql) : db_(db) {
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, &tail) !=
        SQLITE_OK) {
        fail(db, "cannot prepare a statement");
    }
    // SQLite reports success but gives no statement for text that holds only space or comments.
    if (!stmt_) throw std::invalid_argument("empty SQL statement");
    if (tail && !onlySpace(sql.substr(static_cast<std::size_t>(tail - sql.data())))) {
        // The destructor does not run when a constructor throws, so the statement is released by
        // hand.
        sqlite3_finalize(stmt_);
        throw std::invalid_argument("one SQL statement at a time");
    }
}

SqliteStatement::~SqliteStatement() {
    sqlite3_finalize(stmt_);
}

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail(db_, "cannot bind a value");
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away before the
    // statement runs. A view whose data() is null is bound as NULL, not as empty text.
    if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8) != SQLITE_OK) {
        fail(db_, "cannot bind a value");
    }
    return *this;
}

SqliteStatement& SqliteStatement::bindNull(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail(db_, "cannot bind a value");
    return *this;
}

SqliteStatement& SqliteStatement::bindValue(int index, const SqlValue& value) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                bindNull(index);
            } else if constexpr (std::is_same_v<T, double>) {
                // Bound directly because bind() has no overload for double: the call would convert
                // to std::int64_t and store 2.5 as 2.
                if (sqlite3_bind_double(stmt_, index, v) != SQLITE_OK) {
                    fail(db_, "cannot bind a value");
                }
            } else {
                bind(index, v);
            }
        },
        value);
    return *this;
}

SqliteStatement& SqliteStatement::bindAll(const std::vector<SqlValue>& values) {
    // SQLite treats a placeholder without a value as NULL, so too few arguments would otherwise
    // run unnoticed.
    if (sqlite3_bind_parameter_count(stmt_) != static_cast<int>(values.size())) {
        throw std::invalid_argument("SQL placeholders and arguments differ in number");
    }
    // Placeholders are numbered from 1, vector elements from 0.
    for (std::size_t i = 0; i < values.size(); ++i) bindValue(static_cast<int>(i) + 1, values[i]);
    return *this;
}

// True means a row can be read, false that the statement has finished. Every other result throws,
// including a lock that outlasted the busy timeout.
bool SqliteStatement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, "statement failed");
}

// Steps to the end and drops any rows, since a statement that returns rows is not finished after
// its first step.
void SqliteStatement::run() {
    while (step()) {
    }
}

// A reset alone keeps the bound values, so they are cleared separately. The result of
// sqlite3_reset is ignored because it repeats the error of the last step, which step() has already
// thrown.
void SqliteStatement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

// Columns count from 0, unlike placeholders. SQLite converts other types, and NULL reads as 0.
std::int64_t SqliteStatement::integer(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

std::string SqliteStatement::text(int column) const {
    const auto* data = sqlite3_column_text(stmt_, column);
    // Asked after the text, because reading it as text may convert the value and change its
    // length. Using the size keeps zero bytes inside the text; NULL gives an empty string, so only
    // isNull() tells the two apart.
    int size = sqlite3_column_bytes(stmt_, column);
    return data ? std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size))
                : std::string();
}

bool SqliteStatement::isNull(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

SqlValue SqliteStatement::value(int column) const {
    switch (sqlite3_column_type(stmt_, column)) {
        case SQLITE_INTEGER:
            return integer(column);
        case SQLITE_FLOAT:
            return sqlite3_column_double(stmt_, column);
        case SQLITE_NULL:
            return std::monostate{};
        default: {  // TEXT, and BLOB read as text
            // The pointer is null for a BLOB of length zero, and a std::string must not be built
            // from a null pointer.
            const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
            return std::string(p ? p : "",
                               static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
        }
    }
}

// Copies names and values, so the row stays valid after the next step() or reset().
SqlRow SqliteStatement::row() const {
    int count = sqlite3_column_count(stmt_);
    std::vector<std::string> names;
    std::vector<SqlValue> values;
    for (int i = 0; i < count; ++i) {
        names.emplace_back(sqlite3_column_name(stmt_, i));
        values.push_back(value(i));
    }
    return SqlRow(std::move(names), std::move(values));
}

SqliteConnection::SqliteConnection(const std::filesystem::path& file) : path_(file) {
    createPrivateFile(file);
    // FULLMUTEX makes SQLite serialize calls on this handle; it does not cover the statement maps
    // or depth_.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    int rc = sqlite3_open_v2(file.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still returns a handle. It holds the message and must be closed,
        // so the text is copied first.
        std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw SqliteError("cannot open " + file.string() + ": " + message, rc);
    }
    // Errors then carry the precise cause, such as which kind of constraint failed.
    sqlite3_extended_result_codes(db_, 1);
    // A call that meets another connection's lock retries for up to 5000 milliseconds before it
    // fails as busy.
    sqlite3_busy_timeout(db_, 5000);
}

SqliteConnection::SqliteConnection(const std::filesystem::path& file, int version,
                                   const CreateStep& onCreate, const UpgradeStep& onUpgrade)
    : SqliteConnection(file) {
    // The delegated constructor has completed by now, so if a migration step throws, the
    // destructor still runs and closes the database.
    migrate(version, onCreate, onUpgrade);
}

SqliteConnection::~SqliteConnection() {
    close();
}

// May be called again, as the destructor does after an explicit close. References from cached()
// and reused() end here, whereas a statement from prepare() may outlive the call: sqlite3_close_v2
// delays the real closing until the last one is finalized.
void SqliteConnection::close() {
    if (!db_) return;
    cache_.clear();
    reused_.clear();
    sqlite3_close_v2(db_);
    db_ = nullptr;
    depth_ = 0;
}

sqlite3* SqliteConnection::handle() const {
    if (!db_) throw SqliteError("database is closed", SQLITE_MISUSE);
    return db_;
}

SqliteStatement SqliteConnection::prepare(std::string_view sql) {
    return SqliteStatement(handle(), sql);
}

SqliteStatement& SqliteConnection::kept(Statements& statements, std::string_view sql) {
    auto it = statements.find(std::string(sql));
    if (it == statements.end()) {
        // Prepared before it enters the map, so SQL that fails to prepare leaves no entry behind.
        auto statement = std::make_unique<SqliteStatement>(handle(), sql);
        it = statements.emplace(std::string(sql), std::move(statement)).first;
    }
    return *it->second;
}

// Resets the statement before handing it out, because its users, such as beginTransaction(), do
// not reset it afterwards.
SqliteStatement& SqliteConnection::cached(std::string_view sql) {
    SqliteStatement& statement = kept(cache_, sql);
    statement.reset();
    return statement;
}

// The returned reference lasts only until a later call clears the map. execute() and query() pair
// it with ResetOnExit, so no reset is needed here.
SqliteStatement& SqliteConnection::reused(std::string_view sql) {
    // Texts that differ only in the number of values (an IN list) would grow the map without
    // end; starting afresh now and then keeps it small. No reused statement is in use here.
    if (reused_.size() >= kReusedLimit && !reused_.contains(std::string(sql))) reused_.clear();
    return kept(reused_, sql);
}

void SqliteConnection::execute(std::string_view sql, const std::vector<SqlValue>& args) {
    SqliteStatement& statement = reused(sql);
    // Declared before binding, so the statement is also reset when bindAll() or a step throws.
    const ResetOnExit done{statement};
    statement.bindAll(args).run();
}

SqlRows SqliteConnection::query(std::string_view sql, const std::vector<SqlValue>& args) {
    SqliteStatement& statement = reused(sql);
    const ResetOnExit done{statement};
    statement.bindAll(args);
    SqlRows rows;
    while (statement.step()) rows.push_back(statement.row());
    return rows;
}

// Runs several statements in one call, without values. It stops at the first failure, and what ran
// before stays in effect unless a surrounding transaction is rolled back.
void SqliteConnection::executeScript(std::string_view sql) {
    // sqlite3_exec takes no length, so it needs a copy that ends in a zero byte.
    std::string text(sql);
    char* error = nullptr;
    if (sqlite3_exec(handle(), text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        // SQLite allocates the message, so it is copied before being freed.
        std::string message = error ? error : sqlite3_errmsg(db_);
        sqlite3_free(error);
        throw SqliteError("statement failed: " + message, sqlite3_extended_errcode(db_));
    }
}

std::int64_t SqliteConnection::changes() const {
    return sqlite3_changes64(handle());
}

std::int64_t SqliteConnection::lastInsertRowid() const {
    return sqlite3_last_insert_rowid(handle());
}

int SqliteConnection::userVersion() {
    auto statement = prepare("PRAGMA user_version");
    return statement.step() ? static_cast<int>(statement.integer(0)) : 0;
}

void SqliteConnection::setUserVersion(std::int64_t version) {
    execute("PRAGMA user_version = " + std::to_string(version));
}

void SqliteConnection::migrate(int version, const CreateStep& onCreate,
                               const UpgradeStep& onUpgrade) {
    // The version is read, the step run and the new version stored in one transaction. For version
    // 3, a database at 0 gets onCreate and one at 1 gets a single onUpgrade from 1 to 3, which
    // must cover every version between. A database whose version was never set also reads as 0 and
    // is treated as new.
    transaction([&] {
        int old = userVersion();
        if (old == version) return;
        if (old == 0) {
            if (onCreate) onCreate(*this, version);
        } else if (old < version) {
            if (onUpgrade) onUpgrade(*this, old, version);
        }
        setUserVersion(version);
    });
}

// The outermost level takes the write lock at once, so waiting for another writer happens here and
// not in the middle of the work. Inner levels are savepoints named after the current depth:
// nested_1 at depth 1, nested_2 at depth 2.
void SqliteConnection::beginTransaction() {
    if (depth_ == 0) {
        cached("BEGIN IMMEDIATE").run();
    } else {
        execute("SAVEPOINT nested_" + std::to_string(depth_));
    }
    // Raised only after the statement succeeded, so a failed begin leaves the depth unchanged.
    ++depth_;
}

void SqliteConnection::commitTransaction() {
    if (depth_ == 1) {
        cached("COMMIT").run();
    } else {
        // The savepoint was named before the depth rose, hence the minus one: at depth 2 this
        // releases nested_1.
        execute("RELEASE nested_" + std::to_string(depth_ - 1));
    }
    // Lowered only on success, so after a failed commit rollbackTransaction() still addresses the
    // same level.
    --depth_;
}

void SqliteConnection::rollbackTransaction() noexcept {
    if (depth_ == 0 || !db_) return;
    // Lowered first, which gives the number of the savepoint to undo: from depth 2 it becomes 1
    // and nested_1 is rolled back.
    --depth_;
    // SQLite may already have rolled the whole transaction back after some errors.
    if (sqlite3_get_autocommit(db_)) {
        // No transaction is left at any level, so the rollbacks of the outer levels then return at
        // once.
        depth_ = 0;
        return;
    }
    // ROLLBACK TO undoes the changes but keeps the savepoint, so RELEASE must remove it.
    std::string sql = depth_ == 0 ? "ROLLBACK"
                                  : "ROLLBACK TO nested_" + std::to_string(depth_) +
                                        "; RELEASE nested_" + std::to_string(depth_);
    // Called directly because the text can hold two statements, which execute() refuses, and
    // because errors are ignored here instead of thrown.
    sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
}

}  // namespace lumavine
