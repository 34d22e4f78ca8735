#pragma once
// The comparison of model definitions with the live schema: tables no model
// has yet, fields without a column, and columns whose type differs from the
// field's (only types are compared; nothing is ever reported for removal).
// On MySQL the live type is the full COLUMN_TYPE, compared with the type the
// table DDL writes for the field, so a table made by our own DDL matches
// its model.
// It only reads the catalogue.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "tarnwell/tarnwell.hpp"

namespace vantiro::tarnwell {

struct LiveColumn {
    std::string name;
    std::string data_type;
    bool is_nullable = true;
    bool is_primary_key = false;
};

struct ModifiedColumn {
    std::string table;
    std::string column;
    std::string live_data_type;
    bool live_is_nullable = true;
    bool live_is_primary_key = false;
    FieldDef field;
};

struct SchemaDiff {
    std::vector<std::string> new_tables;
    std::vector<std::pair<std::string, FieldDef>> new_columns;
    std::vector<ModifiedColumn> modified_columns;
    // Whether each table's model uses PostgreSQL's native types.
    std::map<std::string, bool> native_pg_types;

    bool empty() const noexcept { return new_tables.empty() && new_columns.empty() && modified_columns.empty(); }
};

using ModelList = std::vector<std::shared_ptr<const ModelDefinition>>;

// The live columns of a table by the engine's dialect; none when the table is
// absent. On SQLite a name that is not a plain identifier is refused (by
// fingerprint) before anything is sent.
boost::asio::awaitable<base::Result<std::optional<std::vector<LiveColumn>>, TarnWellError>> read_live_columns(
    std::shared_ptr<TarnWell> engine, std::string table);

boost::asio::awaitable<base::Result<SchemaDiff, TarnWellError>> compute_schema_diff(ModelList models,
                                                                                    std::shared_ptr<TarnWell> engine);

}  // namespace vantiro::tarnwell
