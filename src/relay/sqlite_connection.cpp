/*
 * Turns SQLite's result codes into exceptions and its handles into owned objects. A query binds
 * its values, steps, and reads columns while step returns true. The connection keeps cached
 * statements keyed by their SQL text; they depend on its handle and must be finalized before it
 * closes.
 */
#include "relay/sqlite_connection.h"

#include <sqlite3.h>

namespace lumavine::relay {

namespace {
// The message describes the handle's latest call, so nothing else may use `db` between the failure
// and this.
[[noreturn]] void fail(sqlite3* db, std::string_view what) {
    throw SqliteError(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}
}  // namespace

SqliteStatement::SqliteStatement(sqlite3* db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
        SQLITE_OK) {
        fail(db, "cannot prepare a statement");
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
    // SQLITE_TRANSIENT makes SQLite copy the text, so `value` need not outlive the call.
    if (sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
        fail(db_, "cannot bind a value");
    }
    return *this;
}

SqliteStatement& SqliteStatement::bindNull(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail(db_, "cannot bind a value");
    return *this;
}

bool SqliteStatement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, "statement failed");
}

void SqliteStatement::run() {
    while (step()) {
    }
}

void SqliteStatement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

std::int64_t SqliteStatement::integer(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

std::string SqliteStatement::text(int column) const {
    // Fetched before the size, since the fetch may convert the value to text and change its
    // length.
    const auto* data = sqlite3_column_text(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    return data ? std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size))
                : std::string();
}

bool SqliteStatement::isNull(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

SqliteConnection::SqliteConnection(const std::filesystem::path& file) {
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        // A failed open can still leave a handle to close, and the destructor does not run when
        // the constructor throws. The message belongs to the handle, so it is copied first.
        std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw SqliteError("cannot open " + file.string() + ": " + message);
    }
    sqlite3_busy_timeout(db_, 5000);
}

SqliteConnection::~SqliteConnection() {
    // Members are destroyed after this body, so without the clear sqlite3_close would find live
    // statements, refuse and leave the connection open.
    cache_.clear();
    sqlite3_close(db_);
}

SqliteStatement& SqliteConnection::cached(std::string_view sql) {
    auto it = cache_.find(std::string(sql));
    if (it == cache_.end()) {
        it = cache_.emplace(std::string(sql), std::make_unique<SqliteStatement>(db_, sql)).first;
    }
    // A statement left mid-row by an exception starts afresh here. Asking for the same SQL while
    // still reading its rows restarts them too.
    it->second->reset();
    return *it->second;
}

void SqliteConnection::execute(std::string_view sql) {
    std::string text(sql);
    char* error = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : sqlite3_errmsg(db_);
        sqlite3_free(error);
        throw SqliteError("statement failed: " + message);
    }
}

std::int64_t SqliteConnection::userVersion() {
    auto stmt = prepare("PRAGMA user_version");
    stmt.step();
    return stmt.integer(0);
}

void SqliteConnection::setUserVersion(std::int64_t version) {
    execute("PRAGMA user_version = " + std::to_string(version));
}

std::int64_t SqliteConnection::changes() const {
    // Counts the rows of the latest completed INSERT, UPDATE or DELETE, so read it before the next
    // one.
    return sqlite3_changes64(db_);
}

}  // namespace lumavine::relay
