// A thin owner of one SQLite connection with the few operations the local store needs. Every value
// is bound as a parameter; table and column names, WHERE and ORDER BY fragments come from code
// constants only (names are checked to be plain identifiers).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/store/sql_row.h"

struct sqlite3;

namespace lumavine {

// A failed SQLite call: the library's message and its extended result code.
class SqliteException : public std::runtime_error {
public:
    SqliteException(const std::string& message, int code)
        : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// What an insert does when a row with the same key exists: fail (none), replace it, or keep it.
enum class ConflictRule { none, replace, ignore };

// Column names and values of an insert or update, in statement order.
using SqlColumns = std::vector<std::pair<std::string, SqlValue>>;

// A query by table: selected columns (all when empty), a WHERE fragment with "?" placeholders and
// its arguments, an ORDER BY fragment and a row limit.
struct SqlQuery {
    std::vector<std::string> columns;
    std::string where;
    std::vector<SqlValue> whereArgs;
    std::string orderBy;
    std::optional<std::int64_t> limit;
};

class SqliteDatabase {
public:
    using CreateStep = std::function<void(SqliteDatabase&, int version)>;
    using UpgradeStep = std::function<void(SqliteDatabase&, int oldVersion, int newVersion)>;

    // Opens the file at `path` (created when missing). When its user version differs from
    // `version`, one transaction runs `onCreate` (user version 0) or `onUpgrade` (a lower version)
    // and then sets the user version to `version`; a failing step rolls everything back, so the
    // file keeps its former version and content, and the constructor throws. A file with a higher
    // version runs no step and is marked `version`.
    SqliteDatabase(const std::filesystem::path& path, int version, const CreateStep& onCreate,
                   const UpgradeStep& onUpgrade);
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    const std::filesystem::path& path() const { return path_; }
    bool isOpen() const { return handle_ != nullptr; }
    // Closes the connection; any later call fails. Closing twice does nothing.
    void close();

    int userVersion();

    // Runs one statement, discarding any result rows.
    void execute(std::string_view sql, const std::vector<SqlValue>& args = {});
    // Runs one statement and returns its rows.
    SqlRows rawQuery(std::string_view sql, const std::vector<SqlValue>& args = {});
    SqlRows query(std::string_view table, const SqlQuery& query);
    // Inserts one row; returns its rowid, or 0 when the ignore rule kept an existing row.
    std::int64_t insert(std::string_view table, const SqlColumns& values, ConflictRule rule);
    // Updates or deletes the rows matching `where` (all rows when empty); returns how many.
    int update(std::string_view table, const SqlColumns& values, std::string_view where,
               const std::vector<SqlValue>& whereArgs);
    int remove(std::string_view table, std::string_view where,
               const std::vector<SqlValue>& whereArgs);

    // Runs fn(*this) in a transaction: committed when fn returns, rolled back when it throws (the
    // exception then propagates). Nested calls become savepoints of the outer transaction.
    template <class F>
    auto transaction(F&& fn) -> std::invoke_result_t<F&, SqliteDatabase&> {
        using R = std::invoke_result_t<F&, SqliteDatabase&>;
        beginTransaction();
        try {
            if constexpr (std::is_void_v<R>) {
                fn(*this);
                commitTransaction();
            } else {
                R result = fn(*this);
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
    SqlRows run(std::string_view sql, const std::vector<SqlValue>& args, bool collect);
    sqlite3* handle();
    [[noreturn]] void fail(int code);
    void beginTransaction();
    void commitTransaction();
    void rollbackTransaction() noexcept;

    std::filesystem::path path_;
    sqlite3* handle_ = nullptr;
    int depth_ = 0;
};

}  // namespace lumavine
