// The table operations of SqliteConnection: statements built from checked names and fixed
// keywords, with every value bound.
#include "sqlite/sql_table.h"

#include <stdexcept>

#include "sqlite/sqlite_connection.h"

namespace lumavine {

namespace {

// Table and column names are spliced into SQL, so they must be plain identifiers.
std::string identifier(std::string_view name) {
    // The first character must not be a digit, and an empty name fails before name[0] is read. So
    // "user_2" passes, while "2users", "a b" and "main.users" throw.
    bool ok = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
    for (char c : name) {
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_');
    }
    if (!ok) throw std::invalid_argument("not a plain SQL identifier: " + std::string(name));
    return std::string(name);
}

// The text is appended directly to the column name, which is why LIKE brings its own leading
// space: "name" becomes "name LIKE ?".
const char* comparison(SqlCompare compare) {
    switch (compare) {
        case SqlCompare::equal:
            return "=?";
        case SqlCompare::notEqual:
            return "!=?";
        case SqlCompare::lessOrEqual:
            return "<=?";
        case SqlCompare::like:
            return " LIKE ?";
    }
    // Reached only by a value outside the enumeration, such as one made by a cast.
    throw std::invalid_argument("unknown SQL comparison");
}

// Appends " WHERE a=? AND ..." for the conditions, and their values to `args`.
void appendWhere(std::string& sql, std::vector<SqlValue>& args, const SqlWhere& where) {
    // Two equality conditions on a and b give " WHERE a=? AND b=?"; an empty list adds nothing, so
    // the statement applies to the whole table.
    for (std::size_t i = 0; i < where.size(); ++i) {
        sql +=
            (i ? " AND " : " WHERE ") + identifier(where[i].column) + comparison(where[i].compare);
        // Pushed in the same pass as its placeholder, because values are bound by position.
        args.push_back(where[i].value);
    }
}

// Earlier keys take precedence: a descending with nullsLast, then b, gives " ORDER BY a DESC NULLS
// LAST, b".
void appendOrder(std::string& sql, const std::vector<SqlOrder>& order) {
    for (std::size_t i = 0; i < order.size(); ++i) {
        sql += (i ? ", " : " ORDER BY ") + identifier(order[i].column);
        if (order[i].direction == SqlOrder::descending) sql += " DESC";
        if (order[i].nullsLast) sql += " NULLS LAST";
    }
}

}  // namespace

// Builds the clauses in the order SQL requires and collects arguments in that same order: the
// condition values first, the limit last.
SqlRows SqliteConnection::select(std::string_view table, const SqlQuery& q) {
    std::string sql = "SELECT ";
    if (q.columns.empty()) sql += "*";
    for (std::size_t i = 0; i < q.columns.size(); ++i) {
        sql += (i ? "," : "") + identifier(q.columns[i]);
    }
    sql += " FROM " + identifier(table);
    std::vector<SqlValue> args;
    appendWhere(sql, args, q.where);
    appendOrder(sql, q.orderBy);
    if (q.limit) {
        sql += " LIMIT ?";
        args.emplace_back(*q.limit);
    }
    return query(sql, args);
}

// Returns the rowid of the new row, or 0 when the ignore rule skipped the insert.
std::int64_t SqliteConnection::insert(std::string_view table, const SqlColumns& values,
                                      ConflictRule rule) {
    if (values.empty()) throw std::invalid_argument("insert without columns");
    std::string sql = "INSERT ";
    if (rule == ConflictRule::replace) sql += "OR REPLACE ";
    if (rule == ConflictRule::ignore) sql += "OR IGNORE ";
    sql += "INTO " + identifier(table) + " (";
    std::string marks;
    std::vector<SqlValue> args;
    // Columns, marks and arguments grow together, so columns a and b give "(a,b) VALUES (?,?)"
    // with two values.
    for (std::size_t i = 0; i < values.size(); ++i) {
        sql += (i ? "," : "") + identifier(values[i].first);
        marks += i ? ",?" : "?";
        args.push_back(values[i].second);
    }
    sql += ") VALUES (" + marks + ")";
    execute(sql, args);
    // An ignored insert leaves the connection's last rowid at that of an earlier insert, so the
    // change count decides whether it may be returned.
    return changes() > 0 ? lastInsertRowid() : 0;
}

// Returns the number of rows the conditions matched, including rows that already held the new
// values. With no conditions every row is updated.
int SqliteConnection::update(std::string_view table, const SqlColumns& values,
                             const SqlWhere& where) {
    if (values.empty()) throw std::invalid_argument("update without columns");
    std::string sql = "UPDATE " + identifier(table) + " SET ";
    std::vector<SqlValue> args;
    for (std::size_t i = 0; i < values.size(); ++i) {
        sql += (i ? "," : "") + identifier(values[i].first) + "=?";
        args.push_back(values[i].second);
    }
    // The SET placeholders come first in the text, so the condition values must be added after the
    // new values: "SET a=?,b=? WHERE id=?" binds a, b, id.
    appendWhere(sql, args, where);
    execute(sql, args);
    return static_cast<int>(changes());
}

// Returns the number of rows deleted. An empty `where` empties the table.
int SqliteConnection::remove(std::string_view table, const SqlWhere& where) {
    std::string sql = "DELETE FROM " + identifier(table);
    std::vector<SqlValue> args;
    appendWhere(sql, args, where);
    execute(sql, args);
    return static_cast<int>(changes());
}

}  // namespace lumavine
