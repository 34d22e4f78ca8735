#pragma once
// The table of a model: "CREATE TABLE IF NOT EXISTS" with its columns, keys,
// references and provenance side columns, then one index per indexed field.
// Running the statements again changes nothing. Every name is validated and
// quoted; nothing is bound.
//
// On MySQL/MariaDB an Integer key is AUTO_INCREMENT (as PostgreSQL's is
// BIGSERIAL), so a row can be created without a key; text in a key, a
// UNIQUE, an index or a reference is a bounded VARCHAR the index can hold;
// text keys, references and the tenant column compare in a binary no-pad
// collation (whichever the server names so), so neither "ACME" nor "acme "
// is "acme"; and an index is created only when
// information_schema lacks it, since MySQL has no CREATE INDEX IF NOT EXISTS.
#include <string>
#include <vector>

#include "tarnwell/model/model.hpp"

namespace vantiro::tarnwell {

// The VARCHAR length a MySQL text key gets (fits an InnoDB index in utf8mb4).
inline constexpr int kMySqlKeyTextLength = 255;

struct TableDdlOptions {
    // Also write the model's unique constraints as table-level UNIQUE clauses
    // (their MySQL text columns then become bounded, binary-collated keys).
    bool unique_constraints = false;
};

base::Result<std::vector<std::string>, TarnWellError> build_table_ddl(const ModelDefinition& model,
                                                                      TableDdlOptions options = {});

// Whether one of the model's table-level unique constraints covers the column.
bool in_unique_constraint(const ModelDefinition& model, const std::string& column);

// The column type the table statement gives a field: the dialect's type,
// except that on MySQL a text column a key covers (key, UNIQUE, index,
// reference, or `keyed` for a table-level key) is a bounded VARCHAR, and such
// a column or the tenant column is binary-collated. `binary_collation` is
// then set: the text holds the collation token that `with_key_collation`
// resolves when the statement runs.
std::string column_type(const ModelDefinition& model, const FieldDef& field, bool keyed, bool& binary_collation);
// The statement itself, or on MySQL (when it holds the collation token) the
// statements that run it with the server's binary no-pad collation; they
// need one connection for all of them, as a DDL batch has.
std::vector<std::string> with_key_collation(std::string statement, bool binary_collation);

}  // namespace vantiro::tarnwell
