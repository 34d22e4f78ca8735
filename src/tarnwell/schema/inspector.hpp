#pragma once
// The live schema behind an engine, read from the catalogue of its dialect:
// the user tables, one table's columns (with key flags and defaults) and row
// count, a sample of rows, and one table's indexes. A table name a caller
// passes must be a plain identifier; it then goes into the statements as it
// is, and a refused one is reported by its fingerprint only, with nothing
// sent. No state is kept between calls.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "tarnwell/tarnwell.hpp"

namespace vantiro::tarnwell {

struct ColumnInfo {
    std::string name;
    // As the catalogue reports it; "UNKNOWN" when it reports none.
    std::string data_type;
    bool is_nullable = true;
    bool is_primary_key = false;
    std::optional<std::string> default_value;

    friend bool operator==(const ColumnInfo&, const ColumnInfo&) = default;
};

struct TableInfo {
    std::string name;
    std::vector<ColumnInfo> columns;
    // Absent when counting failed.
    std::optional<std::int64_t> row_count;
};

struct IndexInfo {
    std::string name;
    std::string table;
    // Columns (PostgreSQL: key expressions) in index order.
    std::vector<std::string> columns;
    bool is_unique = false;

    friend bool operator==(const IndexInfo&, const IndexInfo&) = default;
};

struct TarnWellInspector {
    template <class T>
    using Async = boost::asio::awaitable<base::Result<T, TarnWellError>>;

    // Unsorted, as the server lists them.
    static Async<std::vector<std::string>> tables(std::shared_ptr<TarnWell> engine);
    // NotFound when the table has no column; the count is dropped when it fails.
    static Async<TableInfo> table_info(std::shared_ptr<TarnWell> engine, std::string table);
    static Async<std::int64_t> row_count(std::shared_ptr<TarnWell> engine, std::string table);
    static Async<Rows> sample(std::shared_ptr<TarnWell> engine, std::string table, std::uint64_t limit);
    // MySQL indexes come sorted by name.
    static Async<std::vector<IndexInfo>> indexes(std::shared_ptr<TarnWell> engine, std::string table);
};

// Config "invalid table name for inspection ({fingerprint})" for a name that
// is not a plain identifier (no length limit).
base::Result<base::Unit, TarnWellError> check_inspected_table_name(std::string_view table);

}  // namespace vantiro::tarnwell
