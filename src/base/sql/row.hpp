#pragma once
// Rows of a query result, read by column name with typed accessors.
//
// `get<T>(name)` converts the column's value to T: std::string (text),
// std::int64_t and std::int32_t (integers, range-checked), double (floating
// point), bool (boolean, or an integer 0/1 on SQLite), Blob (bytes) and
// std::optional of any of them (NULL gives nullopt). A missing column gives
// ColumnNotFound; a value of another type gives ColumnDecode naming the type
// asked for and the type found ("mismatched types: expected TEXT, found INT8").
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/sql/error.hpp"
#include "base/sql/value.hpp"

namespace vantiro::sql {

// The shape shared by every row of one result: names and the server's type
// name of each column ("INT8", "TEXT", ... on PostgreSQL). Without type
// names (SQLite, whose columns have none fixed) a value's own storage class
// stands for its type.
struct Columns {
    std::vector<std::string> names;
    std::vector<std::string> types;
    // Position of `name`, or -1.
    std::ptrdiff_t find(std::string_view name) const noexcept;
};

class Row {
public:
    Row(std::shared_ptr<const Columns> columns, std::vector<SqlValue> values)
        : columns_(std::move(columns)), values_(std::move(values)) {}

    std::size_t size() const noexcept { return values_.size(); }
    const Columns& columns() const noexcept { return *columns_; }
    // The shape itself, shared by the result's rows (and, for a statement
    // kept prepared, by every result of it until its columns change).
    const std::shared_ptr<const Columns>& shared_columns() const noexcept { return columns_; }
    // Raw access by position; ColumnIndexOutOfBounds past the end.
    base::Result<const SqlValue*, SqlError> at(std::size_t index) const;
    // The value of the named column; ColumnNotFound when there is none.
    base::Result<const SqlValue*, SqlError> value(std::string_view name) const;
    // The type name of the column at `index` as the server reported it, or
    // the storage class of the value there.
    std::string_view type_name(std::size_t index) const noexcept;

    template <class T>
    base::Result<T, SqlError> get(std::string_view name) const;

private:
    std::shared_ptr<const Columns> columns_;
    std::vector<SqlValue> values_;
};

struct QueryResult {
    std::vector<Row> rows;
    std::uint64_t rows_affected = 0;
};

// Decoders behind Row::get, one per supported type.
namespace detail {
template <class T>
struct Decode;
#define VANTIRO_SQL_DECODE(T)                                                                         \
    template <>                                                                                       \
    struct Decode<T> {                                                                                \
        static base::Result<T, SqlError> from(const SqlValue& v, std::string_view column, std::string_view type); \
    }
VANTIRO_SQL_DECODE(std::string);
VANTIRO_SQL_DECODE(std::int64_t);
VANTIRO_SQL_DECODE(std::int32_t);
VANTIRO_SQL_DECODE(double);
VANTIRO_SQL_DECODE(bool);
VANTIRO_SQL_DECODE(Blob);
#undef VANTIRO_SQL_DECODE
template <class T>
struct Decode<std::optional<T>> {
    static base::Result<std::optional<T>, SqlError> from(const SqlValue& v, std::string_view column,
                                                         std::string_view type) {
        if (std::holds_alternative<Null>(v)) return std::optional<T>();
        auto r = Decode<T>::from(v, column, type);
        if (!r) return base::unexpected(std::move(r).error());
        return std::optional<T>(std::move(*r));
    }
};
}  // namespace detail

template <class T>
base::Result<T, SqlError> Row::get(std::string_view name) const {
    const auto index = columns_->find(name);
    if (index < 0) return base::unexpected(SqlError(SqlErrorKind::ColumnNotFound, std::string(name)));
    const auto i = static_cast<std::size_t>(index);
    return detail::Decode<T>::from(values_[i], name, type_name(i));
}

}  // namespace vantiro::sql
