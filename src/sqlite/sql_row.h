// One result row of a SQLite query: the column names in result order and their values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/core/json_util.h"

namespace lumavine {

// A value bound to or read from SQLite: NULL, INTEGER, REAL or TEXT (BLOBs are read as TEXT).
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string>;

class SqlRow {
public:
    SqlRow() = default;
    SqlRow(std::vector<std::string> columns, std::vector<SqlValue> values);

    const std::vector<std::string>& columns() const { return columns_; }
    const std::vector<SqlValue>& values() const { return values_; }

    // The value of the named column; throws std::out_of_range when the row has no such column.
    const SqlValue& at(std::string_view column) const;
    // The value of the named column when it is TEXT / INTEGER, else none (NULL included).
    std::optional<std::string> text(std::string_view column) const;
    std::optional<std::int64_t> integer(std::string_view column) const;

    // The row as a JSON object keyed by column name (NULL becomes null), in column order.
    Json toJson() const;

private:
    std::vector<std::string> columns_;
    std::vector<SqlValue> values_;
};

using SqlRows = std::vector<SqlRow>;

}  // namespace lumavine
