#pragma once
// Applied migrations, one row each in a tracking table: a record's fields,
// the statement creating the table on demand and the reading of every
// record back in version order. The table name is the framework's own
// constant, never a caller's text.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "base/time/date_time.hpp"
#include "tarnwell/tarnwell.hpp"

namespace vantiro::tarnwell {

inline constexpr std::string_view kMigrationsTable = "_vantiro_migrations";

struct Migration {
    // "{%Y%m%d_%H%M%S}_{name}", so versions sort by planning time.
    std::string version;
    std::string description;
    std::vector<std::string> up_sql;
    std::vector<std::string> down_sql;
    // SHA-256 of the up statements, computed once at planning.
    std::string checksum;
    // Absent until recorded (and when the stored time does not parse).
    std::optional<base::DateTime> applied_at;
};

// Every column TEXT, `version` the key (on MySQL a VARCHAR key and LONGTEXT
// statement lists).
std::string migrations_table_statement(std::string_view table, Dialect dialect);

// Creates the table when missing; safe against other creators at the same
// time (processes or managers alike).
boost::asio::awaitable<base::Result<base::Unit, TarnWellError>> ensure_migrations_table(std::string table,
                                                                                        std::shared_ptr<TarnWell> engine);
// Every record, by ascending version; creates the table when missing. The
// first unreadable row fails the whole read.
boost::asio::awaitable<base::Result<std::vector<Migration>, TarnWellError>> list_applied(std::string table,
                                                                                         std::shared_ptr<TarnWell> engine);

}  // namespace vantiro::tarnwell
