/*
 * Holds a result row as two parallel vectors, where index i of one belongs to index i of the
 * other. The typed getters look a column up by name through at(), while toJson() walks both
 * vectors together.
 */
#include "sqlite/sql_row.h"

#include <stdexcept>

namespace lumavine {

SqlRow::SqlRow(std::vector<std::string> columns, std::vector<SqlValue> values)
    : columns_(std::move(columns)), values_(std::move(values)) {
    // The lookups index values_ with a position found in columns_, so unequal lengths would read
    // past the end.
    if (columns_.size() != values_.size()) throw std::invalid_argument("row shape mismatch");
}

// Searches from the left, so when two columns share a name the first one is returned.
const SqlValue& SqlRow::at(std::string_view column) const {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (columns_[i] == column) return values_[i];
    }
    throw std::out_of_range("no column " + std::string(column) + " in result row");
}

std::optional<std::string> SqlRow::text(std::string_view column) const {
    const auto& v = at(column);
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    return {};
}

// Nothing is converted: a REAL 3.0 or a TEXT "3" gives none. A missing column still throws,
// through at().
std::optional<std::int64_t> SqlRow::integer(std::string_view column) const {
    const auto& v = at(column);
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    return {};
}

Json SqlRow::toJson() const {
    Json out = Json::object();
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    out[columns_[i]] = nullptr;
                } else {
                    out[columns_[i]] = v;
                }
            },
            values_[i]);
    }
    return out;
}

}  // namespace lumavine
