#pragma once
// The text of a database driver error as it may leave the process: row values
// redacted by the error's SQLSTATE class, file paths masked (for errors that
// did not come from the server), connection URLs without credentials.
#include <string>

#include "base/sql/error.hpp"

namespace vantiro::redact {

// From the error's display form.
std::string redact_database_error(const sql::SqlError& error);
// From the error's debug form (with the server's detail, hint and context).
std::string redact_database_error_debug(const sql::SqlError& error);

}  // namespace vantiro::redact
