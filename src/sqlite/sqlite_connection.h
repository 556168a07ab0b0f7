// A small RAII layer over the SQLite C API: one connection, prepared statements with bound values,
// statements kept prepared for the life of the connection, transactions with nested savepoints,
// and table operations whose conditions and orders name columns (sql_table.h). Every value is
// bound as a parameter, never written into the SQL text; SQL text comes from code constants.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "sqlite/sql_row.h"
#include "sqlite/sql_table.h"

struct sqlite3;
struct sqlite3_stmt;

namespace lumavine {

// A failed SQLite call: the library's message and its extended result code (SQLITE_ERROR when the
// failure has no code of its own).
class SqliteError : public std::runtime_error {
public:
    explicit SqliteError(const std::string& message, int code = 1)
        : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// One prepared statement. Only one statement per text: anything but blanks and semicolons after
// it is refused.
class SqliteStatement {
public:
    SqliteStatement(sqlite3* db, std::string_view sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    // Parameters are numbered from 1.
    SqliteStatement& bind(int index, std::int64_t value);
    SqliteStatement& bind(int index, std::string_view value);
    SqliteStatement& bindNull(int index);
    SqliteStatement& bindValue(int index, const SqlValue& value);
    // Binds `values` to parameters 1..n; their number must be the statement's.
    SqliteStatement& bindAll(const std::vector<SqlValue>& values);

    // True while a row is available.
    bool step();
    // Runs a statement to its end, discarding any rows.
    void run();
    // Makes the statement ready to run again and clears its bindings.
    void reset();

    // Columns are numbered from 0.
    std::int64_t integer(int column) const;
    std::string text(int column) const;
    bool isNull(int column) const;
    SqlValue value(int column) const;
    // The current row with the result's column names.
    SqlRow row() const;

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

class SqliteConnection {
public:
    using CreateStep = std::function<void(SqliteConnection&, int version)>;
    using UpgradeStep = std::function<void(SqliteConnection&, int oldVersion, int newVersion)>;

    // Opens the file (created when missing, with mode 0600, which its journal and log files
    // take over); the connection may be used from any thread, one at a time.
    explicit SqliteConnection(const std::filesystem::path& file);
    // Opens the file and brings its schema to `version` (migrate); throws when either fails.
    SqliteConnection(const std::filesystem::path& file, int version, const CreateStep& onCreate,
                     const UpgradeStep& onUpgrade);
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    const std::filesystem::path& path() const { return path_; }
    bool isOpen() const { return db_ != nullptr; }
    // Closes the connection; any later call fails. Closing twice does nothing.
    void close();

    // Runs one statement with its arguments, discarding any result rows. The statement stays
    // prepared for the next call with the same text (query too).
    void execute(std::string_view sql, const std::vector<SqlValue>& args = {});
    // Runs one statement with its arguments and returns its rows.
    SqlRows query(std::string_view sql, const std::vector<SqlValue>& args = {});
    // Runs several statements without arguments, such as a schema step.
    void executeScript(std::string_view sql);

    SqliteStatement prepare(std::string_view sql);
    // A statement prepared once and kept for the life of the connection, reset and with its
    // bindings cleared. For statements that run often; the caller holds it only while using it.
    SqliteStatement& cached(std::string_view sql);

    // Rows changed by the latest statement, and the rowid of the latest insert.
    std::int64_t changes() const;
    std::int64_t lastInsertRowid() const;

    int userVersion();
    void setUserVersion(std::int64_t version);
    // Brings the schema to `version` in one transaction: `onCreate` on a new file (user version
    // 0), `onUpgrade` on an older one, then sets the user version to `version`. A failing step
    // rolls everything back, so the file keeps its former version and content. A file with a
    // higher version runs no step and is marked `version`.
    void migrate(int version, const CreateStep& onCreate, const UpgradeStep& onUpgrade);

    // Table operations; names are checked to be plain identifiers (sql_table.h).
    SqlRows select(std::string_view table, const SqlQuery& query);
    // Inserts one row; returns its rowid, or 0 when the ignore rule kept an existing row.
    std::int64_t insert(std::string_view table, const SqlColumns& values, ConflictRule rule);
    // Updates or deletes the rows matching `where` (every row when it is empty); returns how many.
    int update(std::string_view table, const SqlColumns& values, const SqlWhere& where);
    int remove(std::string_view table, const SqlWhere& where);

    // Runs fn(*this), or fn() when it takes nothing, in a transaction (BEGIN IMMEDIATE): committed
    // when fn returns, rolled back when it throws (the exception then propagates). Nested calls
    // become savepoints of the outer transaction.
    template <class F>
    auto transaction(F&& fn) {
        auto body = [&]() -> decltype(auto) {
            if constexpr (std::is_invocable_v<F&, SqliteConnection&>) {
                return fn(*this);
            } else {
                return fn();
            }
        };
        using R = decltype(body());
        beginTransaction();
        try {
            if constexpr (std::is_void_v<R>) {
                body();
                commitTransaction();
            } else {
                R result = body();
                commitTransaction();
                return result;
            }
        } catch (...) {
            rollbackTransaction();
            throw;
        }
    }
    bool inTransaction() const { return depth_ > 0; }

private:
    using Statements = std::unordered_map<std::string, std::unique_ptr<SqliteStatement>>;
    sqlite3* handle() const;
    // The statement of `sql` in `statements`, prepared on first use.
    SqliteStatement& kept(Statements& statements, std::string_view sql);
    // The prepared statement of execute and query for `sql`; apart from `cached`, so a statement
    // a caller holds from there is never reset under it.
    SqliteStatement& reused(std::string_view sql);
    void beginTransaction();
    void commitTransaction();
    void rollbackTransaction() noexcept;

    std::filesystem::path path_;
    sqlite3* db_ = nullptr;
    int depth_ = 0;
    Statements cache_;
    static constexpr std::size_t kReusedLimit = 256;
    Statements reused_;
};

}  // namespace lumavine
