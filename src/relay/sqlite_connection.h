// A small RAII layer over the SQLite C API: one connection, prepared statements with bound values,
// and transactions. Every value from outside is bound, never written into the SQL text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace lumavine::relay {

class SqliteError : public std::runtime_error {
public:
    explicit SqliteError(const std::string& message) : std::runtime_error(message) {}
};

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

    // True while a row is available.
    bool step();
    // Runs a statement that returns no rows.
    void run();
    void reset();

    // Columns are numbered from 0.
    std::int64_t integer(int column) const;
    std::string text(int column) const;
    bool isNull(int column) const;

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

class SqliteConnection {
public:
    explicit SqliteConnection(const std::filesystem::path& file);
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    void execute(std::string_view sql);
    SqliteStatement prepare(std::string_view sql) { return SqliteStatement(db_, sql); }
    // A statement prepared once and kept for the life of the connection, reset and with its
    // bindings cleared. For statements that run often; the caller holds it only while using it.
    SqliteStatement& cached(std::string_view sql);
    std::int64_t userVersion();
    void setUserVersion(std::int64_t version);
    std::int64_t changes() const;

    // Runs `body` inside BEGIN IMMEDIATE ... COMMIT; rolls back when it throws.
    template <class F>
    auto transaction(F&& body) {
        cached("BEGIN IMMEDIATE").run();
        try {
            if constexpr (std::is_void_v<decltype(body())>) {
                body();
                cached("COMMIT").run();
            } else {
                auto result = body();
                cached("COMMIT").run();
                return result;
            }
        } catch (...) {
            try {
                cached("ROLLBACK").run();
            } catch (...) {
            }
            throw;
        }
    }

private:
    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, std::unique_ptr<SqliteStatement>> cache_;
};

}  // namespace lumavine::relay
