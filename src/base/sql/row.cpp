/*
 * Turns stored column values into C++ types. Row::get finds the column by name, then hands the
 * value and its type name to a Decode specialisation, which either returns the converted value or
 * builds an error through mismatch. Lookups return pointers into the row itself, so they are
 * usable only while that row lives and is not moved or changed.
 */
#include "base/sql/row.hpp"

#include <limits>

#include <fmt/format.h>

namespace vantiro::sql {

std::string_view sql_value_type_name(const SqlValue& value) noexcept {
    // Indexed by the variant's alternative number, so this order must follow the order of
    // alternatives in SqlValue; a new alternative needs an entry here.
    static constexpr std::string_view names[] = {"NULL", "INTEGER", "REAL", "BOOLEAN", "TEXT", "BLOB"};
    return names[value.index()];
}

std::ptrdiff_t Columns::find(std::string_view name) const noexcept {
    // The comparison is exact, case included, and the first match wins: with columns "id", "id"
    // the second can be reached only by position.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

base::Result<const SqlValue*, SqlError> Row::at(std::size_t index) const {
    if (index >= values_.size()) return base::unexpected(SqlError::column_index(values_.size(), index));
    return &values_[index];
}

base::Result<const SqlValue*, SqlError> Row::value(std::string_view name) const {
    const auto index = columns_->find(name);
    if (index < 0) return base::unexpected(SqlError(SqlErrorKind::ColumnNotFound, std::string(name)));
    // The position comes from the column names and is not checked against values_, so a row must
    // hold at least one value per name.
    return &values_[static_cast<std::size_t>(index)];
}

std::string_view Row::type_name(std::size_t index) const noexcept {
    // An absent or empty server type name falls through to the value's own kind, so a NULL in such
    // a column reports "NULL".
    if (index < columns_->types.size() && !columns_->types[index].empty()) return columns_->types[index];
    return index < values_.size() ? sql_value_type_name(values_[index]) : std::string_view();
}

namespace detail {
namespace {

SqlError mismatch(std::string_view column, std::string_view expected, const SqlValue& v, std::string_view type) {
    // NULL is tested first so that the message points to std::optional, whose decoder handles NULL
    // before it gets here.
    if (std::holds_alternative<Null>(v)) {
        return SqlError::column_decode(column, "unexpected null; try decoding as an optional");
    }
    return SqlError::column_decode(
        column, fmt::format("mismatched types: expected {}, found {}", expected,
                            type.empty() ? sql_value_type_name(v) : type));
}

}  // namespace

base::Result<std::string, SqlError> Decode<std::string>::from(const SqlValue& v, std::string_view column,
                                                              std::string_view type) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    return base::unexpected(mismatch(column, "TEXT", v, type));
}

base::Result<std::int64_t, SqlError> Decode<std::int64_t>::from(const SqlValue& v, std::string_view column,
                                                                std::string_view type) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    return base::unexpected(mismatch(column, "INTEGER", v, type));
}

base::Result<std::int32_t, SqlError> Decode<std::int32_t>::from(const SqlValue& v, std::string_view column,
                                                                std::string_view type) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
        // The check must come before the cast, which would otherwise change the value silently:
        // 2147483648 is one past the maximum and gives an error.
        if (*i < std::numeric_limits<std::int32_t>::min() || *i > std::numeric_limits<std::int32_t>::max()) {
            return base::unexpected(SqlError::column_decode(column, fmt::format("value {} out of range for a 32-bit integer", *i)));
        }
        return static_cast<std::int32_t>(*i);
    }
    return base::unexpected(mismatch(column, "INTEGER", v, type));
}

base::Result<double, SqlError> Decode<double>::from(const SqlValue& v, std::string_view column, std::string_view type) {
    // Integers are not widened: a stored integer 3 read as double is a type mismatch.
    if (const auto* d = std::get_if<double>(&v)) return *d;
    return base::unexpected(mismatch(column, "REAL", v, type));
}

base::Result<bool, SqlError> Decode<bool>::from(const SqlValue& v, std::string_view column, std::string_view type) {
    if (const auto* b = std::get_if<bool>(&v)) return *b;
    // Integers stand for booleans only as 0 or 1; a 2 falls through to the mismatch error instead
    // of counting as true.
    if (const auto* i = std::get_if<std::int64_t>(&v); i && (*i == 0 || *i == 1)) return *i == 1;
    return base::unexpected(mismatch(column, "BOOLEAN", v, type));
}

base::Result<Blob, SqlError> Decode<Blob>::from(const SqlValue& v, std::string_view column, std::string_view type) {
    if (const auto* b = std::get_if<Blob>(&v)) return *b;
    return base::unexpected(mismatch(column, "BLOB", v, type));
}

}  // namespace detail
}  // namespace vantiro::sql
