// The parts of a table operation of SqliteConnection (select, insert, update, remove). Callers
// name tables and columns, which must be plain identifiers, and pick comparisons and orders from
// fixed sets; every value is bound. No text of a caller becomes SQL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sqlite/sql_row.h"

namespace lumavine {

// What an insert does when a row with the same key exists: fail (none), replace it, or keep it.
enum class ConflictRule { none, replace, ignore };

// Column names and values of an insert or update, in statement order.
using SqlColumns = std::vector<std::pair<std::string, SqlValue>>;

// How a condition compares its column with its value; `like` matches a LIKE pattern.
enum class SqlCompare { equal, notEqual, lessOrEqual, like };

// One condition: column, value and comparison (equality unless named).
struct SqlCondition {
    std::string column;
    SqlValue value;
    SqlCompare compare = SqlCompare::equal;
};

// Conditions that must all hold; none selects every row.
using SqlWhere = std::vector<SqlCondition>;

// One key of a row order.
struct SqlOrder {
    enum Direction { ascending, descending };
    std::string column;
    Direction direction = ascending;
    // Rows without a value come after the others instead of first.
    bool nullsLast = false;
};

// A query by table: selected columns (all when empty), conditions, order and a row limit.
struct SqlQuery {
    std::vector<std::string> columns;
    SqlWhere where;
    std::vector<SqlOrder> orderBy;
    std::optional<std::int64_t> limit;
};

}  // namespace lumavine
