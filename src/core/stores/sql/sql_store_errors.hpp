#pragma once
// How the SQL stores word a failed statement: "{operation} failed: {detail}"
// with the driver error redacted (no row values, paths or credentials).
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/redact/database_error.hpp"
#include "base/sql/error.hpp"

namespace vantiro::core::stores {

inline std::string failed_statement_text(std::string_view operation, const sql::SqlError& error) {
    return fmt::format("{} failed: {}", operation, redact::redact_database_error(error));
}

}  // namespace vantiro::core::stores
