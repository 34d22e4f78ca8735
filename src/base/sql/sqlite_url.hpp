#pragma once
// SQLite database URLs:
//   sqlite::memory:          a private in-memory database (one per pool)
//   sqlite:data.db           a file, relative to the working directory
//   sqlite://data.db         the same
//   sqlite:///var/db/a.db    an absolute path
// with an optional query: mode=ro (read only), rw (read-write, the file must
// exist; the default), rwc (read-write, created when missing), memory.
// The path is percent-decoded.
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/sql/error.hpp"

namespace vantiro::sql {

struct SqliteTarget {
    std::string filename;  // empty for an in-memory database
    bool in_memory = false;
    bool create = false;
    bool read_only = false;
};

// Configuration error for a URL that is not of the forms above.
base::Result<SqliteTarget, SqlError> parse_sqlite_url(std::string_view url);

}  // namespace vantiro::sql
