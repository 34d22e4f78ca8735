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

base::Result<std::vector<std::string>, TarnWellError> build_table_ddl(const ModelDefinition& model);

}  // namespace vantiro::tarnwell
